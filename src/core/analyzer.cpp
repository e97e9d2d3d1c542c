/*
 * Measures a recording's audio chunk by chunk and turns the measurements into clip segments. A
 * ChunkPrefetcher decodes chunks on its own thread a few ahead, while the caller's thread measures
 * each one, either as voice-band energy through a cached FFTW plan or as plain RMS. The voice-band
 * path scores each chunk against a rolling background and repeats detection passes with a
 * shrinking multiplier until enough segments are found. The loudness path keeps each run of chunks
 * above a fixed threshold. find_loud_segments picks between the two paths.
 */
#include "core/analyzer.h"

#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <iostream>
#include <limits>
#include <mutex>
#include <thread>

#include "core/interrupt.h"
#include "core/json_text.h"

namespace zazava {
namespace {

// stamp_of multiplies a chunk's index by this, so stamps rise in step with chunk order.
constexpr double kChunkSeconds = AudioTrack::kChunkSeconds;

// std::endl flushes after every line, so each message shows up while a long analysis is still
// running.
void say(std::ostream& out, const std::string& line) {
    out << line << std::endl;
}

// FFTW's planner keeps global state and is not thread-safe; executing a plan is.
std::mutex& fftw_planner_mutex() {
    static std::mutex m;
    return m;
}

// Decodes the track on a second thread, a few chunks ahead, while the caller measures the
// previous ones on its own thread: decoding and the transforms overlap. A small pool of chunk
// buffers is recycled, so memory stays flat however long the track. The decoder thread is
// stopped and joined on every way out (errors and Ctrl+C included).
class ChunkPrefetcher {
  public:
    // The pool is filled before the thread starts, because the worker waits on a non-empty free_
    // and would otherwise block at once.
    explicit ChunkPrefetcher(AudioTrack& track) : track_(track) {
        free_.resize(kPoolSize);
        worker_ = std::thread([this] { run(); });
    }
    // The worker only sees stop_ while it waits for a buffer. If it is inside next_chunk, join
    // waits for that call to return first.
    ~ChunkPrefetcher() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        worker_.join();
    }
    ChunkPrefetcher(const ChunkPrefetcher&) = delete;
    ChunkPrefetcher& operator=(const ChunkPrefetcher&) = delete;

    // Calls fn for each chunk in order, on the caller's thread. Rethrows a decoding error.
    void for_each(const std::function<void(const AudioChunk&)>& fn) {
        for (;;) {
            check_interrupt();
            AudioChunk chunk;
            {
                std::unique_lock lock(mutex_);
                // Wake up now and then so that Ctrl+C is seen even while the decoder is stuck.
                if (!cv_.wait_for(lock, std::chrono::milliseconds(100),
                                  [this] { return !full_.empty() || done_; }))
                    continue;
                // An empty queue here means done_ is set. Chunks queued before the end are all
                // handed out first, then the call returns on a normal end or rethrows the
                // decoder's error on this thread.
                if (full_.empty()) {
                    if (error_) std::rethrow_exception(error_);
                    return;
                }
                // The buffer goes back to free_ after fn, so only kPoolSize buffers ever exist and
                // the decoder can never run more than that many chunks ahead.
                chunk = std::move(full_.front());
                full_.pop_front();
            }
            cv_.notify_all();
            fn(chunk);
            {
                std::lock_guard lock(mutex_);
                free_.push_back(std::move(chunk));
            }
            cv_.notify_all();
        }
    }

  private:
    // Bounds memory. At most this many decoded chunks, counting the one being measured, are alive
    // at once.
    static constexpr std::size_t kPoolSize = 4;

    // Decoding runs outside the lock, so the caller can take and measure queued chunks in the
    // meantime. A false result or an exception ends the thread.
    void run() {
        for (;;) {
            AudioChunk chunk;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [this] { return stop_ || !free_.empty(); });
                if (stop_) return;
                chunk = std::move(free_.back());
                free_.pop_back();
            }
            // Stays false when next_chunk throws, so an error takes the same ending path as the
            // end of the track.
            bool got = false;
            std::exception_ptr error;
            try {
                got = track_.next_chunk(chunk);
            } catch (...) {
                error = std::current_exception();
            }
            {
                std::lock_guard lock(mutex_);
                if (got) {
                    full_.push_back(std::move(chunk));
                } else {
                    // Null on a normal end, so for_each simply returns.
                    error_ = error;
                    done_ = true;
                }
            }
            cv_.notify_all();
            if (!got) return;
        }
    }

    AudioTrack& track_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<AudioChunk> full_;
    std::vector<AudioChunk> free_;
    bool stop_ = false;
    bool done_ = false;
    std::exception_ptr error_;
    std::thread worker_;
};

// Opens the track, or prints the loading error and returns nothing.
std::unique_ptr<AudioTrack> open_track(const std::string& video_path) {
    // On failure the callers return no segments, so a load error looks like an empty result apart
    // from the printed line.
    try {
        return std::make_unique<AudioTrack>(video_path);
    } catch (const std::exception& e) {
        say(std::cout, std::string("Error loading audio: ") + e.what());
        return nullptr;
    }
}

double stamp_of(const AudioChunk& chunk) {
    return static_cast<double>(chunk.index) * kChunkSeconds;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Measurements

struct VoiceBandMeter::Plan {
    // in and out are the buffers the plan is bound to. Both stay null, with no plan, when the band
    // holds no bins.
    std::size_t n = 0;
    double* in = nullptr;
    fftw_complex* out = nullptr;
    fftw_plan plan = nullptr;
    std::size_t lo = 1, hi = 0;  // voice bins, inclusive; empty when lo > hi

    // fftw_destroy_plan touches planner state, so it needs the same lock as planning.
    ~Plan() {
        std::lock_guard lock(fftw_planner_mutex());
        if (plan) fftw_destroy_plan(plan);
        fftw_free(in);
        fftw_free(out);
    }
};

VoiceBandMeter::VoiceBandMeter(int sample_rate) : sample_rate_(sample_rate) {}
VoiceBandMeter::~VoiceBandMeter() = default;

// One plan per distinct chunk length met, for example two when the final chunk is shorter than the
// rest.
std::size_t VoiceBandMeter::plans_made() const {
    return plans_.size();
}

// Plans are cached by length n, so a track of equal-length chunks plans once and then reuses that
// plan.
VoiceBandMeter::Plan& VoiceBandMeter::plan_for(std::size_t n) {
    auto it = plans_.find(n);
    if (it != plans_.end()) return *it->second;

    auto p = std::make_unique<Plan>();
    p->n = n;
    // Bin k stands for k x rate / n Hz; compare in whole numbers so that the band's ends are
    // included exactly.
    const auto rate = static_cast<long double>(sample_rate_);
    const auto nn = static_cast<long double>(n);
    // With rate 48000 and n 4800 each bin is 10 Hz wide. lo is the first bin at or above the low
    // edge, and hi the last at or below the high edge.
    const auto lo = static_cast<std::size_t>(std::ceil(kVoiceLowHz * nn / rate));
    auto hi = static_cast<std::size_t>(std::floor(kVoiceHighHz * nn / rate));
    // n/2 is the last of the n/2+1 outputs of a real transform.
    hi = std::min(hi, n / 2);
    p->lo = lo;
    p->hi = hi;
    // For very short inputs the band can fall between two bins. Then nothing is allocated and
    // energy returns 0.
    if (lo <= hi) {
        p->in = fftw_alloc_real(n);
        p->out = fftw_alloc_complex(n / 2 + 1);
        // p owns the buffers, so throwing here frees whatever was already allocated.
        if (!p->in || !p->out) throw std::bad_alloc();
        std::lock_guard lock(fftw_planner_mutex());
        p->plan = fftw_plan_dft_r2c_1d(static_cast<int>(n), p->in, p->out, FFTW_ESTIMATE);
        if (!p->plan) throw std::runtime_error("cannot plan a transform of " + std::to_string(n));
    }
    return *plans_.emplace(n, std::move(p)).first->second;
}

double VoiceBandMeter::energy(const double* mono, std::size_t n) {
    if (n == 0) return 0.0;
    Plan& p = plan_for(n);
    if (p.lo > p.hi) return 0.0;
    // The plan is bound to p.in, so samples must be copied into it rather than passed directly.
    std::copy(mono, mono + n, p.in);
    return band_mean(p);
}

// Mean unnormalised magnitude over bins lo..hi. The result therefore grows with n, and energies
// are only comparable between chunks of equal length. Callers return early when lo > hi, so the
// divisor is never zero.
double VoiceBandMeter::band_mean(Plan& p) {
    fftw_execute(p.plan);
    double sum = 0.0;
    for (std::size_t k = p.lo; k <= p.hi; ++k)
        sum += std::sqrt(p.out[k][0] * p.out[k][0] + p.out[k][1] * p.out[k][1]);
    return sum / static_cast<double>(p.hi - p.lo + 1);
}

// Down-mixes interleaved frames by averaging the channels. For example, a stereo frame of 0.4 and
// 0.2 enters the transform as 0.3.
double VoiceBandMeter::energy(const AudioChunk& chunk) {
    const std::size_t n = chunk.frames;
    if (n == 0) return 0.0;
    Plan& p = plan_for(n);
    if (p.lo > p.hi) return 0.0;
    const int ch = chunk.channels;
    const double* s = chunk.samples.data();
    if (ch == 1) {
        std::copy(s, s + n, p.in);
    } else {
        for (std::size_t f = 0; f < n; ++f) {
            double sum = 0.0;
            for (int c = 0; c < ch; ++c) sum += s[f * ch + c];
            p.in[f] = sum / ch;
        }
    }
    return band_mean(p);
}

// Takes the RMS over every interleaved sample of every channel, without down-mixing. For example,
// samples 3 and 4 give sqrt(12.5) ≈ 3.54.
double chunk_rms(const AudioChunk& chunk) {
    const std::size_t count = chunk.frames * static_cast<std::size_t>(chunk.channels);
    if (count == 0) return 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) sum += chunk.samples[i] * chunk.samples[i];
    return std::sqrt(sum / static_cast<double>(count));
}

// ---------------------------------------------------------------------------------------------
// Voice-band detector: decision logic

std::vector<double> rolling_background(const std::vector<double>& energies) {
    const std::size_t m = energies.size();
    std::vector<double> rolling(m, 0.0);
    if (m == 0) return rolling;
    // The floor is kMinVolume times the loudest chunk. If every energy is zero, the floor and the
    // background are zero too.
    const double floor = kMinVolume * *std::max_element(energies.begin(), energies.end());
    constexpr std::size_t before = kWindowChunks / 2;     // 60 positions before i
    constexpr std::size_t after = kWindowChunks / 2 - 1;  // 59 after it
    for (std::size_t i = 0; i < m; ++i) {
        // Summed directly, in position order: 120 additions per position is cheap even for
        // many hours, and the result does not depend on the history of a running sum.
        const std::size_t a = i >= before ? i - before : 0;
        // Near either end fewer positions are summed, yet the sum is still divided by
        // kWindowChunks. At i = 0 only 60 values count, so the background there is about half the
        // local mean unless the floor lifts it.
        const std::size_t b = std::min(m - 1, i + after);
        double sum = 0.0;
        for (std::size_t j = a; j <= b; ++j) sum += energies[j];
        rolling[i] = std::max(sum / static_cast<double>(kWindowChunks), floor);
    }
    return rolling;
}

std::vector<double> background_scores(const std::vector<double>& energies,
                                      const std::vector<double>& rolling_mean) {
    std::vector<double> scores(energies.size());
    for (std::size_t i = 0; i < energies.size(); ++i)
        scores[i] = rolling_mean[i] > 0.0 ? energies[i] / rolling_mean[i]
                                          : std::numeric_limits<double>::quiet_NaN();
    return scores;
}

// Places a window from pre_roll before the peak to post_roll after it, clipped to [0, duration].
// Too long a window is shrunk, too short a one is widened. With t = 100, pre 30, post 50 and max
// 40, k = 0.5 and the window is [85, 125].
std::optional<Window> place_voice_window(double t, double duration, const SmartConfig& config) {
    const double pre = config.pre_roll;
    const double post = config.post_roll;
    const double min_d = config.min_duration;
    const double max_d = config.max_duration;
    const double d = duration;

    double start = std::max(0.0, t - pre);
    double end = std::min(d, t + post);
    if (end - start > max_d && pre + post > 0) {
        // Both rolls shrink alike, so the peak keeps its relative place.
        const double k = max_d / (pre + post);
        start = std::max(0.0, t - pre * k);
        end = std::min(d, t + post * k);
    }
    if (end - start < min_d) {
        // Widens both sides by half the shortfall, then pushes any part cut off by an edge to the
        // other side. With t = 1, pre 0, post 2, min 10 and d 100: [1, 3] becomes [0, 7], then [0,
        // 10].
        const double h = (min_d - (end - start)) / 2.0;
        start = std::max(0.0, start - h);
        end = std::min(d, end + h);
        if (end - start < min_d) {
            if (start == 0.0)
                end = std::min(d, min_d);
            else if (end == d)
                start = std::max(0.0, d - min_d);
        }
    }
    // Only reached when the duration itself is shorter than min_duration.
    if (end - start < min_d) return std::nullopt;
    return Window{start, end};
}

// Joins overlapping candidates and keeps the higher score. Windows that only touch (next.start ==
// current.end) stay apart. [0, 30] and [20, 50] with max 40 become [0, 40], and later candidates
// are compared with that capped end.
Segments merge_candidates(Segments candidates, double max_duration) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Segment& a, const Segment& b) { return a.start < b.start; });
    Segments merged;
    if (candidates.empty()) return merged;
    Segment current = candidates.front();
    for (std::size_t i = 1; i < candidates.size(); ++i) {
        const Segment& next = candidates[i];
        if (next.start < current.end) {
            current.end = std::max(current.end, next.end);
            current.score = std::max(current.score, next.score);
            if (current.end - current.start > max_duration)
                current.end = current.start + max_duration;
        } else {
            merged.push_back(current);
            current = next;
        }
    }
    merged.push_back(current);
    return merged;
}

Segments detect_voice_pass(const std::vector<double>& timestamps,
                           const std::vector<double>& energies,
                           const std::vector<double>& rolling_mean,
                           const std::vector<double>& scores, double multiplier,
                           const SmartConfig& config, double duration) {
    const std::size_t m = energies.size();
    Segments candidates;
    std::size_t i = 0;
    while (i < m) {
        // Written as a negation so that NaN scores are skipped.
        if (!(scores[i] > multiplier)) {
            ++i;
            continue;
        }
        std::size_t run_end = i;
        while (run_end < m && scores[run_end] > multiplier) ++run_end;

        // One candidate per run above the multiplier, placed on the chunk with the highest energy
        // rather than the highest score.
        std::size_t peak = i;  // the first of equal largest energies
        for (std::size_t j = i + 1; j < run_end; ++j)
            if (energies[j] > energies[peak]) peak = j;
        i = run_end;

        const double t = timestamps[peak];
        const std::optional<Window> w = place_voice_window(t, duration, config);
        if (!w) continue;

        // The chunks stamped within [start, end) must stand above the peak's background, or the
        // burst was a lone click in a quiet stretch.
        const auto a = static_cast<std::size_t>(
            std::lower_bound(timestamps.begin(), timestamps.end(), w->start) - timestamps.begin());
        const auto b = static_cast<std::size_t>(
            std::lower_bound(timestamps.begin(), timestamps.end(), w->end) - timestamps.begin());
        if (b > a) {
            double sum = 0.0;
            for (std::size_t j = a; j < b; ++j) sum += energies[j];
            const double mean = sum / static_cast<double>(b - a);
            if (mean < kBackgroundFactor * rolling_mean[peak]) continue;
        }
        candidates.push_back(Segment{w->start, w->end, scores[peak]});
    }
    return merge_candidates(std::move(candidates), config.max_duration);
}

// Each pass is logged. If a pass finds fewer than min_shorts segments, the multiplier is
// multiplied by kMultiplierDecay and detection runs again. The loop stops at the goal, when the
// new multiplier drops below kMultiplierFloor (a pass with it never runs), or after kMaxIterations
// passes, returning the last pass's segments.
Segments select_voice_segments(const std::vector<double>& timestamps,
                               const std::vector<double>& energies, double duration,
                               const SmartConfig& config, std::ostream& out, AnalysisTrace* trace) {
    if (energies.empty()) return {};
    const std::vector<double> rolling_mean = rolling_background(energies);
    const std::vector<double> scores = background_scores(energies, rolling_mean);
    if (trace) trace->background = rolling_mean;

    double multiplier = config.audio_multiplier;
    Segments found_segments;
    for (int n = 1;; ++n) {
        if (trace) trace->multiplier = multiplier;  // the last pass run is the one returned
        say(out, "  - Iteration " + std::to_string(n) + ": Detection with multiplier " +
                     format_fixed(multiplier, 2) + "...");
        found_segments = detect_voice_pass(timestamps, energies, rolling_mean, scores, multiplier,
                                           config, duration);
        const auto count = static_cast<std::int64_t>(found_segments.size());
        say(out, "    > Found " + std::to_string(count) +
                     " segments (Goal: " + std::to_string(config.min_shorts) + ")");
        if (count >= config.min_shorts) return found_segments;
        multiplier *= kMultiplierDecay;
        if (multiplier < kMultiplierFloor) {
            say(out, "    > Multiplier reached floor (1.6). Stopping to avoid low quality.");
            return found_segments;
        }
        if (n >= kMaxIterations) return found_segments;
    }
}

// ---------------------------------------------------------------------------------------------
// Loudness detector: decision logic

Segments select_loud_segments(const std::vector<double>& timestamps,
                              const std::vector<double>& rms_values, double duration,
                              double threshold, double min_d, double max_d, double padding) {
    Segments result;
    const std::size_t m = rms_values.size();
    std::size_t i = 0;
    while (i < m) {
        if (!(rms_values[i] > threshold)) {
            ++i;
            continue;
        }
        const std::size_t a = i;
        while (i < m && rms_values[i] > threshold) ++i;
        const std::size_t z = i - 1;

        const double ta = timestamps[a];
        const double tz = timestamps[z];
        // Continues from i, which already points past the run, so a short run is simply dropped.
        if (tz - ta < 1.0) continue;  // at least three consecutive chunks

        double score = rms_values[a];
        for (std::size_t j = a + 1; j <= z; ++j) score = std::max(score, rms_values[j]);

        const double start = std::max(0.0, ta - padding);
        double end = std::min(duration, tz + padding);
        // Extends only the end. With ta = 10, tz = 12, padding 2 and min 10: [8, 14] becomes [8,
        // 18]. Near the track's end the duration limits this, so the segment can stay shorter than
        // min_d.
        if (end - start < min_d) end = std::min(duration, end + (min_d - (end - start)));
        if (end - start > max_d) end = start + max_d;
        result.push_back(Segment{start, end, score});
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// The detectors

namespace {

// The seconds read so far, as a share of the track's duration.
void report_read(const ProgressCallback& progress, const AudioChunk& chunk, double duration_s) {
    // With no callback, or a duration that is zero, negative or NaN, nothing is reported.
    // Otherwise a stamp of 19.5 in a 40 s track reports 0.5.
    if (!progress || !(duration_s > 0.0)) return;
    report_progress(progress, Progress{{}, (stamp_of(chunk) + 0.5) / duration_s, 0, 0});
}

}  // namespace

// The meter and prefetcher live in an inner block, so the decoder thread is joined and the plans
// freed before segment selection starts.
Segments analyze_audio_smart(const std::string& video_path, const SmartConfig& config,
                             const ProgressCallback& progress, AnalysisTrace* trace) {
    say(std::cout, "Running Smart Audio Analysis...");
    std::unique_ptr<AudioTrack> track = open_track(video_path);
    // On a load failure the trace is left untouched.
    if (!track) return {};

    const int rate = track->sample_rate();
    say(std::cout, "  - Computing Audio Energy Profile...");

    std::vector<double> timestamps;
    std::vector<double> energies;
    {
        VoiceBandMeter meter(rate);
        ChunkPrefetcher chunks(*track);
        chunks.for_each([&](const AudioChunk& chunk) {
            timestamps.push_back(stamp_of(chunk));
            energies.push_back(meter.energy(chunk));
            report_read(progress, chunk, track->duration());
        });
    }
    Segments found;
    if (!energies.empty())
        found = select_voice_segments(timestamps, energies, track->duration(), config, std::cout,
                                      trace);
    // The vectors are moved only after selection has read them. An empty track still fills the
    // trace, with empty vectors.
    if (trace) {
        trace->voice_band = true;
        trace->duration_s = track->duration();
        trace->timestamps = std::move(timestamps);
        trace->values = std::move(energies);
    }
    return found;
}

// Same flow as the smart path, but each chunk gets its plain RMS and runs are cut by a fixed
// threshold.
Segments find_loud_segments_legacy(const std::string& video_path, double threshold, double min_d,
                                   double max_d, double padding, const ProgressCallback& progress,
                                   AnalysisTrace* trace) {
    say(std::cout, "Running Legacy Analysis...");
    std::unique_ptr<AudioTrack> track = open_track(video_path);
    if (!track) return {};

    std::vector<double> timestamps;
    std::vector<double> rms_values;
    {
        ChunkPrefetcher chunks(*track);
        chunks.for_each([&](const AudioChunk& chunk) {
            rms_values.push_back(chunk_rms(chunk));
            timestamps.push_back(stamp_of(chunk));
            report_read(progress, chunk, track->duration());
        });
    }
    Segments found;
    if (!rms_values.empty())
        found = select_loud_segments(timestamps, rms_values, track->duration(), threshold, min_d,
                                     max_d, padding);
    if (trace) {
        trace->voice_band = false;
        trace->duration_s = track->duration();
        trace->threshold = threshold;
        trace->timestamps = std::move(timestamps);
        trace->values = std::move(rms_values);
    }
    return found;
}

// The smart path runs only when a config is given and its smart_audio is set. Otherwise the legacy
// path runs with the loose parameters.
Segments find_loud_segments(const std::string& video_path, double threshold, double min_d,
                            double max_d, double padding, const ChatSegments&,
                            const std::optional<SmartConfig>& smart_config,
                            const ProgressCallback& progress, AnalysisTrace* trace) {
    // The chat windows are accepted but the segments depend on the audio alone.
    if (smart_config && smart_config->smart_audio)
        return analyze_audio_smart(video_path, *smart_config, progress, trace);
    return find_loud_segments_legacy(video_path, threshold, min_d, max_d, padding, progress, trace);
}

}  // namespace zazava
