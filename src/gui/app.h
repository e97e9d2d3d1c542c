// The program's main window: source tabs, token entry, settings form, actions, log pane and
// footer. The window runs one pipeline run at a time on a detached worker thread.
#pragma once

#include <QMainWindow>
#include <QString>
#include <QUrl>
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/config.h"
#include "core/pipeline.h"

class QApplication;
class QCheckBox;
class QComboBox;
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

// Entries take any length: the toolkit's default limit would silently cut a long value read
// from config.json and the next save would write it back cut.
inline constexpr int kNoLengthLimit = 0x7fffffff;

// The run of the pipeline, the file dialog and the browser, replaceable by fakes in tests.
// The runner takes a progress callback last; a fake may leave it out.
using PipelineRunner =
    StageFunction<void(const std::string& input_source, const Config& config,
                       const Logger& logger_callback, const StopFlag* stop_event)>;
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
