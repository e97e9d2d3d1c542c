/*
 * Turns stage reports into the line that a front end shows. report_progress sanitises the fraction
 * before calling the listener, ProgressClock times each stage from its first report to estimate
 * what is left, and progress_text joins stage, percent, clip count and format_clock's text.
 */
#include "core/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zazava {

void report_progress(const ProgressCallback& progress, Progress report) {
    if (!progress) return;
    // std::clamp passes NaN through unchanged, so NaN is tested first and becomes 0.
    report.fraction = std::isnan(report.fraction) ? 0.0 : std::clamp(report.fraction, 0.0, 1.0);
    progress(report);
}

double ProgressClock::seconds_left(const Progress& report, double now_s) {
    if (report.stage != stage_) {
        stage_ = report.stage;
        start_s_ = now_s;
        start_fraction_ = report.fraction;
        return -1.0;
    }
    const double done = report.fraction - start_fraction_;
    const double spent = now_s - start_s_;
    // Too early to tell: less than one second or one percent measured.
    if (spent < 1.0 || done < 0.01) return -1.0;
    // The rate since the stage's first report is assumed to hold: first seen at 10 s with 0.2
    // done, now 40 s with 0.5 done gives 30 * 0.5 / 0.3 = 50 s left.
    return spent * (1.0 - report.fraction) / done;
}

std::string format_clock(double seconds) {
    if (!(seconds > 0.0)) seconds = 0.0;
    // Adding 0.5 rounds to the nearest second, and the cap keeps the conversion within long long;
    // 3725.4 s gives "1:02:05".
    const auto total = static_cast<long long>(std::min(seconds, 1e12) + 0.5);
    char text[48];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60,
                      total % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
    return text;
}

std::string progress_text(const Progress& report, double seconds_left) {
    const int percent = static_cast<int>(std::floor(std::clamp(report.fraction, 0.0, 1.0) * 100));
    std::string text = report.stage + " " + std::to_string(percent) + "%";
    if (report.clip_count > 0)
        text += " - Clip " + std::to_string(report.clip) + "/" + std::to_string(report.clip_count);
    if (seconds_left >= 0.0 && report.fraction < 1.0)
        text += " - about " + format_clock(seconds_left) + " left";
    return text;
}

}  // namespace zazava
