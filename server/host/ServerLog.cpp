#include "server/host/ServerLog.h"

#include "platform/os/PrivateAppend.h"
#include "platform/text/CodePage.h"
#include "platform/text/LocaleText.h"
#include "server/host/ServerConfig.h"
#include "server/host/ServerUtilities.h"

namespace norvex {

QString serverLogFile(const QString &profileDir, QDate day) {
    return logDir(profileDir) + QStringLiteral("/SaverLog") + day.toString(u"yyyy-MM-dd") + QStringLiteral(".log");
}

void writeServerLog(const QString &text) { writeServerLog(GetUserProfileDir(), QDateTime::currentDateTime(), text); }

void writeServerLog(const QString &profileDir, const QDateTime &now, const QString &text) {
    // One reading of the clock names the file and stamps the line, so an entry
    // made at midnight never lands in the other day's file.
    const QByteArray line = text::toAnsi(text::dateTimeText(now) + QStringLiteral("--") + text) + "\r\n";
    // The log holds what clients sent (the texts of failed statements among
    // it): its folder and files are the owner's only, also when an older
    // version made them open to others.
    os::makePrivateFolder(logDir(profileDir));
    os::appendPrivately(serverLogFile(profileDir, now.date()), line);
}

} // namespace norvex
