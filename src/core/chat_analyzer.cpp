#include "core/chat_analyzer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "core/chat_export.h"
#include "core/chat_lines.h"
#include "core/chat_scan.h"
#include "core/interrupt.h"
#include "core/json_lex.h"

namespace zazava {

namespace {

// Beyond this many bins the analysis refuses the file: its latest time is nonsense, and a run
// of that many empty bins would take minutes to walk.
constexpr double kMaxBins = 1e9;

void say(const std::string& line) {
    std::cout << line << std::endl;
}

std::string in_quotes(std::string_view name) {
    return "\"" + std::string(name) + "\"";
}

void sort_times(std::vector<double>& times) {
    // A replay is written in time order, so the sort is usually a check.
    if (!std::is_sorted(times.begin(), times.end())) std::sort(times.begin(), times.end());
}

// hh:mm:ss.mmm anywhere in the line: the leftmost one, in seconds.
std::optional<double> first_timestamp(std::string_view line) {
    auto digit = [&](std::size_t i) { return is_ascii_digit(line[i]); };
    auto num = [&](std::size_t i, std::size_t len) {
        int v = 0;
        for (std::size_t k = 0; k < len; ++k) v = v * 10 + (line[i + k] - '0');
        return v;
    };
    std::size_t from = 0;
    while (from < line.size()) {
        // Every match has a ':' at its third place; try the colons from left to right.
        const void* hit = std::memchr(line.data() + from, ':', line.size() - from);
        if (!hit) break;
        std::size_t colon = static_cast<std::size_t>(static_cast<const char*>(hit) - line.data());
        from = colon + 1;
        if (colon < 2 || colon - 2 + 12 > line.size()) continue;
        std::size_t s = colon - 2;
        if (digit(s) && digit(s + 1) && digit(s + 3) && digit(s + 4) && line[s + 5] == ':' &&
            digit(s + 6) && digit(s + 7) && line[s + 8] == '.' && digit(s + 9) && digit(s + 10) &&
            digit(s + 11)) {
            int whole = (num(s, 2) * 3600 + num(s + 3, 2) * 60) + num(s + 6, 2);
            return static_cast<double>(whole) + num(s + 9, 3) / 1000.0;
        }
    }
    return std::nullopt;
}

bool ends_with(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix.data(), suffix.size()) == 0;
}

// The stored percentile as a number from 0 to 100.
double percentile_value(const Json& percentile) {
    std::optional<double> q;
    if (percentile.is_boolean()) q = percentile.get<bool>() ? 1.0 : 0.0;
    if (percentile.is_number()) q = percentile.get<double>();
    if (!q) {
        throw std::runtime_error("chat percentile must be a number from 0 to 100, not " +
                                 (percentile.is_string()
                                      ? "the text " + in_quotes(percentile.get<std::string>())
                                      : display_text(percentile)));
    }
    if (!(*q >= 0.0 && *q <= 100.0))
        throw std::runtime_error("chat percentile must be from 0 to 100, not " +
                                 display_text(percentile));
    return *q;
}

}  // namespace

std::vector<double> parse_chat_json(const std::string& json_path) {
    std::vector<double> times;
    std::optional<std::string> bad_time;
    std::optional<std::string> error;
    bool opened = false;
    try {
        // A line that parses as JSON had its texts checked as UTF-8 by the scan, and valid
        // JSON holds nothing but ASCII outside its texts; only the other lines need a check.
        LineReader reader(json_path, false);
        opened = true;
        std::string_view text;
        while (reader.next(text)) {
            ChatLine line;
            if (!scan_chat_line(text, line)) {
                reader.check_utf8(text);
                continue;  // blank, or not one JSON value
            }
            take_chat_line(line, reader.line_number(), times, bad_time);
        }
    } catch (const std::exception& e) {
        error = e.what();
    }
    // No message in JSON lines: the file may be a chat export, one document holding a
    // "comments" array. When it is, its reading replaces what the lines reader said.
    if (opened && times.empty() && !bad_time) {
        try {
            ChatExportResult exported = read_chat_export(json_path, times);
            if (exported.is_export) {
                error = exported.error;
                bad_time = exported.bad_time;
            }
        } catch (const std::exception&) {
            // Gone or unreadable since the first reading: keep that reading's outcome.
        }
    }
    if (error) say("Error parsing chat JSON: " + *error);
    // A time of the wrong kind is bad data rather than a bad file: the analysis fails.
    if (bad_time) throw std::runtime_error(*bad_time);
    sort_times(times);
    return times;
}

std::vector<double> parse_vtt(const std::string& vtt_path) {
    std::vector<double> times;
    try {
        LineReader reader(vtt_path);
        std::string_view line;
        while (reader.next(line)) {
            if (auto t = first_timestamp(line)) times.push_back(*t);
        }
    } catch (const std::exception& e) {
        say(std::string("Error parsing VTT: ") + e.what());
    }
    sort_times(times);
    return times;
}

ChatSegments analyze_chat(const std::string& chat_path, double bin_size, const Json& percentile,
                          ChatDensity* density) {
    if (chat_path.empty()) return {};
    say("Analyzing chat log: " + chat_path);

    std::vector<double> times;
    if (ends_with(chat_path, ".json")) {
        times = parse_chat_json(chat_path);
    } else if (ends_with(chat_path, ".vtt")) {
        times = parse_vtt(chat_path);
    } else {
        say("Unknown chat format.");
        return {};
    }
    if (times.empty()) {
        say("No chat messages found.");
        return {};
    }

    const double b = bin_size;
    if (!(std::isfinite(b) && b > 0.0))
        throw std::runtime_error("chat bin size must be a positive number of seconds, not " +
                                 format_double(b));

    // Edges e_k = k * b for k = 0 .. L-1; bins [e_j, e_j+1), the last one closed.
    const double t_last = times.back();
    const double edge_count = std::ceil((t_last + b) / b);
    if (!(edge_count >= 2.0))
        throw std::runtime_error("chat messages leave no time bins: the latest is at " +
                                 format_double(t_last) + " s");
    if (edge_count - 1.0 > kMaxBins)
        throw std::runtime_error("chat messages span too long a time: the latest is at " +
                                 format_double(t_last) + " s");
    const auto bins = static_cast<std::int64_t>(edge_count) - 1;
    auto edge = [b](std::int64_t k) { return static_cast<double>(k) * b; };

    // Only the bins that hold messages are stored, so memory follows the messages.
    std::vector<std::pair<std::int64_t, std::int64_t>> filled;  // (bin, count), bin ascending
    const double last_edge = edge(bins);
    for (double t : times) {
        if (t < 0.0 || t > last_edge) continue;
        auto j = static_cast<std::int64_t>(std::floor(t / b));
        j = std::clamp<std::int64_t>(j, 0, bins - 1);
        while (j > 0 && edge(j) > t) --j;
        while (j < bins - 1 && edge(j + 1) <= t) ++j;
        if (!filled.empty() && filled.back().first == j) {
            ++filled.back().second;
        } else {
            filled.emplace_back(j, 1);
        }
    }

    if (density) {
        density->bin_s = b;
        density->counts.clear();
        density->counts.reserve(filled.size());
        for (const auto& [bin, count] : filled) density->counts.emplace_back(edge(bin), count);
    }

    // The percentile of all counts, empty bins included, by linear interpolation.
    const double q = percentile_value(percentile);
    std::vector<std::int64_t> sorted_counts;
    sorted_counts.reserve(filled.size());
    for (const auto& bin : filled) sorted_counts.push_back(bin.second);
    std::sort(sorted_counts.begin(), sorted_counts.end());
    const std::int64_t zeros = bins - static_cast<std::int64_t>(sorted_counts.size());
    auto ranked = [&](std::int64_t k) {
        return k < zeros ? 0.0
                         : static_cast<double>(sorted_counts[static_cast<std::size_t>(k - zeros)]);
    };
    const std::int64_t n = bins;
    const double p = q / 100.0;
    const double v = static_cast<double>(n - 1) * p;
    double threshold;
    if (v >= static_cast<double>(n - 1)) {
        threshold = ranked(n - 1);
    } else {
        auto i = static_cast<std::int64_t>(std::floor(v));
        double g = v - static_cast<double>(i);
        double lo = ranked(i), hi = ranked(i + 1);
        // Interpolate from the nearer rank: exact at both ends, and 2 and 9 at the 95th
        // percentile give 8.65 rather than 8.649999999999999.
        threshold = g < 0.5 ? lo + (hi - lo) * g : hi - (hi - lo) * (1.0 - g);
    }
    say("Chat Activity Threshold: " + format_double(threshold) + " msgs per " + format_double(b) +
        "s");

    // Runs of consecutive active bins become windows; the end grows by one bin at a time.
    ChatSegments windows;
    auto add_run = [&](std::int64_t first, std::int64_t last) {
        double start = edge(first);
        double end = start + b;
        for (std::int64_t k = first + 1; k <= last; ++k) {
            if ((k & 0xFFFFF) == 0) check_interrupt();
            end += b;
        }
        windows.push_back({start, end});
    };
    if (threshold <= 0.0) {
        add_run(0, bins - 1);  // every bin reaches a threshold of zero, empty ones too
        return windows;
    }
    std::int64_t run_first = -1, run_last = -1;
    for (const auto& [bin, count] : filled) {
        if (static_cast<double>(count) < threshold) continue;
        if (run_first >= 0 && bin == run_last + 1) {
            run_last = bin;
            continue;
        }
        if (run_first >= 0) add_run(run_first, run_last);
        run_first = run_last = bin;
    }
    if (run_first >= 0) add_run(run_first, run_last);
    return windows;
}

}  // namespace zazava
