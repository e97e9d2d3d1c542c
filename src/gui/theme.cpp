#include "gui/theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPalette>
#include <QStyleFactory>

namespace zazava {

void apply_dark_appearance(QApplication& app) {
    app.setStyle(QStyleFactory::create("Fusion"));
    const QColor window("#242424");
    const QColor base("#1d1e1e");
    const QColor text("#dce4ee");
    const QColor accent("#1f6aa5");  // the blue accent
    const QColor disabled_text("#7a7a7a");
    QPalette p;
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::ToolTipBase, QColor(kTipBackground));
    p.setColor(QPalette::ToolTipText, Qt::white);
    p.setColor(QPalette::PlaceholderText, QColor("#8a8f98"));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor("#2b2b2b"));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Link, QColor("#3b8ed0"));
    p.setColor(QPalette::Highlight, accent);
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Disabled, QPalette::Text, disabled_text);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, disabled_text);
    p.setColor(QPalette::Disabled, QPalette::WindowText, disabled_text);
    app.setPalette(p);
}

QFont ui_font(int pixel_size, bool bold) {
    static const bool has_roboto = QFontDatabase::families().contains(QStringLiteral("Roboto"));
    QFont font = has_roboto ? QFont(QStringLiteral("Roboto")) : QApplication::font();
    font.setPixelSize(pixel_size);
    font.setBold(bold);
    return font;
}

}  // namespace zazava
