// Run control: the empty-source messages, the button states through a run and a stop, the order
// of the posted lines, a save during a run, and a window closed while its worker still runs.
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QImage>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "gui/timeline_view.h"
#include "gui_test_support.h"

using namespace gui_test;
using zazava::App;
using zazava::Config;
using zazava::Json;
using zazava::Logger;
using zazava::StopFlag;

namespace {

// A gate that a fake stage waits at until the test opens it.
class Gate {
  public:
    // Setting the flag under the mutex before notify_all means a waiter that checks the predicate
    // cannot miss the wake-up. Once open, the gate stays open, so every later wait returns at
    // once; new_start_after_a_stop_is_not_stopped relies on this for its second run.
    void open() {
        std::lock_guard lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    // The predicate form of wait loops on spurious wake-ups. If the gate was opened before the
    // call, it returns without blocking.
    void wait() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return open_; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Other stands for any mix of enabled states and run-button text that matches none of the three
// named states, so a comparison against a named state fails instead of matching by accident.
enum class Buttons { Idle, Running, Stopping, Other };

// Reads both buttons' enabled states and the run button's text. Idle is run enabled, stop disabled
// and the text "GENERATE SHORTS". Running swaps the enabled states and shows "Running...".
// Stopping has both buttons disabled while the text still says "Running..."; this is the state
// after a STOP click and before the worker ends.
Buttons buttons(const App& app) {
    const bool run = button(app, "btn_run")->isEnabled();
    const bool stop = button(app, "btn_stop")->isEnabled();
    const QString text = button(app, "btn_run")->text();
    if (run && !stop && text == "GENERATE SHORTS") return Buttons::Idle;
    if (!run && stop && text == "Running...") return Buttons::Running;
    if (!run && !stop && text == "Running...") return Buttons::Stopping;
    return Buttons::Other;
}

// The real driver over fake stages: a download that waits at a gate, then no segments.
zazava::Stages gated_stages(std::shared_ptr<Gate> gate, std::shared_ptr<std::atomic<int>> calls) {
    // A stage set in which the download blocks at the gate, and the chat analysis and segment
    // search return empty lists. A run driven through it therefore ends right after the download
    // with nothing found.
    zazava::Stages s;
    s.download_video = [gate, calls](const std::string&, const Config&) {
        // The count rises before the wait, so a test can tell that the download has begun while it
        // is still blocked.
        ++*calls;
        gate->wait();
        return std::pair<std::string, std::optional<std::string>>("downloads/v.mp4", std::nullopt);
    };
    s.analyze_chat = [](const std::string&, const Json&) { return zazava::ChatSegments{}; };
    s.find_loud_segments =
        [](const std::string&, double, double, double, double, const zazava::ChatSegments&,
           const std::optional<zazava::SmartConfig>&) { return zazava::Segments{}; };
    s.process_clip = [](const std::string&, double, double, const std::string&, const Json&) {};
    return s;
}

// Polls done about once a millisecond and gives up after 10000 tries, roughly ten seconds, without
// failing. Callers check the condition themselves afterwards where it matters.
void wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 10000 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

const char* kUrl = "https://www.twitch.tv/videos/42";

}  // namespace

class RunTest : public QObject {
    Q_OBJECT
  private slots:
    void empty_source_starts_nothing();
    void run_passes_trimmed_source_and_live_record();
    void stop_at_the_checkpoint_after_a_download();
    void stop_after_the_worker_ended_does_nothing();
    void new_start_after_a_stop_is_not_stopped();
    void many_lines_arrive_in_order_before_the_end();
    void a_flood_of_lines_keeps_the_window_live();
    void save_during_a_run_reaches_later_reads();
    void failed_save_still_starts_the_run();
    void closing_the_window_abandons_the_worker();
    void a_finished_run_shows_its_output_folder();
    void the_progress_bar_follows_the_run();
    void the_picture_of_what_was_found_shows_above_the_log();
};

// The URL tab is current at first, so the blank URL is what gets read, not the file path. Then the
// file tab is chosen with a blank path while the URL entry holds a real address. Each attempt logs
// its own error, which shows that only the current tab's entry counts.
void RunTest::empty_source_starts_nothing() {
    ScratchDir dir;
    auto app = make_app();
    int calls = 0;
    // Any start would call this counter, so a count of zero proves that neither click launched a
    // run.
    app->run_pipeline_fn = [&](auto&&...) { ++calls; };

    entry(*app, "entry_url")->setText(" \t  ");
    entry(*app, "entry_file")->setText("/some/file.mp4");  // the other tab's entry is not read
    QTest::mouseClick(button(*app, "btn_run"), Qt::LeftButton);
    tabs(*app, "tab_source")->setCurrentIndex(1);
    entry(*app, "entry_file")->setText("   ");
    entry(*app, "entry_url")->setText(kUrl);
    QTest::mouseClick(button(*app, "btn_run"), Qt::LeftButton);
    // Gives any posted work a chance to land before the checks.
    QTest::qWait(20);

    QCOMPARE(log_lines(*app),
             (QStringList{"Error: Please enter a Twitch URL.", "Error: Please select a file."}));
    QCOMPARE(calls, 0);
    QVERIFY(!QFile::exists("config.json"));  // not saved
    QCOMPARE(buttons(*app), Buttons::Idle);
}

void RunTest::run_passes_trimmed_source_and_live_record() {
    ScratchDir dir;
    auto app = make_app();
    auto gate = std::make_shared<Gate>();
    std::string source_seen;
    const Config* config_seen = nullptr;
    // The stage logs one line and then blocks. This leaves the window in the Running state with a
    // line already delivered.
    app->run_pipeline_fn = [&, gate](const std::string& source, const Config& config,
                                     const Logger& log, const StopFlag*) {
        source_seen = source;
        config_seen = &config;
        log("line one");
        gate->wait();
        log("line two");
    };
    tabs(*app, "tab_source")->setCurrentIndex(1);
    entry(*app, "entry_file")->setText("  https://example.test/typed in the file tab \n");
    QTest::mouseClick(button(*app, "btn_run"), Qt::LeftButton);
    // The buttons read Running straight after the click, before the event loop turns, so the
    // switch happens inside the click handler.
    QCOMPARE(buttons(*app), Buttons::Running);
    QVERIFY(app->running_thread && app->running_thread->running);
    // Two lines are expected: "Configuration saved." written at the start, plus the worker's "line
    // one", which arrives through the event loop; hence QTRY.
    QTRY_COMPARE(log_lines(*app).size(), 2);
    gate->open();
    // The return to Idle is delivered to the UI thread after the worker returns, so it is awaited.
    QTRY_COMPARE(buttons(*app), Buttons::Idle);
    // The file tab's text is passed on as a source even though it looks like an address, with only
    // the surrounding spaces and newline trimmed.
    QCOMPARE(source_seen, std::string("https://example.test/typed in the file tab"));
    QCOMPARE(config_seen, app->config.get());  // the record itself, not a copy
    QCOMPARE(log_lines(*app), (QStringList{"Configuration saved.", "line one", "line two"}));
    QVERIFY(QFile::exists("config.json"));
}

void RunTest::stop_at_the_checkpoint_after_a_download() {
    ScratchDir dir;
    auto app = make_app();
    auto gate = std::make_shared<Gate>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    // The real driver runs here over the fake stages, so the stop check between steps is its own.
    const auto stages = gated_stages(gate, calls);
    app->run_pipeline_fn = [stages](const std::string& source, const Config& config,
                                    const Logger& log, const StopFlag* stop) {
        zazava::run_pipeline(source, config, log, stop, stages);
    };
    entry(*app, "entry_url")->setText(kUrl);
    QTest::mouseClick(button(*app, "btn_run"), Qt::LeftButton);
    // Three lines are expected by now: the save line, the driver's source line and its download
    // step line.
    wait_until([&] { return calls->load() == 1; });  // the download is under way
    QTRY_COMPARE(log_lines(*app).size(), 3);

    QTest::mouseClick(button(*app, "btn_stop"), Qt::LeftButton);
    // The stop message is appended by the click itself, not by the worker.
    QCOMPARE(log_lines(*app).back(), QString("Stopping process... Please wait..."));
    QVERIFY(app->stop_event->is_set());
    QCOMPARE(buttons(*app), Buttons::Stopping);
    // The flag is set, but the worker is still blocked inside the download and cannot see it, so
    // the buttons stay in Stopping.
    QTest::qWait(50);
    QCOMPARE(buttons(*app), Buttons::Stopping);  // the download still runs

    gate->open();
    QTRY_COMPARE(buttons(*app), Buttons::Idle);
    // No line follows the download step, so after the download returned the driver saw the flag
    // and ended with the stop report.
    QCOMPARE(
        log_lines(*app),
        (QStringList{"Configuration saved.", QString("Processing Source: ") + kUrl,
                     "Step 1: Downloading from Twitch...", "Stopping process... Please wait...",
                     "Process Ended: Stopped by user."}));
    QVERIFY(app->stop_event->is_set());  // stays set until the next start
}

void RunTest::stop_after_the_worker_ended_does_nothing() {
    ScratchDir dir;
    auto app = make_app();
    app->run_pipeline_fn = [](const std::string&, const Config&, const Logger& log,
                              const StopFlag*) { log("done"); };
    entry(*app, "entry_url")->setText(kUrl);
    // Started directly instead of by a click; the event loop does not run until the QTRY below.
    app->start_generation();
    // The worker has finished, but the UI thread has not yet run the posted reset.
    wait_until([&] { return !app->running_thread->running.load(); });
    // The worker's running flag is already false, yet the buttons still read Running, because the
    // reset is posted to the UI thread and has not been processed yet.
    QCOMPARE(buttons(*app), Buttons::Running);
    // A stop in this window must see that the worker has ended: it sets no flag and writes no stop
    // message.
    app->stop_generation();
    QVERIFY(!app->stop_event->is_set());
    // The worker's "done" line is still queued as well, so only the start's line shows.
    QCOMPARE(log_lines(*app), QStringList{"Configuration saved."});
    // Turning the event loop delivers "done" and then the reset, in the order they were posted.
    QTRY_COMPARE(buttons(*app), Buttons::Idle);
    QCOMPARE(log_lines(*app), (QStringList{"Configuration saved.", "done"}));

    app->stop_generation();  // idle: nothing either
    QCOMPARE(log_lines(*app).size(), 2);
}

void RunTest::new_start_after_a_stop_is_not_stopped() {
    ScratchDir dir;
    auto app = make_app();
    auto gate = std::make_shared<Gate>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    const auto stages = gated_stages(gate, calls);
    app->run_pipeline_fn = [stages](const std::string& source, const Config& config,
                                    const Logger& log, const StopFlag* stop) {
        zazava::run_pipeline(source, config, log, stop, stages);
    };
    entry(*app, "entry_url")->setText(kUrl);
    app->start_generation();
    wait_until([&] { return calls->load() == 1; });
    // The stop comes while the download is blocked, so the driver sees it only after the gate
    // opens.
    app->stop_generation();
    gate->open();
    QTRY_COMPARE(buttons(*app), Buttons::Idle);
    QCOMPARE(log_lines(*app).back(), QString("Process Ended: Stopped by user."));

    app->start_generation();  // the gate stays open now
    // Starting clears the flag left set by the previous stop, so the new run is not stopped on
    // entry.
    QVERIFY(!app->stop_event->is_set());
    QTRY_COMPARE(buttons(*app), Buttons::Idle);
    // One download call came from the stopped run and one from the new run.
    QCOMPARE(calls->load(), 2);
    const QStringList log = log_lines(*app);
    // With the gate open and no segments found, the second run reaches the normal closing line.
    QCOMPARE(log.back(), QString("Done! Check the 'output' folder."));
    QCOMPARE(log.count("Process Ended: Stopped by user."), 1);
}

void RunTest::many_lines_arrive_in_order_before_the_end() {
    ScratchDir dir;
    auto app = make_app();
    app->show();
    // 20000 lines posted from the worker, enough to flood the UI thread's queue.
    constexpr int kLines = 20000;
    app->run_pipeline_fn = [](const std::string&, const Config&, const Logger& log,
                              const StopFlag*) {
        for (int i = 0; i < kLines; ++i) log("line " + std::to_string(i));
        // Throwing after the last line checks that the failure report lands after every line.
        throw std::runtime_error("boom");
    };
    entry(*app, "entry_url")->setText(kUrl);
    app->start_generation();
    // The UI thread keeps turning while the lines pour in: it still runs a timer promptly.
    bool timer_ran = false;
    // A zero-delay timer fires only when the event loop turns. If the deliveries starved the loop,
    // this QTRY would time out.
    QTimer::singleShot(0, [&] { timer_ran = true; });
    QTRY_VERIFY(timer_ran);
    // Delivering 20000 lines can take a while on a slow machine, hence the 60 s limit.
    QTRY_COMPARE_WITH_TIMEOUT(buttons(*app), Buttons::Idle, 60000);

    const QStringList log = log_lines(*app);
    QCOMPARE(log.size(), kLines + 2);
    QCOMPARE(log.first(), QString("Configuration saved."));
    for (int i = 0; i < kLines; ++i)
        if (log[i + 1] != QString("line %1").arg(i))
            QFAIL(qPrintable(QString("line %1 out of order: %2").arg(i).arg(log[i + 1])));
    // The exception text follows "Process Ended: ", so "boom" gives "Process Ended: boom".
    QCOMPARE(log.last(), QString("Process Ended: boom"));
    QVERIFY(log_pane(*app, "textbox_log")->isReadOnly());
}

void RunTest::a_flood_of_lines_keeps_the_window_live() {
    ScratchDir dir;
    auto app = make_app();
    app->show();
    // The worker writes lines without end until STOP, about 100 000 a second.
    app->run_pipeline_fn = [](const std::string&, const Config&, const Logger& log,
                              const StopFlag* stop) {
        // The flag is checked before every line and answered by throwing StopRequested, which ends
        // the run as "Stopped by user." A 1 ms sleep after every 100 lines caps the rate.
        for (int i = 0; i < 5'000'000; ++i) {
            if (stop->is_set()) throw zazava::StopRequested();
            log("line " + std::to_string(i));
            if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    entry(*app, "entry_url")->setText(kUrl);
    app->start_generation();
    // Lines show while the worker is still writing, and the UI thread still answers.
    QTRY_VERIFY(log_lines(*app).size() > 1000);
    bool timer_ran = false;
    QTimer::singleShot(0, [&] { timer_ran = true; });
    QTRY_VERIFY(timer_ran);
    // The loop runs up to five million lines, so the worker is still busy when STOP is clicked.
    QCOMPARE(buttons(*app), Buttons::Running);
    QTest::mouseClick(button(*app, "btn_stop"), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(buttons(*app), Buttons::Idle, 60000);

    QStringList log = log_lines(*app);
    // The stop message is inserted among the worker's lines wherever the click fell. It must
    // appear exactly once, and removing it leaves the worker's lines contiguous for the order
    // check.
    QCOMPARE(log.removeAll("Stopping process... Please wait..."), 1);
    QCOMPARE(log.first(), QString("Configuration saved."));
    QCOMPARE(log.last(), QString("Process Ended: Stopped by user."));
    for (int i = 1; i + 1 < log.size(); ++i)
        if (log[i] != QString("line %1").arg(i - 1))
            QFAIL(qPrintable(QString("line %1 out of order: %2").arg(i - 1).arg(log[i])));
}

void RunTest::save_during_a_run_reaches_later_reads() {
    ScratchDir dir;
    auto app = make_app();
    auto gate = std::make_shared<Gate>();
    auto read_after = std::make_shared<Json>();
    app->run_pipeline_fn = [gate, read_after](const std::string&, const Config& config,
                                              const Logger&, const StopFlag*) {
        // The worker reads min_duration only after the gate opens, which is after the save below.
        gate->wait();
        *read_after = config.get_or("min_duration", nullptr);
    };
    entry(*app, "entry_url")->setText(kUrl);
    app->start_generation();
    // Saving stays possible while a run is in progress.
    QVERIFY(button(*app, "btn_save")->isEnabled());
    entry(*app, "entry_min_dur")->setText("33.5");
    // The typed "33.5" is stored as a number, so the read compares equal to Json(33.5).
    QTest::mouseClick(button(*app, "btn_save"), Qt::LeftButton);
    gate->open();
    QTRY_COMPARE(buttons(*app), Buttons::Idle);
    // The running worker sees a value saved after it started, so the record it was given is shared
    // live with the window.
    QVERIFY(*read_after == Json(33.5));
}

void RunTest::failed_save_still_starts_the_run() {
    ScratchDir dir;
    auto app = make_app();
    std::atomic<bool> ran{false};
    // ran is written on the worker thread and read here, hence the atomic.
    app->run_pipeline_fn = [&](const std::string&, const Config& config, const Logger&,
                               const StopFlag*) {
        // The record as the failed save left it: the token assigned, the threshold not.
        ran = config.get_or("twitch_auth_token", nullptr) == Json("t") &&
              config.get_or("audio_threshold", nullptr) == Json(0.05);
    };
    entry(*app, "entry_token")->setText("t");
    // The token is valid, but "loud" is not a number, so the save stops at audio_threshold after
    // the token has already been written into the record. The threshold keeps 0.05.
    entry(*app, "entry_threshold")->setText("loud");
    entry(*app, "entry_url")->setText(kUrl);
    // The start saves first. The failure is logged and the run still goes ahead.
    app->start_generation();
    QTRY_COMPARE(buttons(*app), Buttons::Idle);
    QVERIFY(ran);
    // The error line names the field that failed.
    QVERIFY(log_lines(*app)[0].startsWith("Error saving config: audio_threshold: "));
    // A failed save writes nothing to disk.
    QVERIFY(!QFile::exists("config.json"));
}

void RunTest::closing_the_window_abandons_the_worker() {
    ScratchDir dir;
    auto app = make_app();
    auto gate = std::make_shared<Gate>();
    // Every piece of state the worker touches is held by shared_ptr captured by value, so it
    // outlives the window that app.reset destroys.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto read_after = std::make_shared<Json>();
    auto posted = std::make_shared<std::atomic<bool>>(false);
    app->run_pipeline_fn = [gate, finished, read_after, posted](
                               const std::string&, const Config& config, const Logger& log,
                               const StopFlag* stop) {
        // The flag is raised only after the line is posted, so waiting on it guarantees a delivery
        // is queued when the window goes.
        log("before close");
        *posted = true;
        gate->wait();
        // The window is gone: the record and the stop flag are still there to read, and the
        // lines go nowhere.
        *read_after = config.get_or("max_shorts", nullptr);
        for (int i = 0; i < 1000; ++i) log("after close");
        (void)stop->is_set();
        *finished = true;
        throw std::runtime_error("late failure");
    };
    entry(*app, "entry_url")->setText(kUrl);
    app->start_generation();
    // A delivery is queued on the window, not yet run, when the window goes.
    wait_until([&] { return posted->load(); });
    // Destroys the window while the worker is blocked at the gate and its first line is still
    // queued.
    app.reset();

    gate->open();
    wait_until([&] { return finished->load(); });
    QVERIFY(finished->load());
    QTest::qWait(50);  // anything posted after the window went has no effect
    // Runs whatever was posted. Touching the destroyed window here would crash the test.
    QCoreApplication::processEvents();
    // The record is still readable after the window is gone; its max_shorts value reads as 10.
    QVERIFY(*read_after == Json(10));
}

// The folder line and its button come with the closing line only, and go at the next start.
void RunTest::a_finished_run_shows_its_output_folder() {
    ScratchDir dir;
    auto app = make_app();
    app->show();
    QList<QUrl> opened;
    // Records addresses instead of opening them.
    app->open_url_fn = [&](const QUrl& url) { opened << url; };
    std::string last_line;
    app->run_pipeline_fn = [&](const std::string&, const Config&, const Logger& log,
                               const StopFlag*) {
        log("Step 1: Checking Local File...");
        if (!last_line.empty()) log(last_line);
    };
    QFrame* row = frame(*app, "frame_output");
    entry(*app, "entry_url")->setText(kUrl);
    // Three endings: no closing line, an error line, and the done text without its final period.
    // None of them shows the row, so only the exact closing line counts.
    for (const char* ending :
         {"", "[ERROR] File not found: x.mp4", "Done! Check the 'output' folder"}) {
        last_line = ending;
        app->start_generation();
        QTRY_COMPARE(buttons(*app), Buttons::Idle);
        QVERIFY2(!row->isVisible(), ending);
    }

    // The exact line, with its period.
    last_line = "Done! Check the 'output' folder.";
    app->start_generation();
    QTRY_COMPARE(buttons(*app), Buttons::Idle);
    QVERIFY(row->isVisible());
    const QString folder = QDir(dir.path()).absoluteFilePath("output");
    // The label shows the absolute, cleaned path of output under the scratch folder, written with
    // the platform's separators.
    QCOMPARE(label(*app, "lbl_output")->text(),
             "Output folder: " + QDir::toNativeSeparators(QDir::cleanPath(folder)));
    QTest::mouseClick(button(*app, "btn_open_output"), Qt::LeftButton);
    // The button opens the same folder as a local-file address.
    QCOMPARE(opened, QList<QUrl>{QUrl::fromLocalFile(QDir::cleanPath(folder))});

    // A new run hides it until it ends the same way.
    auto gate = std::make_shared<Gate>();
    app->run_pipeline_fn = [gate](const std::string&, const Config&, const Logger&,
                                  const StopFlag*) { gate->wait(); };
    app->start_generation();
    // The row is hidden by the start itself, before the worker runs.
    QVERIFY(!row->isVisible());
    gate->open();
    QTRY_COMPARE(buttons(*app), Buttons::Idle);
    // A run that ends without the done line leaves the row hidden.
    QVERIFY(!row->isVisible());
}

// A flood of reports reaches the bar folded, in order: it never goes back and ends at 100.
void RunTest::the_progress_bar_follows_the_run() {
    ScratchDir dir;
    auto app = make_app();
    app->show();
    // This form of the run function takes a progress callback. It sends 20001 reports with
    // fraction i/20000 and clip 1 + i/10001: i = 0..10000 gives clip 1 and i = 10001..20000 gives
    // clip 2 of 2, the last at fraction 1.0.
    app->run_pipeline_fn = [](const std::string&, const Config&, const Logger&, const StopFlag*,
                              const zazava::ProgressCallback& progress) {
        for (int i = 0; i <= 20000; ++i)
            progress(zazava::Progress{"Rendering", i / 20000.0, 1 + i / 10001, 2});
    };
    auto* bar = app->findChild<QProgressBar*>("progress_run");
    QVERIFY(bar);
    // The bar stays hidden until a run starts.
    QVERIFY(!bar->isVisible());
    QList<int> values;
    connect(bar, &QProgressBar::valueChanged, [&](int v) { values << v; });
    entry(*app, "entry_url")->setText(kUrl);
    app->start_generation();
    QTRY_COMPARE(buttons(*app), Buttons::Idle);
    QVERIFY(bar->isVisible());
    QVERIFY(!values.isEmpty());
    // Values never drop, not even at the switch from clip 1 to clip 2.
    for (int i = 1; i < values.size(); ++i) QVERIFY(values[i] >= values[i - 1]);
    QCOMPARE(bar->value(), bar->maximum());
    // The text comes from the last report: step name, 100%, and clip 2 of 2.
    QVERIFY2(bar->text().startsWith("Rendering 100% - Clip 2/2"), qPrintable(bar->text()));

    // The next run starts from nothing.
    app->run_pipeline_fn = [](const std::string&, const Config&, const Logger&, const StopFlag*) {};
    app->start_generation();
    // A start hides the bar and zeroes it before the new worker reports anything.
    QVERIFY(!bar->isVisible());
    QCOMPARE(bar->value(), 0);
    QTRY_COMPARE(buttons(*app), Buttons::Idle);
}

// The driver's picture reaches the window: shown between the output folder and the log pane,
// drawn at the view's size, and hidden again as soon as a new run starts.
void RunTest::the_picture_of_what_was_found_shows_above_the_log() {
    ScratchDir dir;
    auto app = make_app();
    app->show();
    // One segment from 10.0 to 25.0; no other stage's result matters here.
    zazava::Stages stages;
    stages.download_video = [](const std::string&, const Config&) {
        return std::pair<std::string, std::optional<std::string>>("downloads/v.mp4", std::nullopt);
    };
    stages.find_loud_segments = [](const std::string&, double, double, double, double,
                                   const zazava::ChatSegments&,
                                   const std::optional<zazava::SmartConfig>&) {
        return zazava::Segments{{10.0, 25.0, 3.0}};
    };
    stages.process_clip = [](const std::string&, double, double, const std::string&, const Json&) {
    };
    // The seven-parameter form also receives the review hook and the timeline sink. Only the sink
    // is passed on to the driver, with nullptr in the slot after the stages.
    app->run_pipeline_fn = [stages](const std::string& source, const Config& config,
                                    const Logger& log, const StopFlag* stop,
                                    const zazava::ProgressCallback& progress,
                                    const zazava::ReviewHook&,
                                    const zazava::TimelineSink& show_timeline) {
        zazava::run_pipeline(source, config, log, stop, stages, nullptr, progress, show_timeline);
    };
    QWidget* cell = app->findChild<QWidget*>("timeline_cell");
    auto* view = app->findChild<zazava::TimelineView*>("view_timeline");
    QVERIFY(cell && view);
    // The picture's cell stays hidden until a run yields a picture.
    QVERIFY(!cell->isVisible());

    entry(*app, "entry_url")->setText(kUrl);
    // Sizes are real only once the window is exposed.
    QVERIFY(QTest::qWaitForWindowExposed(app.get()));
    // A log pane made taller by hand, with room to lose.
    auto* splitter = app->findChild<QSplitter*>("splitter_main");
    QList<int> sizes = splitter->sizes();
    // Moves 300 px from the top pane to the log pane, so the log has height the picture could
    // take.
    splitter->setSizes({sizes[0] - 300, sizes[1] + 300});
    QWidget* form = app->findChild<QWidget*>("form_scroll");
    // The form's height before the picture appears; the room for the cell must come from it.
    const int form_height = form->height();
    app->start_generation();
    QTRY_COMPARE(buttons(*app), Buttons::Idle);
    QVERIFY(cell->isVisible());
    QVERIFY(view->has_timeline());
    // The room comes from the form, not from the log pane; a second run takes no more.
    QTRY_VERIFY(form_height - form->height() >= cell->height());
    // The log pane's height after the first picture; a second run must leave it unchanged.
    const int log_height = log_pane(*app)->height();
    app->start_generation();
    QTRY_COMPARE(buttons(*app), Buttons::Idle);
    QTRY_COMPARE(log_pane(*app)->height(), log_height);
    // The driver also writes the picture as highlights.png in the output folder.
    QVERIFY(QFile::exists(dir.path() + "/output/highlights.png"));
    // Maps a widget's top-left corner into window coordinates, so widgets in different panes can
    // be compared.
    auto top_of = [&](QWidget* w) { return w->mapTo(app.get(), QPoint(0, 0)).y(); };
    QVERIFY(top_of(view) >=
            top_of(frame(*app, "frame_output")) + frame(*app, "frame_output")->height());
    QVERIFY(top_of(view) + view->height() <= top_of(log_pane(*app)));

    // The one segment is kept: its colour is in the picture as the window shows it.
    const QImage shown = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // The grab is in device pixels: the view's size times its pixel ratio.
    QCOMPARE(shown.size(), view->size() * view->devicePixelRatioF());
    bool kept_colour = false;
    // Masks out alpha and looks for any pixel whose RGB equals the kept colour.
    for (int y = 0; y < shown.height() && !kept_colour; ++y)
        for (int x = 0; x < shown.width() && !kept_colour; ++x)
            kept_colour = (shown.pixel(x, y) & 0xffffff) == zazava::kTimelineColours.kept;
    QVERIFY(kept_colour);

    auto gate = std::make_shared<Gate>();
    app->run_pipeline_fn = [gate](const std::string&, const Config&, const Logger&,
                                  const StopFlag*) { gate->wait(); };
    app->start_generation();
    // A new start hides the cell and clears the view before the worker runs.
    QVERIFY(!cell->isVisible());
    QVERIFY(!view->has_timeline());
    gate->open();
    QTRY_COMPARE(buttons(*app), Buttons::Idle);
    // A run that produces no picture leaves the cell hidden.
    QVERIFY(!cell->isVisible());
}

// Creates the application object and runs the private slots as test functions, in the order they
// are declared.
QTEST_MAIN(RunTest)
#include "test_gui_run.moc"
