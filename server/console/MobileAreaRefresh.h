#pragma once
// The copy of the mobile-number location table dm_mobile (Access file
// Data.mdb) into tbmobilelist of the shared database. The window runs it on a
// worker thread of its own (LocationRefresh.cpp); it works on whatever thread
// calls it, through that thread's own connection.
#include <QString>

#include <atomic>
#include <functional>

namespace db {
class Connection;
}
namespace mdb {
class AccessConnection;
}

namespace norvex {

// A tbmobilelist with fewer rows than this is filled again.
inline constexpr int kMobileAreaThreshold = 298310;

inline const QString kMobileAreaBalloonTitle = QStringLiteral("提示");
inline const QString kMobileAreaUpdating = QStringLiteral("正在更新归属地数据库，请耐心等待...");
inline const QString kMobileAreaUpdated = QStringLiteral("归属地数据库更新完成");

struct MobileAreaRefresh {
    mdb::AccessConnection *source = nullptr; // UniConnection3
    db::Connection *target = nullptr;        // UniConnection1
    QString configFile;                      // where system/updateDB is written
    // Shows a balloon (title "提示", delay 20) on the window thread; the
    // refresh does not wait for it.
    std::function<void(const QString &text)> balloon;
    // Set by the window when it closes: the copy stops and is rolled back.
    const std::atomic<bool> *cancel = nullptr;
};

enum class MobileAreaOutcome {
    SourceClosed,  // the Access connection is not open
    AlreadyFilled, // the table holds the threshold's rows or more
    Copied,        // copied (or nothing to copy) and updateDB written
    Failed,        // an error: the table holds what it held before
    Cancelled,
};

// Counts tbmobilelist; below the threshold, replaces its rows with those of
// dm_mobile in one transaction (an empty dm_mobile leaves it alone), then
// writes system/updateDB = 1. Never raises: an error ends it silently.
MobileAreaOutcome RefreshMobileAreaTable(const MobileAreaRefresh &refresh);

} // namespace norvex
