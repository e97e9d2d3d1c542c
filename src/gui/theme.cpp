/*
 * Builds the application's dark look: a Fusion style, a dark palette, a style sheet and a font
 * picker. app_style_sheet fills a style-sheet template by replacing each {name} placeholder with a
 * colour string taken from KOVA_THEME or from named constants. apply_dark_appearance sets the
 * style and palette first, then installs that sheet, whose rules override the palette for the
 * widgets they match. Most rules select widgets by object name or by the "entry" property that the
 * form code sets. ui_font supplies Roboto when it is installed and otherwise the application font.
 */
#include "gui/theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPalette>
#include <QStyleFactory>
#include <utility>

namespace zazava {

// Each selector depends on an objectName or property set in the widget code, such as help_marker
// or entry. Renaming one of these in the widget code means its rule simply no longer matches.
QString app_style_sheet() {
    // {name} stands for a colour of KOVA_THEME or of the few given directly.
    QString sheet = QStringLiteral(R"(
#App { background: {bg_main}; }
QLabel#label_title, QLabel#lbl_settings { color: {primary}; }
QLabel#label_token { color: {text}; }
QLabel#link_label { color: {link}; }
#frame_main { background: {bg_card}; border: 1px solid {border}; border-radius: 0; }

QLineEdit[entry="true"] {
    background: {input_bg}; border: 1px solid {border}; border-radius: 6px;
    padding: 4px 6px; color: {text};
}

QTabWidget#tab_source::pane { background: {bg_card}; border: 1px solid {border}; top: -1px; }
QTabWidget#tab_source::tab-bar { alignment: center; }
#tab_source QTabBar { background: {input_bg}; }
#tab_source QTabBar::tab {
    background: {bg_card}; color: {text}; padding: 6px 16px; margin: 2px 1px;
    border-radius: 5px;
}
#tab_source QTabBar::tab:selected, #tab_source QTabBar::tab:selected:hover {
    background: {primary};
}
#tab_source QTabBar::tab:!selected:hover { background: {border}; }

QPushButton#btn_help_token { background: {border}; border: none; border-radius: 6px; padding: 3px; }
QPushButton#btn_help_token:hover { background: {secondary}; }
QPushButton#btn_browse {
    background: {primary}; color: {text_dark}; border: none; border-radius: 6px; padding: 5px;
}
QPushButton#btn_browse:hover { background: {hover_primary}; }
QPushButton#btn_save, QPushButton#btn_open_output {
    background: {bg_main}; border: 1px solid {border}; border-radius: 6px; padding: 6px 12px;
}
QPushButton#btn_save:hover, QPushButton#btn_open_output:hover { background: {border}; }
QPushButton#btn_stop { background: {secondary}; border: none; border-radius: 6px; padding: 6px 12px; }
QPushButton#btn_stop:hover { background: {hover_secondary}; }
QPushButton#btn_stop:disabled { background: #5c2a1a; color: #9a9a9a; }
QPushButton#btn_run {
    background: {primary}; color: {text_dark}; border: none; border-radius: 6px;
    padding: 6px 12px; font-weight: bold;
}
QPushButton#btn_run:hover { background: {hover_primary}; }
QPushButton#btn_run:disabled { background: #6b4a1c; color: #2a2a2a; }
QPushButton#btn_render_selected {
    background: {primary}; color: {text_dark}; border: none; border-radius: 6px;
    padding: 6px 16px; font-weight: bold;
}
QPushButton#btn_render_selected:hover { background: {hover_primary}; }
QPushButton#btn_render_selected:disabled { background: #6b4a1c; color: #2a2a2a; }
QPushButton#btn_bug { background: {bug}; border: none; border-radius: 6px; padding: 5px 2px; }
QPushButton#btn_bug:hover { background: #a00000; }

QPlainTextEdit#textbox_log {
    background: {log_bg}; border: 1px solid {border}; border-radius: 6px; color: {text};
}

#form_scroll, #form_scroll > QWidget, #form_panel, #panel_run { background: transparent; }
QSplitter#splitter_main::handle { background: transparent; }

QProgressBar#progress_run {
    background: {input_bg}; border: 1px solid {border}; border-radius: 6px; color: {text};
    min-height: 22px;
}
QProgressBar#progress_run::chunk { background: {hover_primary}; border-radius: 5px; }

QScrollArea#scroll_review { background: {input_bg}; border: 1px solid {border}; border-radius: 6px; }
QWidget#review_list { background: {input_bg}; }
QLabel#lbl_review_error { color: #ff5c5c; }

QLabel#help_marker { background: {border}; color: {text}; border-radius: 10px; }

QCheckBox { spacing: 8px; }
QCheckBox::indicator {
    width: 18px; height: 18px; border-radius: 4px; border: 2px solid {primary};
    background: transparent;
}
QCheckBox::indicator:checked { background: {primary}; image: url(:/icons/check.png); }
QCheckBox::indicator:hover { border-color: {secondary}; }
QCheckBox::indicator:checked:hover { background: {secondary}; border-color: {secondary}; }

QComboBox#combo_facecam {
    background: {input_bg}; border: 1px solid {border}; border-radius: 6px; padding: 4px 6px;
    color: {text};
}
QComboBox#combo_facecam::drop-down {
    background: {primary}; width: 24px; border-top-right-radius: 6px;
    border-bottom-right-radius: 6px;
}
QComboBox#combo_facecam::drop-down:hover { background: {secondary}; }
QComboBox#combo_facecam::down-arrow { image: url(:/icons/arrow_down.png); width: 12px; height: 8px; }
QComboBox#combo_facecam QAbstractItemView {
    background: {input_bg}; color: {text}; selection-background-color: {primary};
    selection-color: {text_dark};
}

#tip_window { background: {tip_bg}; }
QLabel#tip_label { color: #ffffff; background: {tip_bg}; border-radius: 4px; }
)");
    // Each placeholder must be spelled exactly as in the template. The colour strings are read as
    // Latin-1.
    const std::pair<const char*, const char*> colours[] = {
        {"{bg_main}", KOVA_THEME.bg_main},
        {"{bg_card}", KOVA_THEME.bg_card},
        {"{primary}", KOVA_THEME.primary},
        {"{secondary}", KOVA_THEME.secondary},
        {"{text}", KOVA_THEME.text},
        {"{text_dark}", KOVA_THEME.text_dark},
        {"{border}", KOVA_THEME.border},
        {"{input_bg}", KOVA_THEME.input_bg},
        {"{hover_primary}", kHoverPrimary},
        {"{hover_secondary}", kHoverSecondary},
        {"{bug}", kBugButton},
        {"{link}", kLinkColour},
        {"{log_bg}", kLogBackground},
        {"{tip_bg}", kTipBackground},
    };
    // QString::replace changes every occurrence, so a colour used by several rules is filled in
    // once per name. The braces keep one placeholder from matching inside another.
    for (const auto& [name, colour] : colours)
        sheet.replace(QLatin1String(name), QLatin1String(colour));
    return sheet;
}

// Sets the Fusion style, then the palette, then the style sheet, in that order.
void apply_dark_appearance(QApplication& app) {
    app.setStyle(QStyleFactory::create("Fusion"));
    const QColor window("#242424");
    const QColor base("#1d1e1e");
    const QColor text("#dce4ee");
    const QColor accent("#1f6aa5");  // the blue accent
    const QColor disabled_text("#7a7a7a");
    // Roles left unset keep the default QPalette values.
    QPalette p;
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    // This uses the same kTipBackground as the sheet's {tip_bg}, so palette-drawn tooltips match
    // the tip_window rules.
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
    // Only these three roles get a separate disabled colour. Every other role looks the same
    // whether enabled or not.
    p.setColor(QPalette::Disabled, QPalette::Text, disabled_text);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, disabled_text);
    p.setColor(QPalette::Disabled, QPalette::WindowText, disabled_text);
    app.setPalette(p);
    // The sheet is installed last, and its rules take precedence over the palette for the widgets
    // they match.
    app.setStyleSheet(app_style_sheet());
}

// Sizes are set in pixels, not points. bold only switches the weight between normal and bold.
QFont ui_font(int pixel_size, bool bold) {
    // The font check runs once, at the first call, and the result is kept for later calls. Fonts
    // added afterwards are not seen.
    static const bool has_roboto = QFontDatabase::families().contains(QStringLiteral("Roboto"));
    // Without Roboto, the application font keeps its family and takes only the requested pixel
    // size and weight.
    QFont font = has_roboto ? QFont(QStringLiteral("Roboto")) : QApplication::font();
    font.setPixelSize(pixel_size);
    font.setBold(bold);
    return font;
}

}  // namespace zazava
