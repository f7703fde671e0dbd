// Administrator rights: the batch-tool menu shows only after the administrator
// password of table tuser has been typed.
#include "server/console/DBServerMain.h"

#include "platform/db/Query.h"
#include "server/host/ServerUtilities.h"
#include "server/console/InputBoxes.h"

#include <QMenu>

namespace norvex {

void TDBServerMainForm::N21Click() {
    QString typed;
    if (!InputQueryMasked(QStringLiteral("管理员权限验证"), QStringLiteral("请输入管理员密码"), typed, QLatin1Char('*')))
        return;
    // Only the scrambled form is compared; it goes in as a value all the same.
    QSqlQuery q = db::exec(UniConnection1,
                           QStringLiteral("select id from main.tuser where (aname='admin') and (apassword=?) "),
                           {ScramblePassword(typed)});
    if (q.next()) N23->menuAction()->setVisible(true);
}

void TDBServerMainForm::N22Click() { N23->menuAction()->setVisible(false); }

} // namespace norvex
