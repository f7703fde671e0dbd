#include "server/service/ServerConsole.h"

#include <atomic>

namespace norvex {

namespace {
std::atomic<ServerConsole *> g_console{nullptr};
}

ServerConsole *serverConsole() { return g_console.load(std::memory_order_acquire); }
void setServerConsole(ServerConsole *console) { g_console.store(console, std::memory_order_release); }

} // namespace norvex
