// The main window: its widgets and start state, the log pane, the file dialog, the token help
// windows, the footer's addresses and the keyboard order.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QTabWidget>
#include <QTest>

#include "gui/addresses.h"
#include "gui/theme.h"
#include "gui_test_support.h"

using namespace gui_test;
using zazava::App;

class WindowTest : public QObject {
    Q_OBJECT
  private slots:
    void start_state();
    void widget_names_data();
    void widget_names();
    void token_entry_data();
    void token_entry();
    void unusable_settings_file_data();
    void unusable_settings_file();
    void log_appends_scrolls_and_stays_read_only();
    void browse_file_replaces_or_keeps();
    void token_help_windows();
    void web_addresses();
    void log_pane_can_take_more_room();
    void tab_order_follows_the_form();
};

// Checks the texts, sizes and states before the window is shown, then the layout once it is shown.
void WindowTest::start_state() {
    ScratchDir dir;
    auto app = make_app();
    QCOMPARE(app->windowTitle(), QString("Orvela - Zazava Rodiri Vivozizad"));
    QCOMPARE(app->size(), QSize(750, 1000));
    QCOMPARE(label(*app, "label_title")->text(), QString("Zazava Rodiri Vivozizad"));
    QCOMPARE(label(*app, "lbl_settings")->text(), QString("Configuration"));
    QCOMPARE(tabs(*app, "tab_source")->count(), 2);
    QCOMPARE(tabs(*app, "tab_source")->tabText(0), QString("Twitch URL"));
    QCOMPARE(tabs(*app, "tab_source")->tabText(1), QString("Local File"));
    QCOMPARE(tabs(*app, "tab_source")->currentIndex(), 0);
    QCOMPARE(tabs(*app, "tab_source")->height(), 200);
    QCOMPARE(entry(*app, "entry_url")->placeholderText(),
             QString(zazava::kTwitchSite) + "/videos/...");
    QCOMPARE(entry(*app, "entry_file")->placeholderText(), QString("Select a video file..."));
    QCOMPARE(entry(*app, "entry_token")->placeholderText(), QString("auth-token cookie value"));
    QCOMPARE(label(*app, "label_token")->text(), QString("Twitch Auth Token (Subscribers Only):"));
    QCOMPARE(button(*app, "btn_help_token")->text(), QString::fromUtf8("\u2753"));
    QCOMPARE(button(*app, "btn_bug")->text(), QString("Signaler un bug"));
    QCOMPARE(label(*app, "link_label")->text(), QString(zazava::kSiteDomain));
    QCOMPARE(label(*app, "link_label")->cursor().shape(), Qt::PointingHandCursor);
    QCOMPARE(button(*app, "btn_browse")->text(), QString("Browse"));
    QVERIFY(button(*app, "btn_run")->isEnabled());
    QCOMPARE(button(*app, "btn_run")->text(), QString("GENERATE SHORTS"));
    QVERIFY(!button(*app, "btn_stop")->isEnabled());
    QCOMPARE(button(*app, "btn_stop")->text(), QString("STOP"));
    QCOMPARE(button(*app, "btn_save")->text(), QString("Save Config"));
    QVERIFY(log_pane(*app, "textbox_log")->isReadOnly());
    QVERIFY(log_pane(*app, "textbox_log")->toPlainText().isEmpty());
    // No worker thread and a clear stop flag before any run.
    QVERIFY(!app->running_thread);
    QVERIFY(!app->stop_event->is_set());

    // Laid out: the actions row reads Save Config, STOP, GENERATE SHORTS from left to right,
    // and the footer sits under the card with the link at its left, the bug button at its right.
    app->show();
    QVERIFY(QTest::qWaitForWindowExposed(app.get()));
    // These map a widget's top-left corner into window coordinates, so widgets in different rows
    // can be compared.
    auto x_of = [&](QWidget* w) { return w->mapTo(app.get(), QPoint(0, 0)).x(); };
    auto y_of = [&](QWidget* w) { return w->mapTo(app.get(), QPoint(0, 0)).y(); };
    QVERIFY(x_of(button(*app, "btn_save")) < x_of(button(*app, "btn_stop")));
    QVERIFY(x_of(button(*app, "btn_stop")) < x_of(button(*app, "btn_run")));
    QVERIFY(y_of(label(*app, "label_title")) < y_of(frame(*app, "frame_main")));
    QVERIFY(y_of(frame(*app, "frame_main")) + frame(*app, "frame_main")->height() <=
            y_of(frame(*app, "frame_footer")));
    QVERIFY(x_of(label(*app, "link_label")) < x_of(button(*app, "btn_bug")));
    QCOMPARE(button(*app, "btn_bug")->width(), 100);
    QCOMPARE(button(*app, "btn_run")->height(), 40);
    QCOMPARE(button(*app, "btn_stop")->height(), 40);
    QVERIFY(y_of(log_pane(*app, "textbox_log")) > y_of(button(*app, "btn_run")));
}

void WindowTest::widget_names_data() {
    QTest::addColumn<QString>("name");
    // One data row per name, titled by the name itself.
    for (const char* n :
         {"label_title",      "frame_footer",    "btn_bug",          "link_label",
          "frame_main",       "tab_source",      "entry_url",        "frame_auth_row",
          "label_token",      "btn_help_token",  "entry_token",      "frame_file",
          "entry_file",       "btn_browse",      "lbl_settings",     "frame_settings",
          "lbl_thresh",       "entry_threshold", "lbl_mindur",       "entry_min_dur",
          "lbl_maxdur",       "entry_max_dur",   "check_smart",      "lbl_pre",
          "entry_pre",        "lbl_post",        "entry_post",       "lbl_mult",
          "entry_mult",       "lbl_facecam",     "combo_facecam",    "lbl_min_shorts",
          "entry_min_shorts", "lbl_max_shorts",  "entry_max_shorts", "check_chat",
          "frame_actions",    "btn_save",        "btn_stop",         "btn_run",
          "textbox_log",      "frame_output",    "lbl_output",       "btn_open_output"})
        QTest::newRow(n) << QString(n);
}

// Each widget is findable by its name, once.
void WindowTest::widget_names() {
    QFETCH(QString, name);
    ScratchDir dir;
    auto app = make_app();
    // Exactly one widget carries the name, so lookups by name are unambiguous.
    QCOMPARE(app->findChildren<QWidget*>(name).size(), 1);
}

void WindowTest::token_entry_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("shown");
    QTest::newRow("no file: fallback set") << QByteArray() << QString();
    // The token keeps its trailing space and its non-ASCII character: it is shown as stored, not
    // trimmed.
    QTest::newRow("token") << QByteArray(R"({"twitch_auth_token": "s3cr\u00e9t "})")
                           << QString::fromUtf8("s3cr\u00e9t ");
    QTest::newRow("no key") << QByteArray(R"({"min_shorts": 2})") << QString();
    const QByteArray long_token(40000, 'k');  // beyond the toolkit's default entry limit
    QTest::newRow("long token") << QByteArray("{\"twitch_auth_token\": \"" + long_token + "\"}")
                                << QString(long_token);
}

void WindowTest::token_entry() {
    QFETCH(QByteArray, file);
    QFETCH(QString, shown);
    ScratchDir dir;
    // A null array stands for no settings file at all.
    if (!file.isNull()) write_text("config.json", file);
    auto app = make_app();
    QCOMPARE(entry(*app, "entry_token")->text(), shown);
    QCOMPARE(entry(*app, "entry_token")->echoMode(), QLineEdit::Password);
    // In password mode, the displayed text differs from the stored token.
    if (!shown.isEmpty()) QVERIFY(entry(*app, "entry_token")->displayText() != shown);
}

void WindowTest::unusable_settings_file_data() {
    QTest::addColumn<QByteArray>("content");
    // Top-level values that are not objects, a truncated object, and bytes that do not parse all
    // fall back the same way.
    QTest::newRow("array") << QByteArray("[]");
    QTest::newRow("string") << QByteArray("\"text\"");
    QTest::newRow("number") << QByteArray("5");
    QTest::newRow("broken") << QByteArray("{\"min_shorts\": ");
    QTest::newRow("binary") << QByteArray("\xff\xfe\x00{", 4);
}

// The window opens on the fallback set, silently.
void WindowTest::unusable_settings_file() {
    QFETCH(QByteArray, content);
    ScratchDir dir;
    write_text("config.json", content);
    auto app = make_app();
    // The whole record equals the fallback set, not just the fields the form shows.
    QVERIFY(app->config->snapshot() == zazava::fallback_config().snapshot());
    QCOMPARE(entry(*app, "entry_min_dur")->text(), QString("10.0"));
    QVERIFY(log_pane(*app, "textbox_log")->toPlainText().isEmpty());
    QCOMPARE(read_text("config.json"), content);  // nothing written until a save
}

void WindowTest::log_appends_scrolls_and_stays_read_only() {
    ScratchDir dir;
    auto app = make_app();
    app->show();
    QVERIFY(QTest::qWaitForWindowExposed(app.get()));

    app->log("first");
    app->log("two\nlines");
    app->log("");
    // Each call appends one line: an embedded newline is kept, and an empty call gives a blank
    // line.
    QCOMPARE(log_pane(*app, "textbox_log")->toPlainText(), QString("first\ntwo\nlines\n\n"));

    for (int i = 0; i < 300; ++i) app->log(QString("line %1").arg(i));
    QScrollBar* bar = log_pane(*app, "textbox_log")->verticalScrollBar();
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());
    bar->setValue(0);  // the user scrolls back
    app->log("latest");
    // A new line scrolls back to the bottom even when the user has scrolled up.
    QCOMPARE(bar->value(), bar->maximum());

    QVERIFY(log_pane(*app, "textbox_log")->isReadOnly());
    const QString before = log_pane(*app, "textbox_log")->toPlainText();
    log_pane(*app, "textbox_log")->setFocus();
    QTest::keyClicks(log_pane(*app, "textbox_log"), "typed");
    QTest::keyClick(log_pane(*app, "textbox_log"), Qt::Key_Backspace);
    // Typing and backspace leave the pane's text unchanged.
    QCOMPARE(log_pane(*app, "textbox_log")->toPlainText(), before);
}

void WindowTest::browse_file_replaces_or_keeps() {
    ScratchDir dir;
    auto app = make_app();
    QString answer = "/videos/new clip.mkv";
    QString filter_seen;
    // Replaces the file dialog: it records the filter it was given and returns answer.
    app->file_dialog_fn = [&](QWidget*, const QString&, const QString& filter) {
        filter_seen = filter;
        return answer;
    };
    entry(*app, "entry_file")->setText("/old/path/that/is/longer.mp4");
    QTest::mouseClick(button(*app, "btn_browse"), Qt::LeftButton);
    QCOMPARE(entry(*app, "entry_file")->text(), QString("/videos/new clip.mkv"));
    QCOMPARE(filter_seen,
             QString("Video Files (*.mp4 *.mkv *.mov *.avi *.ts *.flv *.webm);;All files (*)"));

    answer.clear();  // cancelled
    app->browse_file();
    // An empty answer keeps the previous path.
    QCOMPARE(entry(*app, "entry_file")->text(), QString("/videos/new clip.mkv"));
}

// Gathers the app's descendant widgets that are top-level windows with the help title.
static QList<QWidget*> help_windows(App& app) {
    QList<QWidget*> found;
    for (QWidget* w : app.findChildren<QWidget*>())
        if (w->isWindow() && w->windowTitle() == "Help - Auth Token") found << w;
    return found;
}

void WindowTest::token_help_windows() {
    ScratchDir dir;
    auto app = make_app();
    app->show();
    QTest::mouseClick(button(*app, "btn_help_token"), Qt::LeftButton);
    QTest::mouseClick(button(*app, "btn_help_token"), Qt::LeftButton);
    QList<QWidget*> windows = help_windows(*app);
    // Each click opens a new window instead of reusing the open one.
    QCOMPARE(windows.size(), 2);
    for (QWidget* w : windows) {
        QVERIFY(w->isVisible());
        QVERIFY(!w->isModal());
        QVERIFY(w->windowFlags() & Qt::WindowStaysOnTopHint);
        QCOMPARE(w->size(), QSize(400, 250));
        auto* text = w->findChild<QLabel*>("help_text");
        QVERIFY(text);
        QCOMPARE(text->text(), QString("How to find your Auth Token:\n\n"
                                       "1. Open %1 in your browser (Chrome/Edge).\n"
                                       "2. Press F12 to open Developer Tools.\n"
                                       "3. Go to the 'Application' tab.\n"
                                       "4. Expand 'Cookies' -> '%2'.\n"
                                       "5. Find the cookie named 'auth-token'.\n"
                                       "6. Copy its 'Value' and paste it here.")
                                   .arg(zazava::kTwitchDomain, zazava::kTwitchSite));
    }
    // The main window stays usable while they are open.
    QVERIFY(button(*app, "btn_run")->isEnabled());
    QVERIFY(!QApplication::activeModalWidget());

    QPointer<QWidget> first = windows[0], second = windows[1];
    // Closing one window deletes only that one; the other stays open.
    QTest::mouseClick(first->findChild<QPushButton*>("btn_close"), Qt::LeftButton);
    QTRY_VERIFY(first.isNull());
    QVERIFY(!second.isNull());
    QVERIFY(second->isVisible());
    QCOMPARE(help_windows(*app).size(), 1);
}

void WindowTest::web_addresses() {
    ScratchDir dir;
    auto app = make_app();
    QList<QUrl> opened;
    app->open_url_fn = [&](const QUrl& url) { opened << url; };
    QTest::mouseClick(button(*app, "btn_bug"), Qt::LeftButton);
    QTest::mouseClick(label(*app, "link_label"),
                      Qt::RightButton);  // only the left button follows it
    QTest::mouseClick(label(*app, "link_label"), Qt::LeftButton);
    QCOMPARE(opened.size(), 2);
    // The bug report address is the support base followed by the form's path and id.
    QCOMPARE(opened[0].toString(),
             QString(zazava::kSupportUrl) + "/marketplace/formcreator/front/formdisplay.php?id=13");
    QCOMPARE(opened[1].toString(), QString(zazava::kSiteUrl));
}

// Dragging the handle above the log gives the log the room of the form, which then scrolls;
// a taller window gives it the extra height too.
void WindowTest::log_pane_can_take_more_room() {
    ScratchDir dir;
    auto app = make_app();
    app->show();
    QVERIFY(QTest::qWaitForWindowExposed(app.get()));
    for (int i = 0; i < 40; ++i) app->log(QString("line %1").arg(i));
    QPlainTextEdit* pane = log_pane(*app);
    auto lines_shown = [&] {
        // Whole lines that fit in the viewport: its height divided by the line spacing, rounded
        // down.
        return pane->viewport()->height() / pane->fontMetrics().lineSpacing();
    };
    const int at_start = lines_shown();
    QVERIFY(at_start >= 6);
    // The whole form is in view at the start.
    auto* scroll = app->findChild<QScrollArea*>("form_scroll");
    QVERIFY(scroll);
    // A maximum of 0 means the form does not scroll at the start.
    QCOMPARE(scroll->verticalScrollBar()->maximum(), 0);

    auto* splitter = app->findChild<QSplitter*>("splitter_main");
    QVERIFY(splitter);
    const QList<int> sizes = splitter->sizes();
    // Moves 400 px from the form to the log pane, which should show at least 20 more lines.
    splitter->setSizes({sizes[0] - 400, sizes[1] + 400});
    QTRY_VERIFY(lines_shown() >= at_start + 20);
    QVERIFY(lines_shown() > 9);
    QVERIFY(scroll->verticalScrollBar()->maximum() > 0);  // the form scrolls now

    splitter->setSizes(sizes);
    // Restoring the first sizes gives back the same number of lines.
    QTRY_COMPARE(lines_shown(), at_start);
    // The 300 px of extra window height go to the log pane: at least 15 more lines.
    app->resize(750, 1300);
    QTRY_VERIFY(lines_shown() >= at_start + 15);
}

void WindowTest::tab_order_follows_the_form() {
    ScratchDir dir;
    auto app = make_app();
    const QList<QWidget*> expected = {
        entry(*app, "entry_url"),        button(*app, "btn_help_token"),
        entry(*app, "entry_token"),      entry(*app, "entry_threshold"),
        entry(*app, "entry_min_dur"),    entry(*app, "entry_max_dur"),
        checkbox(*app, "check_smart"),   entry(*app, "entry_pre"),
        entry(*app, "entry_post"),       entry(*app, "entry_mult"),
        combo(*app, "combo_facecam"),    entry(*app, "entry_min_shorts"),
        entry(*app, "entry_max_shorts"), checkbox(*app, "check_chat"),
        button(*app, "btn_save"),        button(*app, "btn_stop"),
        button(*app, "btn_run")};
    // Walk the focus chain from the URL entry and keep the form's widgets, in the order met.
    QList<QWidget*> met;
    QWidget* w = entry(*app, "entry_url");
    // The guard ends the walk after 1000 steps if the focus chain loops without reaching every
    // expected widget.
    for (int guard = 0; guard < 1000 && met.size() < expected.size(); ++guard) {
        QWidget* target = w;
        // An editable combo puts its line edit in the focus chain, so that edit is counted as the
        // combo.
        if (auto* combo = qobject_cast<QComboBox*>(w->parentWidget());
            combo && w == combo->lineEdit())
            target = combo;
        // Only the first visit to each expected widget counts; widgets outside the form are
        // skipped.
        if (expected.contains(target) && !met.contains(target)) met << target;
        w = w->nextInFocusChain();
    }
    auto names = [](const QList<QWidget*>& ws) {
        QStringList out;
        for (QWidget* x : ws) out << x->objectName();
        return out;
    };
    // Comparing object names gives a readable message when the order differs.
    QCOMPARE(names(met), names(expected));
}

QTEST_MAIN(WindowTest)
#include "test_gui_window.moc"
