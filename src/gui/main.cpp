// The program's default entry: the desktop window.
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gui/app.h"
#include "gui/theme.h"

namespace {

bool set(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// On X11 and Wayland desktops, a window needs one of the two displays, unless a platform was
// chosen explicitly (QT_QPA_PLATFORM or -platform, e.g. offscreen). Without one Qt aborts with
// a core dump; say so plainly instead.
bool display_missing(int argc, char** argv) {
#if defined(__linux__) || defined(__FreeBSD__)
    if (set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM")) return false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            return false;
    return true;
#else
    (void)argc;
    (void)argv;
    return false;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    if (display_missing(argc, argv)) {
        std::fprintf(stderr,
                     "No display to open the window on (neither DISPLAY nor WAYLAND_DISPLAY is "
                     "set): run the command line instead, zazava-cli <Twitch VOD URL or local "
                     "file>\n");
        return 1;
    }
    QApplication app(argc, argv);
    zazava::apply_dark_appearance(app);  // before the window exists
    return zazava::exec_until_closed(app, new zazava::App);
}
