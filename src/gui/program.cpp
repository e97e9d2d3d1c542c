// The end of the program's event loop, shared by the program's entry and its tests.
#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "gui/app.h"

namespace zazava {

int exec_until_closed(QApplication& app, App* window) {
    window->show();
    const int rc = app.exec();
    if (window->running_thread && window->running_thread->running.load()) {
        // Closed during a run: end at once. The worker is abandoned where it is, and nothing
        // is torn down under its feet.
        std::fflush(nullptr);
        std::_Exit(rc);
    }
    delete window;
    return rc;
}

}  // namespace zazava
