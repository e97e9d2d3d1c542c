// The hover help tooltip: its delay, its cancels, one window at most, its look and place.
#include <QElapsedTimer>
#include <QEnterEvent>
#include <QLabel>
#include <QTest>

#include "gui/tooltip.h"
#include "gui_test_support.h"

using zazava::ToolTip;

namespace {

// Sends a synthetic enter event at local point (5, 5) straight to the widget, without moving the
// real cursor, so the tip reacts only to what the test sends.
void enter(QWidget* w) {
    QEnterEvent event(QPointF(5, 5), QPointF(5, 5), w->mapToGlobal(QPointF(5, 5)));
    QCoreApplication::sendEvent(w, &event);
}

void leave(QWidget* w) {
    QEvent event(QEvent::Leave);
    QCoreApplication::sendEvent(w, &event);
}

// The tip window is a direct child of the marker with window type ToolTip, so this counts the tip
// windows that exist and are not yet deleted.
int tip_windows(QWidget* w) {
    int n = 0;
    for (QWidget* child : w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (child->windowType() == Qt::ToolTip) ++n;
    return n;
}

}  // namespace

class ToolTipTest : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void cleanup();
    void defaults();
    void shows_after_the_delay_with_its_look_and_place();
    void leaving_before_the_delay_shows_nothing();
    void entering_again_restarts_the_delay();
    void a_press_hides_the_tip_and_cancels_a_pending_one();
    void one_tip_window_at_most();
    void dies_with_its_widget();
    void form_marker_shows_its_help();

  private:
    QWidget* host = nullptr;
    QLabel* marker = nullptr;
};

// Runs before each test: a fresh 200×100 host with a 20×20 "?" label at (40, 30), shown and
// exposed so that mapToGlobal gives real positions.
void ToolTipTest::init() {
    gui_test::use_program_appearance();
    host = new QWidget;
    host->resize(200, 100);
    marker = new QLabel("?", host);
    marker->setGeometry(40, 30, 20, 20);
    host->show();
    QVERIFY(QTest::qWaitForWindowExposed(host));
}

void ToolTipTest::cleanup() {
    // Deleting the host deletes the marker and every ToolTip parented to it, so tips made with new
    // in the tests need no other cleanup.
    delete host;
}

void ToolTipTest::defaults() {
    // Given only its widget, the tip uses its default text and a 500 ms delay, has no window and
    // no pending timer, and is the widget's child.
    auto* tip = new ToolTip(marker);
    QCOMPARE(tip->text, QString("widget info"));
    QCOMPARE(tip->delay, 500);
    QCOMPARE(tip->widget, marker);
    QVERIFY(!tip->tipwith);
    QVERIFY(!tip->id);
    QCOMPARE(tip->parent(), marker);
}

void ToolTipTest::shows_after_the_delay_with_its_look_and_place() {
    const QString text =
        "[Title]\nA long help text that must wrap over several lines because "
        "it is far wider than two hundred and forty pixels.";
    auto* tip = new ToolTip(marker, text);  // the real delay, 500 ms
    QElapsedTimer clock;
    clock.start();
    enter(marker);
    // A non-zero id means a show is pending from the moment of entry.
    QVERIFY(tip->id);
    QTest::qWait(350);
    // The early check runs only if the machine kept to time; a slow run skips it instead of
    // failing.
    if (clock.elapsed() < 450) QVERIFY(!tip->tipwith);
    QTRY_VERIFY(tip->tipwith);
    QVERIFY(clock.elapsed() >= 500);

    QWidget* window = tip->tipwith;
    QCOMPARE(window->parent(), marker);
    QCOMPARE(window->windowType(), Qt::ToolTip);
    QVERIFY(window->windowFlags() & Qt::FramelessWindowHint);
    QVERIFY(window->windowFlags() & Qt::WindowStaysOnTopHint);
    QVERIFY(qAbs(window->windowOpacity() - 0.95) < 0.01);  // kept as 8 bits
    // The window sits 25 px right of and 25 px below the marker's global top-left corner.
    QCOMPARE(window->pos(), marker->mapToGlobal(QPoint(0, 0)) + QPoint(25, 25));
    auto* label = window->findChild<QLabel*>();
    QVERIFY(label);
    QCOMPARE(label->text(), text);
    QVERIFY(label->wordWrap());
    // A fixed 250 px width forces the long text to wrap, so the label is taller than three lines.
    QCOMPARE(label->width(), 250);
    QVERIFY(label->height() > 3 * label->fontMetrics().height());  // wrapped
    QVERIFY(label->alignment() & Qt::AlignLeft);
    // As drawn: white text on #333333.
    const QImage picture = label->grab().toImage();
    // Near the left edge at mid-height there is only background.
    QCOMPARE(picture.pixelColor(2, picture.height() / 2), QColor("#333333"));
    bool white_text = false;
    for (int y = 0; y < picture.height() && !white_text; ++y)
        for (int x = 0; x < picture.width() && !white_text; ++x)
            white_text = picture.pixelColor(x, y) == QColor("#ffffff");
    QVERIFY(white_text);
    QCOMPARE(window->palette().color(QPalette::Window), QColor("#333333"));

    leave(marker);
    // Leaving hides the window, cancels the timer and deletes the window.
    QVERIFY(!tip->tipwith);
    QVERIFY(!tip->id);
    QCOMPARE(tip_windows(marker), 0);
}

void ToolTipTest::leaving_before_the_delay_shows_nothing() {
    auto* tip = new ToolTip(marker, "text", 300);
    QElapsedTimer clock;
    clock.start();
    enter(marker);
    QTest::qWait(50);
    leave(marker);
    // If 280 ms passed before the leave, the leave may have come too late to prove anything, so
    // the test is skipped.
    if (clock.elapsed() >= 280) QSKIP("the machine is too busy to time this");
    QTest::qWait(450);
    QVERIFY(!tip->tipwith);
    QCOMPARE(tip_windows(marker), 0);
}

void ToolTipTest::entering_again_restarts_the_delay() {
    auto* tip = new ToolTip(marker, "text", 300);
    QElapsedTimer clock;
    clock.start();
    enter(marker);
    QTest::qWait(180);
    leave(marker);
    enter(marker);
    QElapsedTimer since_second;
    since_second.start();
    if (clock.elapsed() >= 280) QSKIP("the machine is too busy to time this");
    QTest::qWait(180);  // 360 ms after the first entry, 180 after the second
    if (since_second.elapsed() < 280) QVERIFY(!tip->tipwith);
    QTRY_VERIFY(tip->tipwith);
    QVERIFY(since_second.elapsed() >= 300);

    // Entering while pending without a leave restarts it too.
    leave(marker);
    // Entering again while a show is pending restarts the delay. 180 + 180 ms from the first entry
    // is past 300, but from the second entry it is not.
    enter(marker);
    QTest::qWait(180);
    since_second.restart();
    enter(marker);
    QTest::qWait(180);
    if (since_second.elapsed() < 280) QVERIFY(!tip->tipwith);
    QTRY_VERIFY(tip->tipwith);
    QVERIFY(since_second.elapsed() >= 300);
}

void ToolTipTest::a_press_hides_the_tip_and_cancels_a_pending_one() {
    auto* tip = new ToolTip(marker, "text", 100);
    enter(marker);
    QTRY_VERIFY(tip->tipwith);
    QTest::mousePress(marker, Qt::LeftButton);
    // A press hides the tip at once, without waiting for the release.
    QVERIFY(!tip->tipwith);
    QTest::mouseRelease(marker, Qt::LeftButton);
    QTest::qWait(300);
    QVERIFY(!tip->tipwith);  // shown again only after leaving and entering again

    enter(marker);
    // A press while a show is pending cancels it.
    QTest::mousePress(marker, Qt::RightButton);
    QTest::mouseRelease(marker, Qt::RightButton);
    QTest::qWait(300);
    QVERIFY(!tip->tipwith);
    QCOMPARE(tip_windows(marker), 0);

    leave(marker);
    enter(marker);
    QTRY_VERIFY(tip->tipwith);
}

void ToolTipTest::one_tip_window_at_most() {
    auto* tip = new ToolTip(marker, "text", 100);
    tip->hide_tip();  // nothing shown: nothing happens
    // Cancelling with nothing pending is harmless too.
    tip->unschedule();
    tip->show_tip();
    QPointer<QWidget> first = tip->tipwith;
    // A second show reuses the existing window instead of adding one.
    tip->show_tip();
    QCOMPARE(tip->tipwith, first);
    QCOMPARE(tip_windows(marker), 1);
    enter(marker);  // the timer's own show finds the tip already there
    QTest::qWait(250);
    QCOMPARE(tip_windows(marker), 1);
    tip->hide_tip();
    // Hiding deletes the window, which the QPointer observes.
    QVERIFY(first.isNull());
    QCOMPARE(tip_windows(marker), 0);
}

void ToolTipTest::dies_with_its_widget() {
    QPointer<ToolTip> tip = new ToolTip(marker, "text", 100);
    tip->show_tip();
    QPointer<QWidget> window = tip->tipwith;
    enter(marker);  // a pending timer too
    // Deleting the marker deletes the tip, which is its child, and the tip window, which is the
    // marker's child too.
    delete marker;
    marker = nullptr;
    QVERIFY(tip.isNull());
    QVERIFY(window.isNull());
    // Waits past the 100 ms delay, so a pending show firing after the deletion would crash the
    // test.
    QTest::qWait(200);
}

void ToolTipTest::form_marker_shows_its_help() {
    gui_test::ScratchDir dir;
    auto app = gui_test::make_app();
    app->show();
    QVERIFY(QTest::qWaitForWindowExposed(app.get()));
    ToolTip* tip = nullptr;
    // Finds the tip by the heading at the start of its text; if several match, the last one is
    // kept.
    for (ToolTip* t : app->findChildren<ToolTip*>())
        if (t->text.startsWith("[Min Shorts]\n")) tip = t;
    QVERIFY(tip);
    QCOMPARE(tip->delay, 500);
    tip->delay = 50;  // the delay itself is timed above
    enter(tip->widget);
    QTRY_VERIFY(tip->tipwith);
    // Form markers place the window 5 px right of and below the widget's point (20, 20).
    QCOMPARE(tip->tipwith->pos(), tip->widget->mapToGlobal(QPoint(20, 20)) + QPoint(5, 5));
    QVERIFY(tip->tipwith->findChild<QLabel*>()->text().startsWith("[Min Shorts]\nGarantie"));
    leave(tip->widget);
    QVERIFY(!tip->tipwith);
}

QTEST_MAIN(ToolTipTest)
#include "test_gui_tooltip.moc"
