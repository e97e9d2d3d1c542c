// Times analyze_chat on a chat replay file: each run reads, sorts, bins and thresholds the
// whole file. Prints one "seconds" line per run, the windows found and the peak resident
// memory, which should follow the number of messages rather than the size of the file.
//   bench_chat FILE [RUNS]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/chat_analyzer.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: bench_chat FILE [RUNS]\n";
        return 2;
    }
    const std::string path = argv[1];
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;

    std::vector<double> seconds;
    std::size_t windows = 0;
    for (int i = 0; i < runs; ++i) {
        // The analysis prints its own lines; keep them out of the figures.
        std::ostringstream sink;
        auto* old = std::cout.rdbuf(sink.rdbuf());
        auto t0 = std::chrono::steady_clock::now();
        auto result = zazava::analyze_chat(path);
        auto t1 = std::chrono::steady_clock::now();
        std::cout.rdbuf(old);
        if (i == 0) std::cerr << sink.str();
        windows = result.size();
        seconds.push_back(std::chrono::duration<double>(t1 - t0).count());
        std::printf("seconds %.4f\n", seconds.back());
    }
    std::sort(seconds.begin(), seconds.end());
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("median %.4f\n", seconds[seconds.size() / 2]);
    std::printf("windows %zu\n", windows);
    std::printf("peak_rss_mb %.1f\n", usage.ru_maxrss / 1024.0);
    return 0;
}
