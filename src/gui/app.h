// The program's main window: source tabs, token entry, settings form, actions, log pane and
// footer. The window runs one pipeline run at a time on a detached worker thread.
#pragma once

#include <QMainWindow>
#include <QString>
#include <QUrl>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/config.h"
#include "core/pipeline.h"

class QApplication;
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QFrame;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QSplitter;
class QTabWidget;

namespace zazava {

class PostBox;
class ReviewExchange;
class TimelineView;

// Entries take any length: the toolkit's default limit would silently cut a long value read
// from config.json and the next save would write it back cut.
inline constexpr int kNoLengthLimit = 0x7fffffff;

// The run of the pipeline, replaceable by a fake in tests. Besides the driver's own four
// arguments it takes a progress callback, the window's review hook and where to hand the
// picture of what was found, last; a fake may leave out the trailing ones from the end.
class PipelineRunner {
  public:
    using Full = std::function<void(const std::string& input_source, const Config& config,
                                    const Logger& logger_callback, const StopFlag* stop_event,
                                    const ProgressCallback& progress, const ReviewHook& review,
                                    const TimelineSink& show_timeline)>;

    PipelineRunner() = default;
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, PipelineRunner>>>
    PipelineRunner(F f) {  // NOLINT: converting, like std::function
        using S = const std::string&;
        using C = const Config&;
        using L = const Logger&;
        using T = const StopFlag*;
        using P = const ProgressCallback&;
        using R = const ReviewHook&;
        using V = const TimelineSink&;
        if constexpr (std::is_invocable_v<F&, S, C, L, T, P, R, V>) {
            fn_ = std::move(f);
        } else if constexpr (std::is_invocable_v<F&, S, C, L, T, P, R>) {
            fn_ = [g = std::move(f)](S s, C c, L l, T t, P p, R r, V) mutable {
                g(s, c, l, t, p, r);
            };
        } else if constexpr (std::is_invocable_v<F&, S, C, L, T, P>) {
            fn_ = [g = std::move(f)](S s, C c, L l, T t, P p, R, V) mutable { g(s, c, l, t, p); };
        } else {
            static_assert(std::is_invocable_v<F&, S, C, L, T>, "not a pipeline runner");
            fn_ = [g = std::move(f)](S s, C c, L l, T t, P, R, V) mutable { g(s, c, l, t); };
        }
    }

    void operator()(const std::string& input_source, const Config& config,
                    const Logger& logger_callback, const StopFlag* stop_event,
                    const ProgressCallback& progress = {}, const ReviewHook& review = {},
                    const TimelineSink& show_timeline = {}) const {
        fn_(input_source, config, logger_callback, stop_event, progress, review, show_timeline);
    }
    explicit operator bool() const { return static_cast<bool>(fn_); }

  private:
    Full fn_;
};

using FileDialog =
    std::function<QString(QWidget* parent, const QString& caption, const QString& filter)>;
using UrlOpener = std::function<void(const QUrl& url)>;
// Asks whether to stop the run in progress and quit; true for yes.
using QuitConfirm = std::function<bool(QWidget* parent)>;

// The worker thread of one run, as the UI thread sees it.
struct RunHandle {
    std::atomic<bool> running{true};
};

// Everything a worker uses. The worker owns a share of it, so closing the window mid-run
// frees nothing that the worker still reads.
struct RunJob {
    std::shared_ptr<Config> config;
    std::shared_ptr<StopFlag> stop_event;
    std::shared_ptr<PostBox> post_box;
    std::shared_ptr<RunHandle> handle;
    PipelineRunner run_pipeline;
};

class App : public QMainWindow {
    Q_OBJECT
  public:
    App();
    ~App() override;

    // The window's loader: the settings file, or the fallback set; never fails.
    Config load_config() const;

    void create_widgets();
    void log(const QString& message);
    void browse_file();
    void show_token_help();
    void report_bug();

    // The folder of the clips, as an absolute path; shown with its button after a finished run.
    QString output_folder() const;
    void show_output_folder();
    void open_output_folder();

    // UI thread: one progress report of the run, on the bar (stage, percent, time left).
    void show_progress(const Progress& report);
    // UI thread: the picture of what the run found, above the log pane.
    void show_timeline(std::shared_ptr<const Timeline> timeline);
    // Shows or hides the picture's cell. The room it takes or gives back is the form's, above
    // the splitter's handle, so the log pane keeps its size.
    void set_timeline_shown(bool shown);

    // Review before rendering, UI thread: the panel of the found moments for the worker that
    // waits on `exchange`; Render selected answers it, STOP cancels it.
    void show_review(const std::shared_ptr<ReviewExchange>& exchange);
    void render_selected();
    // Why the ticked moments cannot be rendered as typed, or empty when they can.
    QString review_problem() const;
    bool review_shown() const;

    // Settings form.
    QLineEdit* create_entry(QWidget* parent);
    void add_help(QWidget* parent, int row, int col, const QString& title, const QString& text);
    void save_config();

    // Run control.
    void start_generation();
    void stop_generation();
    static void run_logic(const std::shared_ptr<RunJob>& job, const std::string& source);
    void reset_buttons();
    void log_thread_safe(const std::string& message);  // any thread

    std::string config_file = kConfigFile;
    std::shared_ptr<Config> config;             // shared with the running worker
    std::shared_ptr<StopFlag> stop_event;       // shared with the running worker
    std::shared_ptr<RunHandle> running_thread;  // none before the first run

    PipelineRunner run_pipeline_fn;
    FileDialog file_dialog_fn;
    UrlOpener open_url_fn;
    QuitConfirm confirm_quit_fn;

    // True while a worker runs.
    bool run_in_progress() const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Closing during a run asks once; on yes the worker's stage is interrupted at once (as
    // Ctrl+C does on the command line) and the window closes.
    void closeEvent(QCloseEvent* event) override;

  private:
    void create_settings_form();
    void deliver_posted();  // UI thread: runs what the workers posted, in order
    void create_review_panel(QWidget* parent);
    void update_review();  // lengths, the refusal line and the button after an edit
    // Hides the panel; with `cancel`, the waiting worker is told that the run stops.
    void close_review(bool cancel);
    friend class PostBox;

    std::shared_ptr<PostBox> post_box_;
    bool quit_confirmed_ = false;

    // The widgets, by the names the form gives them; each carries its name as its object name,
    // by which the tests find it.
    QLabel* label_title = nullptr;
    QFrame* frame_footer = nullptr;
    QPushButton* btn_bug = nullptr;
    QLabel* link_label = nullptr;
    QFrame* frame_main = nullptr;
    QTabWidget* tab_source = nullptr;
    QLineEdit* entry_url = nullptr;
    QFrame* frame_auth_row = nullptr;
    QLabel* label_token = nullptr;
    QPushButton* btn_help_token = nullptr;
    QLineEdit* entry_token = nullptr;
    QFrame* frame_file = nullptr;
    QLineEdit* entry_file = nullptr;
    QPushButton* btn_browse = nullptr;
    QLabel* lbl_settings = nullptr;
    QFrame* frame_settings = nullptr;
    QLabel* lbl_thresh = nullptr;
    QLineEdit* entry_threshold = nullptr;
    QLabel* lbl_mindur = nullptr;
    QLineEdit* entry_min_dur = nullptr;
    QLabel* lbl_maxdur = nullptr;
    QLineEdit* entry_max_dur = nullptr;
    QCheckBox* check_smart = nullptr;
    QLabel* lbl_pre = nullptr;
    QLineEdit* entry_pre = nullptr;
    QLabel* lbl_post = nullptr;
    QLineEdit* entry_post = nullptr;
    QLabel* lbl_mult = nullptr;
    QLineEdit* entry_mult = nullptr;
    QLabel* lbl_facecam = nullptr;
    QComboBox* combo_facecam = nullptr;
    QLabel* lbl_min_shorts = nullptr;
    QLineEdit* entry_min_shorts = nullptr;
    QLabel* lbl_max_shorts = nullptr;
    QLineEdit* entry_max_shorts = nullptr;
    QCheckBox* check_chat = nullptr;
    QCheckBox* check_highlights_only = nullptr;
    QCheckBox* check_review = nullptr;
    QFrame* frame_actions = nullptr;
    QPushButton* btn_save = nullptr;
    QPushButton* btn_stop = nullptr;
    QPushButton* btn_run = nullptr;
    QPlainTextEdit* textbox_log = nullptr;
    QSplitter* splitter_main = nullptr;  // the form above, the run's panel and log below
    QScrollArea* form_scroll = nullptr;
    QWidget* progress_cell = nullptr;
    QProgressBar* progress_run = nullptr;
    ProgressClock progress_clock_;
    QFrame* frame_output = nullptr;
    QLabel* lbl_output = nullptr;
    QPushButton* btn_open_output = nullptr;

    // The review before rendering: one row a moment found, best score first.
    struct ReviewRow {
        Segment segment;  // as found; a start or end left as shown keeps its exact value
        QCheckBox* tick = nullptr;
        QDoubleSpinBox* start = nullptr;
        QDoubleSpinBox* end = nullptr;
        double shown_start = 0.0;  // what the boxes showed at first
        double shown_end = 0.0;
        QLabel* length = nullptr;
        // The segment as the boxes now give it.
        Segment chosen() const;
    };
    QFrame* frame_review = nullptr;
    QLabel* lbl_review = nullptr;
    QScrollArea* scroll_review = nullptr;
    QWidget* review_list = nullptr;
    QLabel* lbl_review_error = nullptr;
    QPushButton* btn_render_selected = nullptr;
    std::vector<ReviewRow> review_rows_;
    std::optional<double> review_duration_s_;
    std::shared_ptr<ReviewExchange> review_exchange_;
    QWidget* timeline_cell = nullptr;
    TimelineView* view_timeline = nullptr;
    int timeline_room_ = 0;  // what the shown picture took from the form, in pixels
};

// Shows the window (taken over, created with new) and runs the event loop until it is closed.
// A run still going then has been interrupted (closeEvent): the worker gets about two seconds
// to unwind, which ends the downloader and removes the temporary files, and the program ends
// then at the latest, without waiting for a worker stuck in a stage. SIGTERM, SIGHUP and
// SIGINT end the event loop the same way, without asking.
int exec_until_closed(QApplication& app, App* window);

// The help texts of the form's markers, by title (tests read them too).
QString help_text(const QString& title);

}  // namespace zazava
