// The program's default entry: the desktop window.
#include <QApplication>

#include "gui/app.h"
#include "gui/theme.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    zazava::apply_dark_appearance(app);  // before the window exists
    return zazava::exec_until_closed(app, new zazava::App);
}
