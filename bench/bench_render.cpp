// Renders one clip with process_clip and prints the wall time in seconds, for run_render.sh.
//   bench_render SOURCE START END OUTPUT [FACECAM_POSITION]
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "core/editor.h"

int main(int argc, char** argv) {
    if (argc < 5 || argc > 6) {
        std::fprintf(stderr, "usage: %s SOURCE START END OUTPUT [FACECAM_POSITION]\n", argv[0]);
        return 2;
    }
    const std::string position = argc == 6 ? argv[5] : "None";
    const auto t0 = std::chrono::steady_clock::now();
    try {
        zazava::process_clip(argv[1], std::stod(argv[2]), std::stod(argv[3]), argv[4], position);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
    std::printf("%.3f\n", dt.count());
    return 0;
}
