#include "core/interrupt.h"

#include <atomic>
#include <csignal>

namespace zazava {
namespace {

std::atomic<bool> g_requested{false};

extern "C" void on_sigint(int) {
    g_requested.store(true);
    std::signal(SIGINT, SIG_DFL);
}

}  // namespace

void install_interrupt_handler() {
    g_requested.store(false);
    std::signal(SIGINT, on_sigint);
}

void remove_interrupt_handler() {
    std::signal(SIGINT, SIG_DFL);
}

bool interrupt_requested() {
    return g_requested.load(std::memory_order_relaxed);
}

void check_interrupt() {
    if (interrupt_requested()) throw Interrupted{};
}

void set_interrupt_requested(bool requested) {
    g_requested.store(requested);
}

}  // namespace zazava
