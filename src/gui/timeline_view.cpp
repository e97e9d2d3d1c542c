#include "gui/timeline_view.h"

#include <QPainter>
#include <exception>

namespace zazava {

TimelineView::TimelineView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("view_timeline"));
    setFixedHeight(150);
    setMinimumWidth(1);  // the picture follows the width, it does not widen the window
}

void TimelineView::set_timeline(std::shared_ptr<const Timeline> timeline) {
    timeline_ = std::move(timeline);
    image_ = QImage();
    update();
}

void TimelineView::clear() {
    set_timeline(nullptr);
}

void TimelineView::paintEvent(QPaintEvent*) {
    if (!timeline_) return;
    const qreal ratio = devicePixelRatioF();
    const QSize pixels = (QSizeF(size()) * ratio).toSize();
    if (pixels.isEmpty()) return;
    if (image_.size() != pixels) {
        try {
            TimelineImage drawn = render_timeline(*timeline_, pixels.width(), pixels.height());
            QImage view(drawn.pixels.data(), drawn.width, drawn.height, drawn.stride,
                        QImage::Format_ARGB32_Premultiplied);
            image_ = view.copy();  // own the pixels beyond `drawn`
            image_.setDevicePixelRatio(ratio);
        } catch (const std::exception&) {
            image_ = QImage();
            return;  // nothing to show; the run's log has said why if it could not be written
        }
    }
    QPainter painter(this);
    painter.drawImage(QPoint(0, 0), image_);
}

}  // namespace zazava
