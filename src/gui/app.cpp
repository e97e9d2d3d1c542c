/*
 * Builds the program's main window with Qt and wires its buttons. The constructor loads the config
 * and creates the shared stop flag and post box. It also stores the pipeline runner, file dialog,
 * URL opener and quit confirmation as callables, and every action goes through those members.
 * create_widgets builds the layout: a title, then a card split into a scrolling form above and the
 * run panel below, then a footer. The progress bar, output row and timeline start hidden and
 * appear as a run reports to show_progress, show_output_folder and show_timeline. The destructor
 * detaches the post box and cancels any pending review, so work that outlives the window finds no
 * receiver.
 */
#include "gui/app.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QTabWidget>
#include <QTextCursor>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <cmath>

#include "gui/addresses.h"
#include "gui/post_box.h"
#include "gui/theme.h"
#include "gui/timeline_view.h"

namespace zazava {

namespace {

// Adds `widget` to `layout` with free space around it, as the layout's margins.
void add_with_margins(QBoxLayout* layout, QWidget* widget, int left, int top, int right, int bottom,
                      int stretch = 0, Qt::Alignment align = {}) {
    // Each widget gets a one-item layout of its own, so its margins apply to it alone.
    // add_with_margins(outer, w, 0, 15, 0, 15) leaves 15 px above and below w and nothing at the
    // sides.
    auto* cell = new QVBoxLayout;
    cell->setContentsMargins(left, top, right, bottom);
    cell->setSpacing(0);
    cell->addWidget(widget, 0, align);
    layout->addLayout(cell, stretch);
}

QString qs(const char* text) {
    return QString::fromUtf8(text);
}

// The form's scroll area asks for the whole form, so the window opens with all of it in view;
// it can still be made smaller than that, and then the form scrolls.
class FormScroll : public QScrollArea {
  public:
    using QScrollArea::QScrollArea;
    // Until setWidget has run, the base hint is used. After that, the frame is added once per
    // side. With a frame width of 1 and a form hint of 700x900, the result is 702x902.
    QSize sizeHint() const override {
        if (!widget()) return QScrollArea::sizeHint();
        const int frame = 2 * frameWidth();
        return widget()->sizeHint() + QSize(frame, frame);
    }
};

}  // namespace

App::App() {
    setObjectName(QStringLiteral("App"));
    setWindowTitle(QStringLiteral("Orvela - Zazava Rodiri Vivozizad"));
    resize(750, 1000);

    // Must be set before load_config, which reads config_file.
    config_file = kConfigFile;
    config = std::make_shared<Config>(load_config());
    stop_event = std::make_shared<StopFlag>();
    running_thread = nullptr;
    post_box_ = std::make_shared<PostBox>(this);

    // The stock stages with the window's review hook put in their place. The logger, stop flag,
    // progress and timeline callbacks go to run_pipeline as they are.
    run_pipeline_fn = [](const std::string& input_source, const Config& cfg,
                         const Logger& logger_callback, const StopFlag* stop,
                         const ProgressCallback& progress, const ReviewHook& review,
                         const TimelineSink& show_timeline) {
        Stages stages = default_stages();
        stages.review = review;
        run_pipeline(input_source, cfg, logger_callback, stop, stages, nullptr, progress,
                     show_timeline);
    };
    file_dialog_fn = [](QWidget* parent, const QString& caption, const QString& filter) {
        return QFileDialog::getOpenFileName(parent, caption, QString(), filter);
    };
    open_url_fn = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    // The dialog's default button is No, so pressing Enter keeps the run going.
    confirm_quit_fn = [](QWidget* parent) {
        return QMessageBox::question(parent, QStringLiteral("Quit"),
                                     QStringLiteral("A run is in progress. Stop it and quit?"),
                                     QMessageBox::Yes | QMessageBox::No,
                                     QMessageBox::No) == QMessageBox::Yes;
    };

    // Comes last, because the token entry is filled from the config loaded above.
    create_widgets();
}

App::~App() {
    // From here on, what a worker still posts goes nowhere, and a review waits no more.
    post_box_->detach();
    if (review_exchange_) review_exchange_->cancel();
}

Config App::load_config() const {
    return load_config_or_fallback(config_file);
}

// The parent and layout calls hand each widget to Qt's ownership tree, rooted at central.
void App::create_widgets() {
    auto* central = new QWidget(this);
    setCentralWidget(central);
    auto* outer = new QVBoxLayout(central);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // Title.
    label_title = new QLabel(QStringLiteral("Zazava Rodiri Vivozizad"), central);
    label_title->setObjectName(QStringLiteral("label_title"));
    label_title->setFont(ui_font(24, true));
    label_title->setAlignment(Qt::AlignCenter);
    add_with_margins(outer, label_title, 0, 15, 0, 15);

    // Main card, between the title and the footer.
    frame_main = new QFrame(central);
    frame_main->setObjectName(QStringLiteral("frame_main"));
    add_with_margins(outer, frame_main, 20, 10, 20, 10, 1);
    auto* card_layout = new QVBoxLayout(frame_main);
    card_layout->setContentsMargins(1, 1, 1, 1);
    card_layout->setSpacing(0);

    // The form above; the actions, the run's progress, results and log below. The handle lets
    // the log take more room, the form then scrolling.
    splitter_main = new QSplitter(Qt::Vertical, frame_main);
    splitter_main->setObjectName(QStringLiteral("splitter_main"));
    // Neither pane can be dragged down to nothing. The form keeps at least its scroll area's
    // minimum, and the log keeps its 90 px.
    splitter_main->setChildrenCollapsible(false);
    card_layout->addWidget(splitter_main);
    form_scroll = new FormScroll(splitter_main);
    form_scroll->setObjectName(QStringLiteral("form_scroll"));
    // The form follows the viewport's width and scrolls only vertically, so long rows wrap or
    // shrink instead of scrolling sideways.
    form_scroll->setWidgetResizable(true);
    form_scroll->setFrameShape(QFrame::NoFrame);
    form_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* form_panel = new QWidget;
    form_panel->setObjectName(QStringLiteral("form_panel"));
    auto* card = new QVBoxLayout(form_panel);
    card->setContentsMargins(0, 0, 0, 0);
    card->setSpacing(0);

    // Source tabs.
    tab_source = new QTabWidget(frame_main);
    tab_source->setObjectName(QStringLiteral("tab_source"));
    tab_source->setFixedHeight(200);
    add_with_margins(card, tab_source, 10, 10, 10, 10);

    auto* tab_twitch = new QWidget;
    tab_twitch->setObjectName(QStringLiteral("tab_twitch"));
    auto* twitch_layout = new QVBoxLayout(tab_twitch);
    twitch_layout->setContentsMargins(0, 0, 0, 0);
    twitch_layout->setSpacing(0);

    entry_url = create_entry(tab_twitch);
    entry_url->setObjectName(QStringLiteral("entry_url"));
    entry_url->setPlaceholderText(QString::fromUtf8(kTwitchSite) + QStringLiteral("/videos/..."));
    add_with_margins(twitch_layout, entry_url, 10, 20, 10, 10);

    frame_auth_row = new QFrame(tab_twitch);
    frame_auth_row->setObjectName(QStringLiteral("frame_auth_row"));
    auto* auth_layout = new QHBoxLayout(frame_auth_row);
    auth_layout->setContentsMargins(0, 0, 0, 0);
    auth_layout->setSpacing(0);
    label_token =
        new QLabel(QStringLiteral("Twitch Auth Token (Subscribers Only):"), frame_auth_row);
    label_token->setObjectName(QStringLiteral("label_token"));
    auth_layout->addWidget(label_token);
    btn_help_token = new QPushButton(qs("\u2753"), frame_auth_row);
    btn_help_token->setObjectName(QStringLiteral("btn_help_token"));
    btn_help_token->setFixedWidth(30);
    auth_layout->addSpacing(10);
    auth_layout->addWidget(btn_help_token);
    auth_layout->addSpacing(10);
    auth_layout->addStretch(1);
    add_with_margins(twitch_layout, frame_auth_row, 10, 5, 10, 5);

    entry_token = create_entry(tab_twitch);
    entry_token->setObjectName(QStringLiteral("entry_token"));
    entry_token->setPlaceholderText(QStringLiteral("auth-token cookie value"));
    entry_token->setEchoMode(QLineEdit::Password);
    // A missing twitch_auth_token key falls back to an empty string, which leaves the field empty.
    entry_token->setText(QString::fromStdString(
        display_text(config->get_or("twitch_auth_token", Json(std::string())))));
    add_with_margins(twitch_layout, entry_token, 10, 0, 10, 20);
    twitch_layout->addStretch(1);

    auto* tab_file = new QWidget;
    tab_file->setObjectName(QStringLiteral("tab_file"));
    auto* file_tab_layout = new QVBoxLayout(tab_file);
    file_tab_layout->setContentsMargins(0, 0, 0, 0);
    frame_file = new QFrame(tab_file);
    frame_file->setObjectName(QStringLiteral("frame_file"));
    auto* file_layout = new QHBoxLayout(frame_file);
    file_layout->setContentsMargins(0, 0, 0, 0);
    file_layout->setSpacing(0);
    entry_file = create_entry(frame_file);
    entry_file->setObjectName(QStringLiteral("entry_file"));
    entry_file->setPlaceholderText(QStringLiteral("Select a video file..."));
    file_layout->addWidget(entry_file, 1);
    file_layout->addSpacing(10);
    btn_browse = new QPushButton(QStringLiteral("Browse"), frame_file);
    btn_browse->setObjectName(QStringLiteral("btn_browse"));
    btn_browse->setFixedWidth(80);
    file_layout->addWidget(btn_browse);
    add_with_margins(file_tab_layout, frame_file, 10, 20, 10, 20);
    file_tab_layout->addStretch(1);

    tab_source->addTab(tab_twitch, QStringLiteral("Twitch URL"));
    tab_source->addTab(tab_file, QStringLiteral("Local File"));
    tab_source->setCurrentIndex(0);

    // Settings heading and form.
    lbl_settings = new QLabel(QStringLiteral("Configuration"), frame_main);
    lbl_settings->setObjectName(QStringLiteral("lbl_settings"));
    lbl_settings->setFont(ui_font(16, true));
    add_with_margins(card, lbl_settings, 10, 10, 10, 5, 0, Qt::AlignLeft);

    frame_settings = new QFrame(frame_main);
    frame_settings->setObjectName(QStringLiteral("frame_settings"));
    add_with_margins(card, frame_settings, 10, 5, 10, 5);
    create_settings_form();

    // When the viewport is taller than the form, the stretch takes up the spare room, so the
    // sections stay at the top.
    card->addStretch(1);
    // Set after the panel is filled, so FormScroll's sizeHint measures the whole form.
    form_scroll->setWidget(form_panel);

    auto* run_panel = new QWidget(splitter_main);
    run_panel->setObjectName(QStringLiteral("panel_run"));
    auto* run_layout = new QVBoxLayout(run_panel);
    run_layout->setContentsMargins(0, 0, 0, 0);
    run_layout->setSpacing(0);

    // Actions: Save Config, STOP, GENERATE SHORTS, each centred in a third of the row. They head
    // the run panel, so they stay in view however far the form is scrolled.
    frame_actions = new QFrame(run_panel);
    frame_actions->setObjectName(QStringLiteral("frame_actions"));
    auto* actions = new QHBoxLayout(frame_actions);
    actions->setContentsMargins(0, 0, 0, 0);
    actions->setSpacing(0);
    btn_save = new QPushButton(QStringLiteral("Save Config"), frame_actions);
    btn_save->setObjectName(QStringLiteral("btn_save"));
    btn_stop = new QPushButton(QStringLiteral("STOP"), frame_actions);
    btn_stop->setObjectName(QStringLiteral("btn_stop"));
    btn_stop->setFixedHeight(40);
    btn_stop->setEnabled(false);
    btn_run = new QPushButton(QStringLiteral("GENERATE SHORTS"), frame_actions);
    btn_run->setObjectName(QStringLiteral("btn_run"));
    btn_run->setFixedHeight(40);
    // Each button sits centred in a cell with stretch 1. Three equal stretches give each button a
    // third of the row at any width.
    for (QPushButton* b : {btn_save, btn_stop, btn_run}) {
        b->setMinimumWidth(140);
        auto* cell = new QHBoxLayout;
        cell->setContentsMargins(10, 0, 10, 0);
        cell->addWidget(b, 0, Qt::AlignCenter);
        actions->addLayout(cell, 1);
    }
    add_with_margins(run_layout, frame_actions, 0, 10, 0, 10);

    // The run's progress: the stage, its percent and the time left; shown from a run's first
    // report on. A hidden bar in a layout cell would still keep the cell's margins, so the bar
    // is shown and hidden with a cell of its own.
    progress_cell = new QWidget(run_panel);
    progress_cell->setObjectName(QStringLiteral("progress_cell"));
    auto* progress_layout = new QVBoxLayout(progress_cell);
    progress_layout->setContentsMargins(10, 5, 10, 5);
    progress_run = new QProgressBar(progress_cell);
    progress_run->setObjectName(QStringLiteral("progress_run"));
    // A range of 1000 gives tenths of a percent: a fraction of 0.4567 becomes 457.
    progress_run->setRange(0, 1000);
    progress_run->setTextVisible(true);
    progress_run->setAlignment(Qt::AlignCenter);
    progress_layout->addWidget(progress_run);
    progress_cell->hide();
    run_layout->addWidget(progress_cell);

    // The review before rendering, while a run waits for it.
    create_review_panel(run_panel);
    // A stretch of 3 against the log's 1 gives the review three quarters of the spare height while
    // it is shown.
    run_layout->addWidget(frame_review, 3);

    // Where the last run put its clips: shown once a run has ended with its closing line.
    frame_output = new QFrame(run_panel);
    frame_output->setObjectName(QStringLiteral("frame_output"));
    // The margins belong to the frame, so that the hidden row takes no room at all.
    auto* output_row = new QHBoxLayout(frame_output);
    output_row->setContentsMargins(10, 5, 10, 5);
    output_row->setSpacing(10);
    lbl_output = new QLabel(frame_output);
    lbl_output->setObjectName(QStringLiteral("lbl_output"));
    lbl_output->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lbl_output->setMinimumWidth(1);  // a long path is cut, it does not widen the window
    output_row->addWidget(lbl_output, 1);
    btn_open_output = new QPushButton(QStringLiteral("Open output folder"), frame_output);
    btn_open_output->setObjectName(QStringLiteral("btn_open_output"));
    output_row->addWidget(btn_open_output);
    frame_output->hide();
    run_layout->addWidget(frame_output);

    // The picture of what the last run found; like the bar, shown and hidden with its cell.
    timeline_cell = new QWidget(run_panel);
    timeline_cell->setObjectName(QStringLiteral("timeline_cell"));
    auto* timeline_layout = new QVBoxLayout(timeline_cell);
    timeline_layout->setContentsMargins(10, 5, 10, 0);
    view_timeline = new TimelineView(timeline_cell);
    timeline_layout->addWidget(view_timeline);
    timeline_cell->hide();
    run_layout->addWidget(timeline_cell);

    // Log pane.
    textbox_log = new QPlainTextEdit(run_panel);
    textbox_log->setObjectName(QStringLiteral("textbox_log"));
    textbox_log->setReadOnly(true);
    textbox_log->setMinimumHeight(90);
    add_with_margins(run_layout, textbox_log, 10, 10, 10, 10, 1);

    // When the window grows or shrinks, the form pane keeps its height and the run panel takes the
    // difference.
    splitter_main->setStretchFactor(0, 0);
    splitter_main->setStretchFactor(1, 1);

    // Footer, docked at the bottom.
    frame_footer = new QFrame(central);
    frame_footer->setObjectName(QStringLiteral("frame_footer"));
    frame_footer->setFixedHeight(40);
    auto* footer = new QHBoxLayout(frame_footer);
    footer->setContentsMargins(20, 0, 20, 0);
    footer->setSpacing(0);
    link_label = new QLabel(QString::fromUtf8(kSiteDomain), frame_footer);
    link_label->setObjectName(QStringLiteral("link_label"));
    link_label->setCursor(Qt::PointingHandCursor);
    // Clicks on the link are handled in eventFilter below.
    link_label->installEventFilter(this);
    footer->addWidget(link_label);
    footer->addStretch(1);
    btn_bug = new QPushButton(QStringLiteral("Signaler un bug"), frame_footer);
    btn_bug->setObjectName(QStringLiteral("btn_bug"));
    btn_bug->setFixedWidth(100);
    footer->addWidget(btn_bug);
    add_with_margins(outer, frame_footer, 0, 5, 0, 5);

    connect(btn_help_token, &QPushButton::clicked, this, &App::show_token_help);
    connect(btn_browse, &QPushButton::clicked, this, &App::browse_file);
    connect(btn_save, &QPushButton::clicked, this, &App::save_config);
    connect(btn_stop, &QPushButton::clicked, this, &App::stop_generation);
    connect(btn_run, &QPushButton::clicked, this, &App::start_generation);
    connect(btn_bug, &QPushButton::clicked, this, &App::report_bug);
    connect(btn_open_output, &QPushButton::clicked, this, &App::open_output_folder);

    // Keyboard order: the form from top to bottom, then the actions, the log and the footer.
    const QList<QWidget*> order = {tab_source,
                                   entry_url,
                                   btn_help_token,
                                   entry_token,
                                   entry_file,
                                   btn_browse,
                                   entry_threshold,
                                   entry_min_dur,
                                   entry_max_dur,
                                   check_smart,
                                   entry_pre,
                                   entry_post,
                                   entry_mult,
                                   combo_facecam,
                                   entry_min_shorts,
                                   entry_max_shorts,
                                   check_chat,
                                   check_highlights_only,
                                   check_review,
                                   btn_save,
                                   btn_stop,
                                   btn_run,
                                   btn_render_selected,
                                   btn_open_output,
                                   textbox_log,
                                   btn_bug};
    // Links each widget to the next, so Tab walks the list in order, from the source tabs to the
    // bug button.
    for (int i = 1; i < order.size(); ++i) setTabOrder(order[i - 1], order[i]);
}

// Appends at the document's end, whatever the user has selected, and then scrolls to the last
// line. Read-only is switched off only for the time of the insert.
void App::log(const QString& message) {
    textbox_log->setReadOnly(false);
    QTextCursor cursor(textbox_log->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(message + QLatin1Char('\n'));
    textbox_log->moveCursor(QTextCursor::End);
    textbox_log->ensureCursorVisible();
    textbox_log->verticalScrollBar()->setValue(textbox_log->verticalScrollBar()->maximum());
    textbox_log->setReadOnly(true);
}

void App::browse_file() {
    const QString path = file_dialog_fn(
        this, QString(),
        QStringLiteral("Video Files (*.mp4 *.mkv *.mov *.avi *.ts *.flv *.webm);;All files (*)"));
    // A cancelled dialog returns an empty path, which leaves the current entry alone.
    if (!path.isEmpty()) entry_file->setText(path);
}

// Resolved against the working directory at each call, with . and .. removed. With a working
// directory of /w and a folder value of ./out, the result is /w/out.
QString App::output_folder() const {
    return QDir::cleanPath(QDir::current().absoluteFilePath(QString::fromUtf8(kOutputFolder)));
}

void App::show_output_folder() {
    lbl_output->setText(QStringLiteral("Output folder: ") +
                        QDir::toNativeSeparators(output_folder()));
    // The label can be cut to any width, so the tooltip keeps the full path readable.
    lbl_output->setToolTip(QDir::toNativeSeparators(output_folder()));
    frame_output->show();
}

void App::open_output_folder() {
    open_url_fn(QUrl::fromLocalFile(output_folder()));
}

void App::show_progress(const Progress& report) {
    // The clock starts at the first report after the program starts and is shared by every later
    // run. progress_clock_ works only with times measured from that point.
    static const auto started = std::chrono::steady_clock::now();
    const double now_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double left = progress_clock_.seconds_left(report, now_s);
    // The fraction is scaled to the bar's 0..1000 range: 0.25 becomes 250.
    progress_run->setValue(static_cast<int>(std::lround(report.fraction * 1000)));
    progress_run->setFormat(QString::fromStdString(progress_text(report, left)));
    progress_cell->show();
}

void App::show_timeline(std::shared_ptr<const Timeline> timeline) {
    view_timeline->set_timeline(std::move(timeline));
    set_timeline_shown(true);
}

// Showing the cell takes its height from the form pane, so the run panel's other parts keep their
// room. Hiding it gives that height back. Example: with sizes 600/300, a cell hint of 200 and a
// form minimum of 150, the move is clamp(200, 0, 450) = 200, giving 400/500. Hiding later moves
// the 200 back, giving 600/300.
void App::set_timeline_shown(bool shown) {
    if (timeline_cell->isHidden() != shown) return;  // already so
    timeline_cell->setVisible(shown);
    QList<int> sizes = splitter_main->sizes();
    // Before the first layout the sizes are not real. The cell is toggled, but nothing is moved,
    // and timeline_room_ is reset so a later hide gives nothing back.
    if (sizes.size() != 2 || sizes[0] <= 0 || sizes[1] <= 0) {  // not laid out yet
        timeline_room_ = 0;
        return;
    }
    int moved = -timeline_room_;  // hidden: what the cell took goes back to the form
    if (shown) {
        moved = std::clamp(timeline_cell->sizeHint().height(), 0,
                           sizes[0] - form_scroll->minimumSizeHint().height());
        timeline_room_ = moved;
    } else {
        timeline_room_ = 0;
    }
    sizes[0] -= moved;
    sizes[1] += moved;
    splitter_main->setSizes(sizes);
}

void App::show_token_help() {
    // A separate top-level window that stays on top. Each click opens a new one, and Qt deletes
    // each one when it is closed.
    auto* help = new QWidget(this, Qt::Window | Qt::WindowStaysOnTopHint);
    help->setAttribute(Qt::WA_DeleteOnClose);
    help->setWindowTitle(QStringLiteral("Help - Auth Token"));
    help->resize(400, 250);

    auto* layout = new QVBoxLayout(help);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // %1 is filled with the Twitch domain and %2 with the site URL, in that order.
    const QString text = QStringLiteral(
                             "How to find your Auth Token:\n"
                             "\n"
                             "1. Open %1 in your browser (Chrome/Edge).\n"
                             "2. Press F12 to open Developer Tools.\n"
                             "3. Go to the 'Application' tab.\n"
                             "4. Expand 'Cookies' -> '%2'.\n"
                             "5. Find the cookie named 'auth-token'.\n"
                             "6. Copy its 'Value' and paste it here.")
                             .arg(QString::fromUtf8(kTwitchDomain), QString::fromUtf8(kTwitchSite));
    auto* label = new QLabel(text, help);
    label->setObjectName(QStringLiteral("help_text"));
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setFont(ui_font(12));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    add_with_margins(layout, label, 20, 20, 20, 20, 1);

    auto* close = new QPushButton(QStringLiteral("Close"), help);
    close->setObjectName(QStringLiteral("btn_close"));
    connect(close, &QPushButton::clicked, help, &QWidget::close);
    add_with_margins(layout, close, 0, 10, 0, 10, 0, Qt::AlignHCenter);

    help->show();
}

void App::report_bug() {
    // The support site and the form path are joined into one address.
    open_url_fn(QUrl(QString::fromUtf8(kSupportUrl) + QString::fromUtf8(kBugReportPath)));
}

bool App::eventFilter(QObject* watched, QEvent* event) {
    // Only a left press on the footer label is taken. It opens the site and is marked handled, and
    // any other event goes on to QMainWindow.
    if (watched == link_label && event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        open_url_fn(QUrl(QString::fromUtf8(kSiteUrl)));
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

}  // namespace zazava
