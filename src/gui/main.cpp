// The program's default entry: the desktop window.
#include <QApplication>

#include <cstdio>
#include <cstdlib>

#include "gui/app.h"
#include "gui/theme.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    zazava::apply_dark_appearance(app);  // before the window exists

    auto* window = new zazava::App;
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
