// The review before rendering: the panel in the run area that lists the moments found, with a
// tick box, a still picture, start and end, length and score each, and Render selected. The
// worker waits meanwhile; STOP stays usable and cancels the review.
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QVBoxLayout>
#include <cmath>

#include "gui/app.h"
#include "gui/post_box.h"

namespace zazava {

namespace {

// A range may end this little past the recording's declared end: half the step of the boxes,
// so that an end shown rounded up is not refused.
constexpr double kEndTolerance_s = 0.05;
constexpr double kLargestTime_s = 1e7;  // the boxes' top: past it is refused, never clamped

// Formats with one decimal, the precision the time boxes show, so refusal messages quote times as
// the user sees them.
QString seconds(double s) {
    return QString::fromStdString(format_fixed(s, 1));
}

// Builds a fixed-size cell so every row has the same height; an empty picture gets a plain grey
// box instead.
QLabel* thumbnail_label(const media::Thumbnail& picture, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setFixedSize(kThumbnailWidth, kThumbnailHeight);
    label->setAlignment(Qt::AlignCenter);
    if (picture.empty()) {
        label->setStyleSheet(QStringLiteral("background-color: #3a3a3a;"));  // no picture
        return label;
    }
    // Wraps the packed RGB bytes as they are, three bytes a pixel, so a line is width * 3 bytes
    // long.
    const QImage image(picture.rgb.data(), picture.width, picture.height, picture.width * 3,
                       QImage::Format_RGB888);
    // A QImage built on external bytes does not own them; copy() gives the pixmap its own pixels,
    // independent of the thumbnail's buffer.
    label->setPixmap(QPixmap::fromImage(image.copy()));
    return label;
}

// One decimal, steps of one second, faster stepping when held down; the range is set before the
// value, since a QDoubleSpinBox's default top of 99.99 would clamp any later time.
QDoubleSpinBox* time_box(double value, QWidget* parent) {
    auto* box = new QDoubleSpinBox(parent);
    box->setDecimals(1);
    box->setRange(0.0, kLargestTime_s);
    box->setSingleStep(1.0);
    box->setAccelerated(true);
    box->setValue(value);
    box->setMinimumWidth(95);
    return box;
}

// A start or end left as shown stands for the exact value found, which the box shows rounded.
double effective(double shown_now, double shown_first, double exact) {
    // Example: found 12.34, box shows 12.3; left at 12.3 the result is 12.34, typed as 12.5 it is
    // 12.5.
    return shown_now == shown_first ? exact : shown_now;
}

}  // namespace

// Starts from a copy of the found segment, so the score and any other fields carry over and only
// start and end can change.
Segment App::ReviewRow::chosen() const {
    Segment s = segment;
    s.start = effective(start->value(), shown_start, segment.start);
    s.end = effective(end->value(), shown_end, segment.end);
    return s;
}

// Built once and hidden; each show_review puts a fresh list into the scroll area, and close_review
// takes it out again.
void App::create_review_panel(QWidget* parent) {
    frame_review = new QFrame(parent);
    frame_review->setObjectName(QStringLiteral("frame_review"));
    auto* layout = new QVBoxLayout(frame_review);
    layout->setContentsMargins(10, 5, 10, 5);
    layout->setSpacing(6);

    lbl_review = new QLabel(frame_review);
    lbl_review->setObjectName(QStringLiteral("lbl_review"));
    lbl_review->setWordWrap(true);
    layout->addWidget(lbl_review);

    scroll_review = new QScrollArea(frame_review);
    scroll_review->setObjectName(QStringLiteral("scroll_review"));
    scroll_review->setWidgetResizable(true);
    scroll_review->setMinimumHeight(kThumbnailHeight + 50);
    // Stretch 1 gives the spare height of the panel to the list rather than to the heading or the
    // bottom row.
    layout->addWidget(scroll_review, 1);

    auto* bottom = new QHBoxLayout;
    bottom->setSpacing(10);
    lbl_review_error = new QLabel(frame_review);
    lbl_review_error->setObjectName(QStringLiteral("lbl_review_error"));
    lbl_review_error->setWordWrap(true);
    bottom->addWidget(lbl_review_error, 1);
    bottom->addStretch(0);
    btn_render_selected = new QPushButton(QStringLiteral("Render selected"), frame_review);
    btn_render_selected->setObjectName(QStringLiteral("btn_render_selected"));
    btn_render_selected->setMinimumWidth(160);
    btn_render_selected->setFixedHeight(36);
    bottom->addWidget(btn_render_selected, 0, Qt::AlignRight);
    layout->addLayout(bottom);

    connect(btn_render_selected, &QPushButton::clicked, this, &App::render_selected);
    frame_review->hide();
}

// True exactly while an exchange is held: show_review sets it, close_review clears it.
bool App::review_shown() const {
    return review_exchange_ != nullptr;
}

void App::show_review(const std::shared_ptr<ReviewExchange>& exchange) {
    // A review still open is cancelled first, so its worker stops waiting before the new one
    // replaces it.
    close_review(true);          // never two at once
    if (stop_event->is_set()) {  // STOP came while the request was on its way
        exchange->cancel();
        return;
    }
    review_exchange_ = exchange;
    const ReviewRequest& request = exchange->request();
    review_duration_s_ = request.duration_s;

    // Counts the items the settings keep, which are also the ones ticked at first.
    std::size_t kept = 0;
    for (const ReviewItem& item : request.items) kept += item.kept ? 1 : 0;
    QString heading = QStringLiteral(
                          "Review: %1 moments found, best first; the %2 ticked are those the "
                          "settings keep. Tick the ones to render, adjust start and end "
                          "(seconds), then press Render selected.")
                          .arg(request.items.size())
                          .arg(kept);
    // Without a declared duration there is no end check in review_problem either.
    if (review_duration_s_)
        heading += QStringLiteral(" Recording: %1.")
                       .arg(QString::fromStdString(format_clock(*review_duration_s_)));
    lbl_review->setText(heading);

    // A new list each time; the previous one was handed back and deleted by close_review.
    review_list = new QWidget;
    review_list->setObjectName(QStringLiteral("review_list"));
    auto* grid = new QGridLayout(review_list);
    grid->setContentsMargins(6, 6, 6, 6);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(6);
    const QStringList headers = {QStringLiteral("#"),         QString(),
                                 QStringLiteral("Start (s)"), QStringLiteral("End (s)"),
                                 QStringLiteral("Length"),    QStringLiteral("Score")};
    // Headers take grid row 0, so moment n sits on grid row n and carries n in its object names.
    for (int c = 0; c < headers.size(); ++c)
        grid->addWidget(new QLabel(headers[c], review_list), 0, c);

    review_rows_.clear();
    review_rows_.reserve(request.items.size());
    int row = 1;
    for (const ReviewItem& item : request.items) {
        const QString n = QString::number(row);
        ReviewRow r;
        r.segment = item.segment;
        r.tick = new QCheckBox(n, review_list);
        r.tick->setObjectName(QStringLiteral("review_tick_") + n);
        r.tick->setChecked(item.kept);
        QLabel* thumb = thumbnail_label(item.thumbnail, review_list);
        thumb->setObjectName(QStringLiteral("review_thumb_") + n);
        r.start = time_box(item.segment.start, review_list);
        r.start->setObjectName(QStringLiteral("review_start_") + n);
        r.end = time_box(item.segment.end, review_list);
        r.end->setObjectName(QStringLiteral("review_end_") + n);
        // Read back from the box after its rounding, so effective later compares shown with shown,
        // e.g. 12.3 with 12.3 rather than 12.34.
        r.shown_start = r.start->value();
        r.shown_end = r.end->value();
        r.length = new QLabel(review_list);
        r.length->setObjectName(QStringLiteral("review_length_") + n);
        auto* score =
            new QLabel(QString::fromStdString(format_fixed(item.segment.score, 2)), review_list);
        score->setObjectName(QStringLiteral("review_score_") + n);
        grid->addWidget(r.tick, row, 0);
        grid->addWidget(thumb, row, 1);
        grid->addWidget(r.start, row, 2);
        grid->addWidget(r.end, row, 3);
        grid->addWidget(r.length, row, 4);
        grid->addWidget(score, row, 5);
        connect(r.tick, &QCheckBox::toggled, this, &App::update_review);
        connect(r.start, &QDoubleSpinBox::valueChanged, this, &App::update_review);
        connect(r.end, &QDoubleSpinBox::valueChanged, this, &App::update_review);
        // The row is copied into the vector; its widgets belong to review_list, not to the row.
        review_rows_.push_back(r);
        ++row;
    }
    // An empty stretching column and row after the last ones keep the grid packed in the top-left
    // corner.
    grid->setColumnStretch(headers.size(), 1);
    grid->setRowStretch(row, 1);
    scroll_review->setWidget(review_list);

    update_review();
    progress_cell->hide();  // the bar comes back with the rendering's first report
    frame_review->show();
    // The list gets most of the run area; the form scrolls meanwhile.
    QList<int> sizes = splitter_main->sizes();
    // Only with the two panes: the lower one is raised to two thirds. Example: 300 and 600 of 900
    // stay; 500 and 400 become 300 and 600.
    if (sizes.size() == 2) {
        const int total = sizes[0] + sizes[1];
        if (sizes[1] < total * 2 / 3)
            splitter_main->setSizes({total - total * 2 / 3, total * 2 / 3});
    }
    btn_render_selected->setFocus();
}

QString App::review_problem() const {
    for (std::size_t i = 0; i < review_rows_.size(); ++i) {
        const ReviewRow& r = review_rows_[i];
        if (!r.tick->isChecked()) continue;
        const Segment chosen = r.chosen();
        const double start = chosen.start;
        const double end = chosen.end;
        const QString n = QString::number(i + 1);
        if (!(end > start))
            return QStringLiteral("Moment %1: the end (%2 s) must come after the start (%3 s).")
                .arg(n, seconds(end), seconds(start));
        if (review_duration_s_ && end > *review_duration_s_ + kEndTolerance_s)
            return QStringLiteral("Moment %1 ends at %2 s, past the end of the recording (%3 s).")
                .arg(n, seconds(end), seconds(*review_duration_s_));
    }
    return {};
}

void App::update_review() {
    for (const ReviewRow& r : review_rows_) {
        // Lengths use the boxes' shown values, not the exact found ones; zero or negative shows as
        // a dash.
        const double length = r.end->value() - r.start->value();
        r.length->setText(length > 0 ? seconds(length) + QStringLiteral(" s")
                                     : QStringLiteral("-"));
    }
    const QString problem = review_problem();
    lbl_review_error->setText(problem);
    lbl_review_error->setVisible(!problem.isEmpty());
    // The button stays disabled while a problem stands; the tooltip repeats it, and is cleared
    // once the problem is gone.
    btn_render_selected->setEnabled(problem.isEmpty());
    btn_render_selected->setToolTip(problem);
}

void App::render_selected() {
    // Checked again here, since the call does not rely on the button being disabled.
    if (!review_exchange_ || !review_problem().isEmpty()) return;
    Segments chosen;
    for (const ReviewRow& r : review_rows_) {
        if (r.tick->isChecked()) chosen.push_back(r.chosen());
    }
    // Answered before close_review(false), which then cancels nothing; the exchange keeps
    // whichever of answer and cancel came first.
    review_exchange_->answer(std::move(chosen));
    close_review(false);
}

// Does nothing without an open review, so show_review may call it every time.
void App::close_review(bool cancel) {
    if (!review_exchange_) return;
    if (cancel) review_exchange_->cancel();
    review_exchange_.reset();
    review_rows_.clear();
    frame_review->hide();
    // The rows were cleared first, so no pointer into the list outlives it; takeWidget hands the
    // list back and deleteLater deletes it from the event loop.
    if (QWidget* list = scroll_review->takeWidget()) list->deleteLater();
    review_list = nullptr;
}

}  // namespace zazava
