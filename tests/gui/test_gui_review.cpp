// The review before rendering in the window: the panel lists what the driver found, the user's
// choice reaches the driver, STOP cancels, ranges typed backwards or past the end are refused,
// and a window that goes away never leaves its worker waiting.
#include <QDoubleSpinBox>
#include <QProcess>
#include <QScrollArea>
#include <QTest>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "gui_test_support.h"

using namespace gui_test;
using zazava::App;
using zazava::Config;
using zazava::Json;
using zazava::Logger;
using zazava::Segments;
using zazava::StopFlag;

namespace {

// What the fake stages saw, shared with the worker, which may outlive a window.
struct Seen {
    std::mutex mutex;
    std::vector<std::string> clips;
    std::atomic<bool> finished{false};

    std::vector<std::string> clip_names() {
        std::lock_guard lock(mutex);
        return clips;
    }
};

// The real driver over fake stages: three moments in a 500 s recording, only the best (the
// second) with a picture, and clips that are only recorded.
zazava::PipelineRunner review_runner(std::shared_ptr<Seen> seen) {
    zazava::Stages s;
    s.analyze_chat = [](const std::string&, const Json&) { return zazava::ChatSegments{}; };
    s.find_loud_segments = [](const std::string&, double, double, double, double,
                              const zazava::ChatSegments&,
                              const std::optional<zazava::SmartConfig>&) {
        return Segments{{10.0, 30.0, 2.0}, {100.0, 130.0, 9.0}, {200.0, 215.55, 5.0}};
    };
    s.extract_thumbnails = [](const std::string&, const std::vector<double>& times,
                              const std::function<bool()>&) {
        zazava::media::Thumbnails t;
        t.duration_s = 500.0;
        t.pictures.resize(times.size());
        t.pictures[0] = {16, 9, std::vector<std::uint8_t>(16 * 9 * 3, 200)};
        return t;
    };
    s.process_clip = [seen](const std::string&, double, double, const std::string& out_name,
                            const Json&) {
        std::lock_guard lock(seen->mutex);
        seen->clips.push_back(out_name);
    };
    return [s, seen](const std::string& source, const Config& config, const Logger& log,
                     const StopFlag* stop, const zazava::ProgressCallback& progress,
                     const zazava::ReviewHook& review) {
        zazava::Stages stages = s;
        stages.review = review;
        try {
            zazava::run_pipeline(source, config, log, stop, stages, nullptr, progress);
        } catch (...) {
            seen->finished = true;
            throw;
        }
        seen->finished = true;
    };
}

// A window with the review ticked, a local "video" and max_shorts 2, whose run is under way and
// waits for the review.
std::unique_ptr<App> window_in_review(std::shared_ptr<Seen> seen) {
    write_text("video.mp4", "a stand-in");
    auto app = make_app();
    app->run_pipeline_fn = review_runner(seen);
    checkbox(*app, "check_review")->setChecked(true);
    entry(*app, "entry_max_shorts")->setText("2");
    tabs(*app, "tab_source")->setCurrentIndex(1);
    entry(*app, "entry_file")->setText("video.mp4");
    QTest::mouseClick(button(*app, "btn_run"), Qt::LeftButton);
    return app;
}

bool review_open(const App& app) {
    return !frame(app, "frame_review")->isHidden();
}

QDoubleSpinBox* time_box(const App& app, const char* which, int row) {
    return widget<QDoubleSpinBox>(
        app, (std::string("review_") + which + "_" + std::to_string(row)).c_str());
}

QCheckBox* tick(const App& app, int row) {
    return checkbox(app, ("review_tick_" + std::to_string(row)).c_str());
}

}  // namespace

class ReviewTest : public QObject {
    Q_OBJECT
  private slots:
    void the_chosen_moments_reach_the_driver();
    void stop_cancels_the_review();
    void ranges_backwards_or_past_the_end_are_refused_data();
    void ranges_backwards_or_past_the_end_are_refused();
    void a_closed_window_leaves_no_worker_waiting();
    void a_real_run_stops_for_the_review();
};

void ReviewTest::the_chosen_moments_reach_the_driver() {
    ScratchDir dir;
    auto seen = std::make_shared<Seen>();
    auto app = window_in_review(seen);
    QTRY_VERIFY(review_open(*app));
    QVERIFY(button(*app, "btn_stop")->isEnabled());  // STOP stays usable

    // Best first, ticked as the driver would keep them, with their values.
    QCOMPARE(tick(*app, 1)->isChecked(), true);
    QCOMPARE(tick(*app, 2)->isChecked(), true);
    QCOMPARE(tick(*app, 3)->isChecked(), false);
    QCOMPARE(time_box(*app, "start", 1)->value(), 100.0);
    QCOMPARE(time_box(*app, "end", 2)->value(), 215.6);  // one decimal shown
    QCOMPARE(label(*app, "review_length_2")->text(), QString("15.6 s"));
    QCOMPARE(label(*app, "review_score_1")->text(), QString("9.00"));
    QVERIFY(!label(*app, "review_thumb_1")->pixmap().isNull());
    QVERIFY(label(*app, "review_thumb_2")->pixmap().isNull());  // the grey box
    QVERIFY(label(*app, "lbl_review")->text().contains("Recording: 8:20."));

    // Untick the best, tick the third with a new range, leave the second as found.
    tick(*app, 1)->setChecked(false);
    tick(*app, 3)->setChecked(true);
    time_box(*app, "start", 3)->setValue(5.5);
    time_box(*app, "end", 3)->setValue(40.0);
    QCOMPARE(label(*app, "review_length_3")->text(), QString("34.5 s"));
    QTest::mouseClick(button(*app, "btn_render_selected"), Qt::LeftButton);
    QVERIFY(!review_open(*app));

    QTRY_VERIFY(button(*app, "btn_run")->isEnabled());
    // The range left as shown keeps its exact end: 215.55, not the 215.6 shown.
    QCOMPARE(seen->clip_names(),
             (std::vector<std::string>{"output/short_1_5s_to_40s_score2.00.mp4",
                                       "output/short_2_200s_to_215s_score5.00.mp4"}));
    const QStringList lines = log_lines(*app);
    QVERIFY(lines.contains("Selected 2 of 3 highlights."));
    QCOMPARE(lines.back(), QString("Done! Check the 'output' folder."));
}

void ReviewTest::stop_cancels_the_review() {
    ScratchDir dir;
    auto seen = std::make_shared<Seen>();
    auto app = window_in_review(seen);
    QTRY_VERIFY(review_open(*app));
    QTest::mouseClick(button(*app, "btn_stop"), Qt::LeftButton);
    QVERIFY(!review_open(*app));
    QTRY_VERIFY(button(*app, "btn_run")->isEnabled());
    QVERIFY(seen->clip_names().empty());
    const QStringList lines = log_lines(*app);
    QCOMPARE(
        lines.mid(lines.size() - 3),
        (QStringList{"Waiting for the review of the highlights...",
                     "Stopping process... Please wait...", "Process Ended: Stopped by user."}));
}

void ReviewTest::ranges_backwards_or_past_the_end_are_refused_data() {
    QTest::addColumn<int>("row");
    QTest::addColumn<double>("start");
    QTest::addColumn<double>("end");
    QTest::addColumn<QString>("message");
    QTest::newRow("backwards")
        << 2 << 220.0 << 210.0
        << "Moment 2: the end (210.0 s) must come after the start (220.0 s).";
    QTest::newRow("empty") << 1 << 120.0 << 120.0
                           << "Moment 1: the end (120.0 s) must come after the start (120.0 s).";
    QTest::newRow("past the end")
        << 1 << 480.0 << 520.5
        << "Moment 1 ends at 520.5 s, past the end of the recording (500.0 s).";
    QTest::newRow("starts past the end")
        << 2 << 600.0 << 610.0
        << "Moment 2 ends at 610.0 s, past the end of the recording (500.0 s).";
}

void ReviewTest::ranges_backwards_or_past_the_end_are_refused() {
    QFETCH(int, row);
    QFETCH(double, start);
    QFETCH(double, end);
    QFETCH(QString, message);
    ScratchDir dir;
    auto seen = std::make_shared<Seen>();
    auto app = window_in_review(seen);
    QTRY_VERIFY(review_open(*app));
    QPushButton* render = button(*app, "btn_render_selected");
    QLabel* refusal = label(*app, "lbl_review_error");
    QVERIFY(render->isEnabled());
    QVERIFY(refusal->isHidden());

    time_box(*app, "end", row)->setValue(end);
    time_box(*app, "start", row)->setValue(start);
    QCOMPARE(refusal->text(), message);
    QVERIFY(!refusal->isHidden());
    QVERIFY(!render->isEnabled());
    QCOMPARE(render->toolTip(), message);
    app->render_selected();  // even pressed some other way, it does not go
    QVERIFY(review_open(*app));

    // An unticked moment is not rendered, so its range does not matter.
    tick(*app, row)->setChecked(false);
    QVERIFY(render->isEnabled());
    QVERIFY(refusal->isHidden());
    QTest::mouseClick(render, Qt::LeftButton);
    QTRY_VERIFY(button(*app, "btn_run")->isEnabled());
    QCOMPARE(seen->clip_names().size(), 1u);
}

void ReviewTest::a_closed_window_leaves_no_worker_waiting() {
    ScratchDir dir;
    auto seen = std::make_shared<Seen>();
    auto app = window_in_review(seen);
    QTRY_VERIFY(review_open(*app));
    app.reset();
    for (int i = 0; i < 3000 && !seen->finished; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    QVERIFY(seen->finished);
    QVERIFY(seen->clip_names().empty());
}

// The window's own runner over the real stages, on a small generated recording with one loud
// moment: the run stops for the review, with a real picture.
void ReviewTest::a_real_run_stops_for_the_review() {
    ScratchDir dir;
    QVERIFY(make_media({"-f",
                        "lavfi",
                        "-i",
                        "testsrc2=s=160x90:r=5:d=70",
                        "-f",
                        "lavfi",
                        "-i",
                        "anoisesrc=color=pink:amplitude=0.03:d=70:r=16000",
                        "-f",
                        "lavfi",
                        "-i",
                        "aevalsrc='0.5*sin(2*PI*600*t)*between(t,40,43)':s=16000:d=70",
                        "-filter_complex",
                        "[1:a][2:a]amix=inputs=2:normalize=0[a]",
                        "-map",
                        "0:v",
                        "-map",
                        "[a]",
                        "-c:v",
                        "libx264",
                        "-preset",
                        "ultrafast",
                        "-c:a",
                        "aac",
                        "recording.mp4"},
                       60000));

    auto app = make_app();
    checkbox(*app, "check_review")->setChecked(true);
    tabs(*app, "tab_source")->setCurrentIndex(1);
    entry(*app, "entry_file")->setText("recording.mp4");
    QTest::mouseClick(button(*app, "btn_run"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(review_open(*app), 60000);
    QVERIFY(label(*app, "lbl_review")->text().contains("Recording: 1:10."));
    QVERIFY(!label(*app, "review_thumb_1")->pixmap().isNull());
    QVERIFY(time_box(*app, "start", 1)->value() < 40.0);
    QVERIFY(time_box(*app, "end", 1)->value() > 43.0);

    tick(*app, 1)->setChecked(false);
    QTest::mouseClick(button(*app, "btn_render_selected"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(button(*app, "btn_run")->isEnabled(), 30000);
    QCOMPARE(
        log_lines(*app).mid(log_lines(*app).size() - 3),
        (QStringList{"Selected 0 of 1 highlights.", "No highlight selected; nothing to render.",
                     "Done! Check the 'output' folder."}));
}

QTEST_MAIN(ReviewTest)
#include "test_gui_review.moc"
