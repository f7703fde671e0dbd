#include "platform/os/ThreadRole.h"

namespace os {

namespace {
thread_local ThreadRole t_role = ThreadRole::Other;
}

ThreadRole threadRole() { return t_role; }

void setThreadRole(ThreadRole role) { t_role = role; }

} // namespace os
