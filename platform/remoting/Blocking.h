#pragma once
// The endpoint's threads by their role (platform/os/ThreadRole.h). A handler
// that learns only once it has read a request that it must block hands the
// rest of it to a worker (http::Response::continueOnWorker).
#include "platform/os/ThreadRole.h"

namespace remoting {

using os::setThreadRole;
using os::ThreadRole;
using os::threadRole;

} // namespace remoting
