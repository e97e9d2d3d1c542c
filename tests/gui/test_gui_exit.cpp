// Closing the window during a run ends the program at once: this test runs itself again as a
// child program whose worker never finishes, closes the child's window, and times its exit.
#include <QApplication>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "gui/app.h"

namespace {

// The child: a run whose worker waits forever, and a window closed 200 ms after the start.
int child_main(int argc, char** argv) {
    QApplication app(argc, argv);
    auto* window = new zazava::App;
    window->run_pipeline_fn = [](const std::string&, const zazava::Config&,
                                 const zazava::Logger& log, const zazava::StopFlag*) {
        log("running");
        std::mutex m;
        std::condition_variable never;
        std::unique_lock lock(m);
        never.wait(lock, [] { return false; });
    };
    window->findChild<QLineEdit*>("entry_url")->setText("https://www.twitch.tv/videos/1");
    QTimer::singleShot(0, window, [window] {
        window->start_generation();
        std::puts("started");
        std::fflush(stdout);
        QTimer::singleShot(200, window, &QWidget::close);
    });
    return zazava::exec_until_closed(app, window);
}

}  // namespace

class ExitTest : public QObject {
    Q_OBJECT
  private slots:
    void closing_during_a_run_ends_the_program_at_once() {
        QTemporaryDir dir;
        QProcess child;
        child.setWorkingDirectory(dir.path());
        child.start(QCoreApplication::applicationFilePath(), {"--child"});
        QVERIFY(child.waitForStarted());
        QVERIFY2(child.waitForFinished(20000), "the program waited for its worker");
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        QVERIFY(child.readAllStandardOutput().contains("started"));
        QVERIFY(QFile::exists(dir.path() + "/config.json"));  // the run really started
    }
};

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return child_main(argc, argv);
    QApplication app(argc, argv);
    ExitTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_gui_exit.moc"
