// Not a test: opens the real window (on whatever display platform is set, e.g. under Xvfb),
// fills the log with a few lines and saves a picture of it for the README.
//   screenshot OUTPUT.png
#include <QApplication>
#include <QLineEdit>
#include <QPixmap>
#include <QTimer>

#include <cstdio>

#include "gui/app.h"
#include "gui/theme.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: screenshot OUTPUT.png\n");
        return 2;
    }
    QApplication app(argc, argv);
    zazava::apply_dark_appearance(app);
    zazava::App window;
    window.entry_url->setText(QStringLiteral("https://www.twitch.tv/videos/123456789"));
    window.show();
    window.log(QStringLiteral("Configuration saved."));
    window.log(QStringLiteral("Processing Source: https://www.twitch.tv/videos/123456789"));
    window.log(QStringLiteral("Step 1: Downloading from Twitch..."));
    const QString out = QString::fromLocal8Bit(argv[1]);
    int rc = 1;
    QTimer::singleShot(1500, &app, [&] {
        rc = window.grab().save(out) ? 0 : 1;
        app.quit();
    });
    app.exec();
    return rc;
}
