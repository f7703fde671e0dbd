#pragma once
// The service host on a new embedded database in a folder of its own, which is
// the home folder too (the day's log lands there), for the benchmarks that run
// the real service.
#include "platform/db/Connection.h"
#include "server/database/Database.h"
#include "server/host/ServiceHost.h"
#include "tests/support/SqliteSettings.h"

#include <QTemporaryDir>

namespace bench {

struct FreshHost {
    QTemporaryDir dir;
    norvex::ServiceHost host;
    db::ConnectionSettings settings;

    FreshHost() {
        qputenv("HOME", dir.path().toLocal8Bit());
        norvex::InstallDatabase(); // the schema, before the database is made
        settings = testsupport::newSqliteIn(dir.path());
        host.consoleConnection().setSettings(settings);
    }
};

} // namespace bench
