// Administrator rights: the batch-tool menu shows only after the administrator
// password of table tuser has been typed.
#include "server/console/DBServerMain.h"

#include "platform/Exception.h"
#include "platform/db/Query.h"
#include "platform/remoting/LoginThrottle.h"
#include "server/console/InputBoxes.h"
#include "server/host/ServerUtilities.h"

#include <QMenu>

namespace norvex {

namespace {

// For the count of wrong passwords the console is an address of its own, and
// the administrator the account "admin" (the row Userlogin would find too).
const std::string kConsoleAddress = "console";
const QString kAdminAccount = QStringLiteral("admin");

[[noreturn]] void refuseRights(const remoting::LoginThrottle::Refusal &r) {
    const auto seconds = qint64(r.wait.count());
    throw kesta::Exception(QStringLiteral("Too many wrong administrator passwords (%1 a minute, [LIMITS] "
                                          "WrongPasswordsPerIP): try again in %2 s")
                               .arg(r.limit)
                               .arg(seconds))
        .forOperator(QStringLiteral("管理员密码错误次数过多，请 %1 秒后再试").arg(seconds));
}

} // namespace

void TDBServerMainForm::N21Click() {
    remoting::LoginThrottle &logins = host_.logins();
    // Held back: nothing is asked.
    if (const auto refusal = logins.addressRefusal(kConsoleAddress)) refuseRights(*refusal);
    QString typed;
    if (!InputQueryMasked(QStringLiteral("管理员权限验证"), QStringLiteral("请输入管理员密码"), typed,
                          QLatin1Char('*')))
        return;
    // The console keeps to its own share of wrong passwords, and they count
    // against the account; the account's failures from the network never hold
    // it back, or anyone could lock the administrator out of the server's own
    // screen.
    remoting::LoginThrottle::Attempt attempt = logins.begin(kConsoleAddress, kAdminAccount, false);
    if (attempt.refusal()) refuseRights(*attempt.refusal());
    // Only the scrambled form is compared; it goes in as a value all the same.
    QSqlQuery q =
        db::exec(UniConnection1, QStringLiteral("select id from main.tuser where (aname='admin') and (apassword=?) "),
                 {ScramblePassword(typed)});
    if (!q.next()) {
        attempt.failed();
        return;
    }
    attempt.succeeded();
    N23->menuAction()->setVisible(true);
}

void TDBServerMainForm::N22Click() { N23->menuAction()->setVisible(false); }

} // namespace norvex
