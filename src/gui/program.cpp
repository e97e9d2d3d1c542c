// The end of the program's event loop, shared by the program's entry and its tests.
#include <unistd.h>

#include <QApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/downloader.h"
#include "core/editor.h"
#include "gui/app.h"

namespace zazava {

namespace {

// How long a closed window waits for an interrupted worker to unwind.
constexpr auto kUnwindWait = std::chrono::milliseconds(1800);

}  // namespace

int exec_until_closed(QApplication& app, App* window) {
    window->show();
    const int rc = app.exec();
    if (window->run_in_progress()) {
        // Closed during a run, which closeEvent has interrupted: the worker unwinds, ending
        // the downloader's process group and removing its temporary files. It gets a short
        // while for that; then the program ends without tearing anything down under its feet.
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
