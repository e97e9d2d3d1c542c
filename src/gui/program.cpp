// The end of the program's event loop, shared by the program's entry and its tests.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/downloader.h"
#include "core/editor.h"
#include "core/interrupt.h"
#include "gui/app.h"

namespace zazava {

namespace {

// How long a closed window waits for an interrupted worker to unwind.
constexpr auto kUnwindWait = std::chrono::milliseconds(1800);

// SIGTERM (a logout, a service manager), SIGHUP (the terminal it was started from closed) and
// Ctrl+C end the event loop through a pipe that the loop watches: a handler may do no more than
// write to it. The signal's default action comes back, so a second one ends the program at once.
int g_quit_pipe[2] = {-1, -1};

extern "C" void on_quit_signal(int sig) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(g_quit_pipe[1], &byte, 1);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
}

void quit_on_signals(QApplication& app) {
    if (g_quit_pipe[0] < 0 && ::pipe2(g_quit_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(g_quit_pipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] {
        char buf[16];
        while (::read(g_quit_pipe[0], buf, sizeof buf) > 0) {
        }
        app.exit(0);  // quit() would ask the window, which asks about a running run
    });
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = on_quit_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(sig, &action, nullptr);
    }
}

}  // namespace

int exec_until_closed(QApplication& app, App* window) {
    quit_on_signals(app);
    window->show();
    const int rc = app.exec();
    if (window->run_in_progress()) {
        // Closed during a run, which closeEvent has interrupted, or ended by a signal: the
        // worker unwinds, ending the downloader's process group and removing its temporary
        // files. It gets a short while for that; then the program ends without tearing
        // anything down under its feet.
        request_interrupt();  // already done by closeEvent, unless the loop ended otherwise
        window->stop_event->set();
        const auto deadline = std::chrono::steady_clock::now() + kUnwindWait;
        while (window->run_in_progress() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (window->run_in_progress()) {
            // A stage that did not notice in time: its fixed-name temporary files go anyway.
            ::unlink(kTempCookiesFile);
            ::unlink(kTempAudioFile);
        }
        std::fflush(nullptr);
        std::_Exit(rc);
    }
    delete window;
    return rc;
}

}  // namespace zazava
