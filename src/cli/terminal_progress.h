// The command line's progress: one line on standard error that rewrites itself, drawn only
// when standard error is a terminal. Standard output is left exactly as the stages write it.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "core/progress.h"

namespace zazava {

class TerminalProgress {
  public:
    // Draws on `out` when `enabled` (normally: standard error is a terminal).
    TerminalProgress(std::FILE* out, bool enabled);
    ~TerminalProgress();
    TerminalProgress(const TerminalProgress&) = delete;
    TerminalProgress& operator=(const TerminalProgress&) = delete;

    // The callback for run_pipeline, or none when nothing is drawn.
    ProgressCallback callback();

    // Erases the line, so that a line of standard output starts on a clean line.
    void clear();

  private:
    void show(const Progress& report);

    std::FILE* out_;
    bool enabled_;
    bool shown_ = false;
    std::string last_stage_;
    int last_clip_ = -1;
    std::chrono::steady_clock::time_point last_draw_{};
    ProgressClock clock_;
};

}  // namespace zazava
