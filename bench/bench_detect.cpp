// Runs one detector on a recording and reports its wall time and the process's peak memory.
//   bench_detect FILE [smart|legacy]
// The detector's own lines go to standard output; the figures go to standard error as
// "seconds=<s> peak_rss_mb=<MB> base_rss_mb=<MB> segments=<n>", base being the memory of the
// loaded program before the detection starts.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "core/analyzer.h"

namespace {

double current_rss_mb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0.0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: bench_detect FILE [smart|legacy]\n";
        return 2;
    }
    const std::string path = argv[1];
    const bool smart = argc < 3 || std::strcmp(argv[2], "legacy") != 0;

    const double base_rss = current_rss_mb();
    auto t0 = std::chrono::steady_clock::now();
    zazava::Segments segments;
    try {
        segments = smart ? zazava::analyze_audio_smart(path, zazava::SmartConfig{})
                         : zazava::find_loud_segments_legacy(path);
    } catch (const std::exception& e) {
        std::cerr << "detection failed: " << e.what() << "\n";
        return 1;
    }
    auto t1 = std::chrono::steady_clock::now();

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::fprintf(stderr, "seconds=%.3f peak_rss_mb=%.1f base_rss_mb=%.1f segments=%zu\n",
                 std::chrono::duration<double>(t1 - t0).count(), usage.ru_maxrss / 1024.0, base_rss,
                 segments.size());
    return 0;
}
