/*
 * ToolTip watches its widget's events to show a delayed text window beside it. Entering the widget
 * starts a single-shot timer in `id`, and when it fires, show_tip builds the window and keeps it
 * in `tipwith`. Leaving the widget, or pressing a button on it, stops the pending timer and
 * deletes the window.
 */
#include "gui/tooltip.h"

#include <QEvent>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "gui/theme.h"

namespace zazava {

ToolTip::ToolTip(QWidget* widget_, QString text_, int delay_)
    : QObject(widget_), widget(widget_), text(std::move(text_)), delay(delay_) {
    widget->installEventFilter(this);
}

bool ToolTip::eventFilter(QObject* watched, QEvent* event) {
    if (watched == widget) {
        switch (event->type()) {
            case QEvent::Enter:
                enter(event);
                break;
            case QEvent::Leave:
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonDblClick:
                leave(event);
                break;
            default:
                break;
        }
    }
    // The base filter returns false, so the widget still gets every event, including the presses
    // that hide the tip.
    return QObject::eventFilter(watched, event);
}

void ToolTip::enter(QEvent*) {
    // Stopping the old timer first leaves at most one pending timer, so entering twice shows only
    // one tip.
    unschedule();
    id = new QTimer(this);
    id->setSingleShot(true);
    // Precise, so the tip never shows before the whole delay has passed.
    id->setTimerType(Qt::PreciseTimer);
    connect(id, &QTimer::timeout, this, &ToolTip::show_tip);
    id->start(delay);
}

void ToolTip::leave(QEvent*) {
    unschedule();
    hide_tip();
}

void ToolTip::unschedule() {
    if (id) {
        id->stop();
        // deleteLater frees the timer from the event loop rather than at once.
        id->deleteLater();
        id = nullptr;
    }
}

void ToolTip::show_tip() {
    // tipwith is a QPointer, so it reads null again once the tip window is destroyed, even when
    // destroyed with its parent widget.
    if (tipwith) return;  // one tip window at most
    // A widget whose top-left is at global (100, 40) gets its tip at (125, 65).
    const QPoint corner = widget->mapToGlobal(QPoint(0, 0)) + QPoint(25, 25);

    // A tool-tip window: no frame, outside the window manager, above the others.
    auto* tip =
        new QWidget(widget, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    tip->setAttribute(Qt::WA_ShowWithoutActivating);
    tip->setAutoFillBackground(true);
    QPalette palette = tip->palette();
    palette.setColor(QPalette::Window, QColor(kTipBackground));
    tip->setPalette(palette);
    tip->setObjectName(QStringLiteral("tip_window"));

    auto* layout = new QVBoxLayout(tip);
    layout->setContentsMargins(10, 5, 10, 5);
    auto* label = new QLabel(text, tip);
    label->setObjectName(QStringLiteral("tip_label"));
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setWordWrap(true);
    label->setFont(ui_font(12));
    label->setFixedWidth(250);
    label->setContentsMargins(5, 0, 5, 0);  // lines wrap at 240 px inside the 250 px label
    layout->addWidget(label);

    tip->setWindowOpacity(0.95);
    tip->adjustSize();
    tip->move(corner);
    tip->show();
    tipwith = tip;
}

void ToolTip::hide_tip() {
    QWidget* tip = tipwith;
    // Clearing the field before deleting means no later call sees a pointer to a window being
    // destroyed.
    tipwith = nullptr;
    if (tip) delete tip;
}

}  // namespace zazava
