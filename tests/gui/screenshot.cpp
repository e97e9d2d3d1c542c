// Not a test: opens the real window (on whatever display platform is set, e.g. under Xvfb),
// fills the log with a few lines and saves a picture of it for the README.
//   gui_screenshot OUTPUT.png          the window
//   gui_screenshot OUTPUT.png --tip    the whole screen, with the Min Shorts help shown
#include <QApplication>
#include <QLineEdit>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <cstring>

#include "gui/app.h"
#include "gui/theme.h"
#include "gui/tooltip.h"

int main(int argc, char** argv) {
    const bool with_tip = argc == 3 && std::strcmp(argv[2], "--tip") == 0;
    if (argc != 2 && !with_tip) {
        std::fprintf(stderr, "usage: gui_screenshot OUTPUT.png [--tip]\n");
        return 2;
    }
    QApplication app(argc, argv);
    zazava::apply_dark_appearance(app);
    zazava::App window;
    window.findChild<QLineEdit*>(QStringLiteral("entry_url"))
        ->setText(QStringLiteral("https://www.twitch.tv/videos/123456789"));
    window.show();
    window.log(QStringLiteral("Configuration saved."));
    window.log(QStringLiteral("Processing Source: https://www.twitch.tv/videos/123456789"));
    window.log(QStringLiteral("Step 1: Downloading from Twitch..."));
    if (with_tip) {
        for (zazava::ToolTip* tip : window.findChildren<zazava::ToolTip*>())
            if (tip->text.startsWith(QStringLiteral("[Min Shorts]")))
                QTimer::singleShot(500, tip, &zazava::ToolTip::show_tip);
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    int rc = 1;
    QTimer::singleShot(1500, &app, [&] {
        const QPixmap picture = with_tip ? window.screen()->grabWindow(0) : window.grab();
        rc = picture.save(out) ? 0 : 1;
        app.quit();
    });
    app.exec();
    return rc;
}
