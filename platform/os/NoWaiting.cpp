#include "platform/os/NoWaiting.h"

namespace os {

namespace {
thread_local bool t_active = false;
thread_local std::chrono::microseconds t_slice{0};
thread_local bool t_broken = false;
} // namespace

NoWaiting::NoWaiting(std::chrono::microseconds slice)
    : outerActive_(t_active), outerSlice_(t_slice), outerBroken_(t_broken) {
    t_active = true;
    t_slice = slice;
    t_broken = false;
}

NoWaiting::~NoWaiting() {
    t_active = outerActive_;
    t_slice = outerSlice_;
    t_broken = outerBroken_ || t_broken;
}

bool NoWaiting::active() { return t_active; }

std::chrono::microseconds NoWaiting::slice() { return t_active ? t_slice : std::chrono::microseconds{0}; }

void NoWaiting::refused() {
    if (t_active) t_broken = true;
}

bool NoWaiting::broken() { return t_active && t_broken; }

} // namespace os
