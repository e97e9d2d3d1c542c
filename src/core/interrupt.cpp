/*
 * Keeps one process-wide atomic flag that records an interrupt request. Signal handlers,
 * request_interrupt and the test setter write it; interrupt_requested and check_interrupt read it.
 * Each handler restores its signal's default action, so a second signal takes that action.
 */
#include "core/interrupt.h"

#include <signal.h>

#include <atomic>

namespace zazava {
namespace {

std::atomic<bool> g_requested{false};

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

void set_action(int sig, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // the stages poll the flag; no call should fail with EINTR
    ::sigaction(sig, &action, nullptr);
}

extern "C" void on_signal(int sig) {
    g_requested.store(true);
    // After the first delivery the signal has its default action again.
    set_action(sig, SIG_DFL);
}

}  // namespace

void install_interrupt_handler() {
    g_requested.store(false);
    for (int sig : kSignals) {
        // A signal that our starter ignores (nohup, a background job) stays ignored.
        struct sigaction old {};
        // Signals already set to SIG_IGN are left alone.
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        set_action(sig, on_signal);
    }
}

void remove_interrupt_handler() {
    for (int sig : kSignals) {
        struct sigaction old {};
        // Only signals still pointing at on_signal are reset, so dispositions set by other code
        // are kept.
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == on_signal)
            set_action(sig, SIG_DFL);
    }
}

bool interrupt_requested() {
    // Relaxed order suffices because the flag publishes no other data.
    return g_requested.load(std::memory_order_relaxed);
}

void check_interrupt() {
    if (interrupt_requested()) throw Interrupted{};
}

void request_interrupt() {
    g_requested.store(true);
}

void set_interrupt_requested(bool requested) {
    g_requested.store(requested);
}

}  // namespace zazava
