// The mobile-number location refresh of the main window: the Access file
// opened at start-up, and the copy run on a thread of its own, one at a time.
#include "server/console/DBServerMain.h"
#include "server/console/MobileAreaRefresh.h"
#include "server/host/ServerConfig.h"

namespace norvex {

void TDBServerMainForm::openLocationDatabase() {
    UniConnection3.setDatabase(RecdataDir);
    try {
        UniConnection3.open();
    } catch (const std::exception &) {
        // No Data.mdb beside the program (or not a readable one): the refresh
        // finds the connection closed and returns at once.
    }
}

void TDBServerMainForm::StartLocationRefresh() {
    if (MobileAreaUpdated || destroying_) return;
    // One refresh at a time: a showing while one runs leaves it alone.
    if (locationRunning_.exchange(true)) return;
    if (locationThread_.joinable()) locationThread_.join(); // the last one, already ended
    locationCancel_ = false;
    locationThread_ = std::thread([this] {
        RefreshMobileAreaTable();
        locationRunning_ = false;
    });
}

void TDBServerMainForm::RefreshMobileAreaTable() {
    MobileAreaRefresh refresh;
    refresh.source = &UniConnection3;
    refresh.target = &UniConnection1;
    refresh.configFile = configFilePath();
    refresh.cancel = &locationCancel_;
    refresh.balloon = [this](const QString &text) {
        // The tray belongs to the window thread; the copy does not wait for it,
        // and a balloon that cannot be shown does not stop the copy. A window
        // that has gone meanwhile drops the call.
        QMetaObject::invokeMethod(
            this,
            [this, text] {
                try {
                    showBalloon(kMobileAreaBalloonTitle, text, 20);
                } catch (const std::exception &) {
                    // No tray to show it: the refresh is silent about it.
                }
            },
            Qt::QueuedConnection);
    };
    norvex::RefreshMobileAreaTable(refresh);
}

void TDBServerMainForm::waitForLocationRefresh() {
    if (locationThread_.joinable()) locationThread_.join();
}

void TDBServerMainForm::stopLocationRefresh() {
    // The copy rolls back at its next check; the table keeps its old rows.
    locationCancel_ = true;
    if (locationThread_.joinable()) locationThread_.join();
}

} // namespace norvex
