// The window's colours (KOVA_THEME and the few given directly), its fonts and the dark
// appearance that every window of the program starts under.
#pragma once

#include <QFont>
#include <QString>

class QApplication;

namespace zazava {

// The eight named colours of the window and the settings form.
struct KovaTheme {
    const char* bg_main = "#050505";
    const char* bg_card = "#111116";
    const char* primary = "#ff9f1c";
    const char* secondary = "#ff4500";
    const char* text = "#ffffff";
    const char* text_dark = "#000000";
    const char* border = "#2a2a35";
    const char* input_bg = "#0a0a0e";
};

inline constexpr KovaTheme KOVA_THEME{};

// Colours used outside the table.
inline constexpr const char* kHoverPrimary = "#e08e1b";    // Browse, GENERATE SHORTS
inline constexpr const char* kHoverSecondary = "#cc3700";  // STOP
inline constexpr const char* kBugButton = "darkred";
inline constexpr const char* kLinkColour = "cyan";
inline constexpr const char* kLogBackground = "#000000";
inline constexpr const char* kTipBackground = "#333333";

// The one style sheet of the program, built from KOVA_THEME: every themed widget is picked by
// its object name (or, for the entries, by the `entry` property that create_entry sets).
QString app_style_sheet();

// The dark palette with the blue accent on the Fusion style, and the style sheet above.
// Call before any window exists.
void apply_dark_appearance(QApplication& app);

// Roboto when the font is installed, the toolkit's own family otherwise; sizes in pixels.
QFont ui_font(int pixel_size, bool bold = false);

}  // namespace zazava
