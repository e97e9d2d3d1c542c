// The picture of what a run found, drawn by the core's timeline unit at the widget's own size,
// so it stays sharp at any width.
#pragma once

#include <QImage>
#include <QWidget>
#include <memory>

#include "core/timeline.h"

namespace zazava {

class TimelineView : public QWidget {
    Q_OBJECT
  public:
    explicit TimelineView(QWidget* parent = nullptr);

    void set_timeline(std::shared_ptr<const Timeline> timeline);
    void clear();
    bool has_timeline() const { return static_cast<bool>(timeline_); }
    // The picture as it was last drawn (null before the first paint).
    const QImage& image() const { return image_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::shared_ptr<const Timeline> timeline_;
    QImage image_;  // the picture at the size it was last drawn, redrawn when the size changes
};

}  // namespace zazava
