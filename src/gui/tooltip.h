// A small borderless text window shown beside a widget once the pointer has rested on it for a
// delay; hidden when the pointer leaves the widget or a mouse button is pressed on it.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class QEvent;
class QTimer;
class QWidget;

namespace zazava {

class ToolTip : public QObject {
    Q_OBJECT
  public:
    // Child of `widget`: it lives as long as the widget and watches its events.
    explicit ToolTip(QWidget* widget, QString text = QStringLiteral("widget info"),
                     int delay = 500);

    void enter(QEvent* event);
    void leave(QEvent* event);
    void unschedule();
    void show_tip();
    void hide_tip();

    QWidget* widget;
    QString text;
    int delay;                  // milliseconds from the pointer's entry to the tip
    QPointer<QWidget> tipwith;  // the tip window while shown
    QTimer* id = nullptr;       // the last show timer started, until unschedule

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace zazava
