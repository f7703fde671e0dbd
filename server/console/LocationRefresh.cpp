// The main window's mobile-number location refresh.
#include "server/console/DBServerMain.h"

namespace norvex {

void TDBServerMainForm::StartLocationRefresh() {}

} // namespace norvex
