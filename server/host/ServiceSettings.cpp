#include "server/host/ServiceSettings.h"

#include "platform/db/ClientStatement.h"
#include "platform/ini/IniFile.h"
#include "platform/remoting/Access.h"

namespace norvex {

void ApplyServiceSettings(const ini::IniFile &config) {
    remoting::setLoginRequired(config.readBool(kSectionService, kKeyRequireUserlogin, true));
    int seconds = config.readInteger(kSectionService, kKeyStatementTimeout, kDefaultStatementTimeoutSeconds);
    if (seconds <= 0) seconds = kDefaultStatementTimeoutSeconds; // no deadline is not an option
    db::setClientStatementDeadline(std::chrono::seconds(seconds));
    // The program's own statements are held to the same time, each on its own.
    db::setOwnStatementDeadline(std::chrono::seconds(seconds));
}

} // namespace norvex
