#include "cli/terminal_progress.h"

namespace zazava {

namespace {

double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

TerminalProgress::TerminalProgress(std::FILE* out, bool enabled) : out_(out), enabled_(enabled) {}

TerminalProgress::~TerminalProgress() {
    clear();
}

ProgressCallback TerminalProgress::callback() {
    if (!enabled_) return {};
    return [this](const Progress& report) { show(report); };
}

void TerminalProgress::clear() {
    if (!shown_) return;
    std::fputs("\r\033[K", out_);
    std::fflush(out_);
    shown_ = false;
}

void TerminalProgress::show(const Progress& report) {
    const double left = clock_.seconds_left(report, seconds_now());
    const bool finished = report.fraction >= 1.0;
    const bool changed = report.stage != last_stage_ || report.clip != last_clip_;
    const auto now = std::chrono::steady_clock::now();
    // At most ten drawings a second, besides the first and the last of each stage or clip.
    if (!changed && !finished && now - last_draw_ < std::chrono::milliseconds(100)) return;
    last_stage_ = report.stage;
    last_clip_ = report.clip;
    last_draw_ = now;
    if (finished) {
        // The stage is over: the next lines of the stages start on a clean line.
        clear();
        return;
    }
    // The cursor goes back to the start of the line, so that whatever a stage prints next
    // writes over the progress rather than after it.
    std::fprintf(out_, "\r\033[K%s\r", progress_text(report, left).c_str());
    std::fflush(out_);
    shown_ = true;
}

}  // namespace zazava
