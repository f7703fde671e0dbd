#include "platform/os/ThreadRole.h"

namespace os {

namespace {
thread_local ThreadRole t_role = ThreadRole::Other;
thread_local LongWorkHandler t_longWork = nullptr;
thread_local void *t_longWorkContext = nullptr;
} // namespace

ThreadRole threadRole() { return t_role; }

void setThreadRole(ThreadRole role) { t_role = role; }

void setLongWorkHandler(LongWorkHandler handler, void *context) {
    t_longWork = handler;
    t_longWorkContext = context;
}

void workTurnedLong() {
    if (t_longWork) t_longWork(t_longWorkContext);
}

} // namespace os
