// Not a test: opens the real window (on whatever display platform is set, e.g. under Xvfb),
// fills the log with a few lines and saves a picture of it for the README.
//   gui_screenshot OUTPUT.png                 the window
//   gui_screenshot OUTPUT.png --tip           the whole screen, with the Min Shorts help shown
//   gui_screenshot OUTPUT.png --run FILE      the window after a real run on a local recording
//                                             (or an http(s) address), with the settings of
//                                             config.json in the working folder
//   gui_screenshot OUTPUT.png --review FILE   the same run with its review shown (the review
//                                             is ticked; the run is stopped afterwards)
#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTimer>
#include <cstdio>
#include <cstring>

#include "gui/app.h"
#include "gui/theme.h"
#include "gui/tooltip.h"

int main(int argc, char** argv) {
    const bool with_tip = argc == 3 && std::strcmp(argv[2], "--tip") == 0;
    const bool with_review = argc == 4 && std::strcmp(argv[2], "--review") == 0;
    const bool with_run = (argc == 4 && std::strcmp(argv[2], "--run") == 0) || with_review;
    if (argc != 2 && !with_tip && !with_run) {
        std::fprintf(stderr,
                     "usage: gui_screenshot OUTPUT.png [--tip | --run FILE | --review FILE]\n");
        return 2;
    }
    QApplication app(argc, argv);
    zazava::apply_dark_appearance(app);
    zazava::App window;
    window.findChild<QLineEdit*>(QStringLiteral("entry_url"))
        ->setText(QStringLiteral("https://www.twitch.tv/videos/123456789"));
    window.show();
    if (!with_run) {
        window.log(QStringLiteral("Configuration saved."));
        window.log(QStringLiteral("Processing Source: https://www.twitch.tv/videos/123456789"));
        window.log(QStringLiteral("Step 1: Downloading from Twitch..."));
    }
    if (with_tip) {
        for (zazava::ToolTip* tip : window.findChildren<zazava::ToolTip*>())
            if (tip->text.startsWith(QStringLiteral("[Min Shorts]")))
                QTimer::singleShot(500, tip, &zazava::ToolTip::show_tip);
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    int rc = 1;
    auto take = [&] {
        const QPixmap picture = with_tip ? window.screen()->grabWindow(0) : window.grab();
        rc = picture.save(out) ? 0 : 1;
        if (with_review) window.stop_generation();
        app.quit();
    };
    if (with_run) {
        // An address goes to the address tab, anything else to the file tab.
        const bool address = std::strncmp(argv[3], "http", 4) == 0;
        window.findChild<QTabWidget*>(QStringLiteral("tab_source"))
            ->setCurrentIndex(address ? 0 : 1);
        window
            .findChild<QLineEdit*>(address ? QStringLiteral("entry_url")
                                           : QStringLiteral("entry_file"))
            ->setText(QString::fromLocal8Bit(argv[3]));
        if (with_review)
            window.findChild<QCheckBox*>(QStringLiteral("check_review"))->setChecked(true);
        auto* panel = window.findChild<QFrame*>(QStringLiteral("frame_review"));
        QTimer::singleShot(500, &app, [&] {
            window.findChild<QPushButton*>(QStringLiteral("btn_run"))->click();
            // Wait for the run's end (or its review), then let the last posts land.
            auto* poll = new QTimer(&app);
            QObject::connect(poll, &QTimer::timeout, &app, [&, poll] {
                const bool reviewing = with_review && !panel->isHidden();
                if (window.run_in_progress() && !reviewing) return;
                poll->stop();
                QTimer::singleShot(500, &app, take);
            });
            poll->start(200);
        });
    } else {
        QTimer::singleShot(1500, &app, take);
    }
    app.exec();
    return rc;
}
