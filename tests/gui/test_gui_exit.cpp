// Closing the window during a run: it asks once, and on yes the program stops the run's stage,
// cleans up and ends within about two seconds. The test runs itself again as a child program
// (a stuck worker, a real clip being encoded, a real download hanging on a silent server),
// closes the child's window and checks its exit and what it left behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "core/interrupt.h"
#include "gui/app.h"
#include "gui_test_support.h"

namespace {

void say(const char* line) {
    std::puts(line);
    std::fflush(stdout);
}

// Every question is answered yes, and told on standard output so the parent can count them.
void answer_yes(zazava::App* window) {
    window->confirm_quit_fn = [](QWidget*) {
        say("asked");
        return true;
    };
}

// Closes the window once `ready` holds, polled every 50 ms, `delay_ms` after that.
void close_when(zazava::App* window, std::function<bool()> ready, int delay_ms) {
    auto* timer = new QTimer(window);
    QObject::connect(timer, &QTimer::timeout, window, [=] {
        if (!ready()) return;
        timer->stop();
        QTimer::singleShot(delay_ms, window, [window] {
            say("closing");
            window->close();
        });
    });
    timer->start(50);
}

bool log_has(zazava::App* window, const char* text) {
    return gui_test::log_pane(*window)->toPlainText().contains(QLatin1String(text));
}

// Child programs. "hang": a worker that waits forever and never looks at the interrupt.
// "clip": the real pipeline encoding a long clip. "download": the real pipeline whose
// download hangs on a server that never answers, with a token set.
int child_main(int argc, char** argv) {
    const std::string mode = argv[1];
    QApplication app(argc, argv);
    auto* window = new zazava::App;
    answer_yes(window);
    if (mode == "--child-hang") {
        window->run_pipeline_fn = [](const std::string&, const zazava::Config&,
                                     const zazava::Logger& log, const zazava::StopFlag*) {
            log("running");
            std::mutex m;
            std::condition_variable never;
            std::unique_lock lock(m);
            never.wait(lock, [] { return false; });
        };
        close_when(
            window, [window] { return log_has(window, "running"); }, 200);
    } else if (mode == "--child-clip") {
        close_when(
            window, [window] { return log_has(window, "Processing Clip 1/1"); }, 500);
    } else if (mode == "--child-clip-signal") {
        // Tells the parent when to send its signal, and leaves the window open.
        auto* timer = new QTimer(window);
        QObject::connect(timer, &QTimer::timeout, window, [window, timer] {
            if (!log_has(window, "Processing Clip 1/1")) return;
            timer->stop();
            QTimer::singleShot(500, window, [] { say("closing"); });
        });
        timer->start(50);
    } else if (mode == "--child-download") {
        close_when(
            window, [] { return QFile::exists("temp_cookies.txt"); }, 700);
    }
    gui_test::entry(*window, "entry_url")->setText(QString::fromLocal8Bit(argv[2]));
    QTimer::singleShot(0, window, [window] {
        window->start_generation();
        say("started");
    });
    return zazava::exec_until_closed(app, window);
}

// A port on 127.0.0.1 that takes connections and never answers.
class SilentServer {
  public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(fd_, 16) == 0) {
            socklen_t len = sizeof addr;
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
            port_ = ntohs(addr.sin_port);
        }
    }
    ~SilentServer() { ::close(fd_); }
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// Processes whose command line mentions `text`.
int processes_mentioning(const std::string& text) {
    int found = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "cmdline", std::ios::binary);
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmdline.find(text) != std::string::npos) ++found;
    }
    return found;
}

// Everything under `dir`, as paths relative to it.
QStringList entries(const QString& dir) {
    QStringList found;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) found << QDir(dir).relativeFilePath(it.next());
    found.sort();
    return found;
}

struct ChildRun {
    QByteArray out;
    qint64 close_to_exit_ms = -1;
    int exit_code = -1;
    bool exited = false;
};

// Runs a child program in `dir` and waits for its "closing", then for its end.
ChildRun run_child(const QString& dir, const QString& mode, const QString& source,
                   const QString& tmpdir, int signal_to_send = 0) {
    ChildRun run;
    QProcess child;
    child.setWorkingDirectory(dir);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TMPDIR", tmpdir);
    QTemporaryDir runtime;  // Qt's own, which it would otherwise make under TMPDIR
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {mode, source});
    if (!child.waitForStarted()) return run;
    QElapsedTimer since_close;
    QElapsedTimer overall;
    overall.start();
    while (!run.out.contains("closing") && overall.elapsed() < 120000 &&
           child.state() == QProcess::Running) {
        child.waitForReadyRead(100);
        run.out += child.readAllStandardOutput();
    }
    if (signal_to_send != 0) ::kill(static_cast<pid_t>(child.processId()), signal_to_send);
    since_close.start();
    run.exited = child.waitForFinished(20000);
    run.close_to_exit_ms = since_close.elapsed();
    run.out += child.readAllStandardOutput();
    run.exit_code = child.exitCode();
    if (!run.exited) {
        child.kill();
        child.waitForFinished();
    }
    return run;
}

}  // namespace

class ExitTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() {
        // A long loud video, so that encoding its one clip takes a while.
        QVERIFY(gui_test::make_media(
            {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30:duration=40", "-f", "lavfi", "-i",
             "sine=frequency=440:sample_rate=48000:duration=40", "-af", "volume=4", "-c:v",
             "libx264", "-preset", "ultrafast", "-c:a", "aac", media_.filePath("long.mp4")},
            120000));
    }

    // A worker stuck where it never looks at the interrupt: the program ends all the same.
    void closing_with_a_stuck_worker_still_ends_the_program() {
        QTemporaryDir dir, tmp;
        ChildRun run =
            run_child(dir.path(), "--child-hang", "https://www.twitch.tv/videos/1", tmp.path());
        QVERIFY2(run.exited, "the program waited for its worker");
        QCOMPARE(run.exit_code, 0);
        QCOMPARE(run.out.count("asked\n"), 1);
        QVERIFY(run.close_to_exit_ms < 4000);
        QVERIFY(QFile::exists(dir.path() + "/config.json"));  // the run really started
    }

    // Closed while a clip is being encoded: no temporary sound file, no partial clip.
    void closing_mid_clip_leaves_nothing() {
        QTemporaryDir dir, tmp;
        QVERIFY(QFile::link(media_.filePath("long.mp4"), dir.filePath("long.mp4")));
        gui_test::write_text(dir.filePath("config.json"),
                             R"({"smart_audio": false, "max_duration": 40.0})");
        ChildRun run = run_child(dir.path(), "--child-clip", "long.mp4", tmp.path());
        QVERIFY2(run.exited, run.out.constData());
        QCOMPARE(run.exit_code, 0);
        QCOMPARE(run.out.count("asked\n"), 1);
        QVERIFY2(run.close_to_exit_ms < 2500, QByteArray::number(run.close_to_exit_ms));
        QCOMPARE(entries(dir.path()),
                 (QStringList{"config.json", "long.mp4", "output", "output/highlights.png"}));
        QVERIFY2(entries(tmp.path()).isEmpty(), qPrintable(entries(tmp.path()).join(", ")));
    }

    // SIGTERM (a logout) or SIGHUP (its terminal closed) mid-clip: the same clean ending,
    // without a question.
    void a_signal_mid_clip_leaves_nothing_data() {
        QTest::addColumn<int>("sig");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }
    void a_signal_mid_clip_leaves_nothing() {
        QFETCH(int, sig);
        QTemporaryDir dir, tmp;
        QVERIFY(QFile::link(media_.filePath("long.mp4"), dir.filePath("long.mp4")));
        gui_test::write_text(dir.filePath("config.json"),
                             R"({"smart_audio": false, "max_duration": 40.0})");
        ChildRun run = run_child(dir.path(), "--child-clip-signal", "long.mp4", tmp.path(), sig);
        QVERIFY2(run.exited, run.out.constData());
        QCOMPARE(run.exit_code, 0);
        QVERIFY(!run.out.contains("asked"));
        QVERIFY2(run.close_to_exit_ms < 2500, QByteArray::number(run.close_to_exit_ms));
        QCOMPARE(entries(dir.path()),
                 (QStringList{"config.json", "long.mp4", "output", "output/highlights.png"}));
    }

    // Closed while the downloader waits on the network with a token set: no temp_cookies.txt,
    // nothing in the temporary folder, no downloader left running.
    void closing_mid_download_leaves_nothing() {
        QTemporaryDir dir, tmp;
        SilentServer silent;
        QVERIFY(silent.port() > 0);
        const QString address =
            QStringLiteral("http://127.0.0.1:%1/closing-mid-download.html").arg(silent.port());
        gui_test::write_text(dir.filePath("config.json"),
                             R"({"twitch_auth_token": "tok-closed-window-77"})");
        ChildRun run = run_child(dir.path(), "--child-download", address, tmp.path());
        QVERIFY2(run.exited, run.out.constData());
        QCOMPARE(run.exit_code, 0);
        QCOMPARE(run.out.count("asked\n"), 1);
        QVERIFY2(run.close_to_exit_ms < 2500, QByteArray::number(run.close_to_exit_ms));
        QVERIFY(!QFileInfo::exists(dir.filePath("temp_cookies.txt")));
        QVERIFY(!QFileInfo(dir.filePath("temp_cookies.txt")).isSymLink());
        QVERIFY2(entries(tmp.path()).isEmpty(), qPrintable(entries(tmp.path()).join(", ")));
        QVERIFY(!run.out.contains("tok-closed-window-77"));
        int left = 0;
        for (int i = 0; i < 50; ++i) {
            left = processes_mentioning(address.toStdString());
            if (left == 0) break;
            QTest::qWait(20);
        }
        QCOMPARE(left, 0);
    }

    // In process: a "no" keeps the window and the run; without a run nothing is asked.
    void no_keeps_the_run_and_an_idle_window_closes_without_asking() {
        gui_test::ScratchDir scratch;
        zazava::App window;
        int asked = 0;
        window.confirm_quit_fn = [&](QWidget*) {
            ++asked;
            return false;
        };
        auto gate = std::make_shared<std::atomic<bool>>(false);
        window.run_pipeline_fn = [gate](const std::string&, const zazava::Config&,
                                        const zazava::Logger&, const zazava::StopFlag*) {
            while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        };
        gui_test::entry(window, "entry_url")->setText("https://www.twitch.tv/videos/1");
        window.show();
        window.start_generation();
        QVERIFY(window.run_in_progress());
        QVERIFY(!window.close());
        QCOMPARE(asked, 1);
        QVERIFY(window.isVisible());
        QVERIFY(!zazava::interrupt_requested());
        gate->store(true);
        QTRY_VERIFY(!window.run_in_progress());
        QVERIFY(window.close());
        QCOMPARE(asked, 1);
    }

  private:
    QTemporaryDir media_;
};

int main(int argc, char** argv) {
    if (argc > 2 && std::strncmp(argv[1], "--child-", 8) == 0) return child_main(argc, argv);
    QApplication app(argc, argv);
    ExitTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_gui_exit.moc"
