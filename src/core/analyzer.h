// Highlight detection from the audio track: the voice-band detector, the loudness detector and
// the entry point that chooses between them. Each detector is split in two: the reading of the
// track into a per-chunk profile, and the decision logic from profile to segments, which is
// exposed here so that it can be run on profiles typed in as numbers.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/media_audio.h"
#include "core/progress.h"
#include "core/segments.h"

namespace zazava {

// What a detector measured, handed out for the picture of a run: the per-chunk profile and the
// line its chunks were held against. Filled only when the track could be opened.
struct AnalysisTrace {
    bool voice_band = false;         // voice-band energies, else RMS levels
    double duration_s = 0.0;         // the track's duration
    std::vector<double> timestamps;  // chunk stamps, seconds
    std::vector<double> values;      // `energies` or `rms_values`, parallel to timestamps
    std::vector<double> background;  // voice band: `rolling_mean`, parallel to timestamps
    double multiplier = 0.0;         // voice band: the multiplier of the pass returned
    double threshold = 0.0;          // loudness: the threshold
};

// Voice-band detector. Prints its progress to standard output.
// Both report the share of the track read so far through `progress`.
// Both fill `trace`, when given, with what they measured.
Segments analyze_audio_smart(const std::string& video_path, const SmartConfig& config = {},
                             const ProgressCallback& progress = {}, AnalysisTrace* trace = nullptr);

// Loudness detector. Prints its progress to standard output.
Segments find_loud_segments_legacy(const std::string& video_path, double threshold = 0.05,
                                   double min_d = 10.0, double max_d = 60.0, double padding = 2.0,
                                   const ProgressCallback& progress = {},
                                   AnalysisTrace* trace = nullptr);

// The detector entry: the voice-band detector when smart_config is given and its smart_audio is
// on, else the loudness detector. chat_segments is accepted and not used.
Segments find_loud_segments(const std::string& video_path, double threshold = 0.05,
                            double min_d = 10.0, double max_d = 60.0, double padding = 2.0,
                            const ChatSegments& chat_segments = {},
                            const std::optional<SmartConfig>& smart_config = std::nullopt,
                            const ProgressCallback& progress = {}, AnalysisTrace* trace = nullptr);

// ---- Measurements of one chunk ----

// The voice band, both ends included.
inline constexpr double kVoiceLowHz = 300.0;
inline constexpr double kVoiceHighHz = 3400.0;

// Measures the voice-band energy of chunks: the mean magnitude of the unnormalised real DFT bins
// whose frequency lies within the voice band, over the mono mix (mean of the channels), with no
// window function. One FFTW plan per chunk length, made on first use and reused; FFTW's planner
// is not thread-safe, so planning is serialised process-wide. One meter serves one thread.
class VoiceBandMeter {
  public:
    explicit VoiceBandMeter(int sample_rate);
    ~VoiceBandMeter();
    VoiceBandMeter(const VoiceBandMeter&) = delete;
    VoiceBandMeter& operator=(const VoiceBandMeter&) = delete;

    // Energy of n mono samples; 0.0 when no bin falls inside the band.
    double energy(const double* mono, std::size_t n);
    // Energy of a chunk's mono mix.
    double energy(const AudioChunk& chunk);

    // How many plans were made so far (one per distinct chunk length).
    std::size_t plans_made() const;

  private:
    struct Plan;
    Plan& plan_for(std::size_t n);
    double band_mean(Plan& p);  // transforms p's input, averages the voice-band magnitudes
    int sample_rate_;
    std::map<std::size_t, std::unique_ptr<Plan>> plans_;
};

// RMS level over every sample of every channel (no mixing to mono).
double chunk_rms(const AudioChunk& chunk);

// ---- Voice-band detector: profile to segments ----

inline constexpr std::size_t kWindowChunks = 120;  // one minute of half seconds
inline constexpr double kMinVolume = 0.02;
inline constexpr double kBackgroundFactor = 1.1;
inline constexpr int kMaxIterations = 5;
inline constexpr double kMultiplierDecay = 0.8;
inline constexpr double kMultiplierFloor = 1.6;

// The moving background of each position (the energies of positions i-60 .. i+59 that exist,
// summed and always divided by 120), raised to 0.02 x the largest energy: `rolling_mean`.
std::vector<double> rolling_background(const std::vector<double>& energies);

// Energy over background; NaN where the background is 0 (an all-silent profile), which is never
// a spike.
std::vector<double> background_scores(const std::vector<double>& energies,
                                      const std::vector<double>& rolling_mean);

struct Window {
    double start = 0.0;
    double end = 0.0;
};

// The window around a peak stamped t on a track of `duration` seconds: the rolls, the shrink to
// max_duration, the widening to min_duration and the pinning to the ends. nullopt when the
// window still falls short of min_duration.
std::optional<Window> place_voice_window(double t, double duration, const SmartConfig& config);

// Sorts candidates by start (stably) and folds each one that starts before the current segment
// ends into it, capping a grown segment at max_duration. Touching segments stay apart.
Segments merge_candidates(Segments candidates, double max_duration);

// One pass at `multiplier`: runs of positions scoring strictly above it, one candidate per run
// around its most energetic position, checked against the background, then merged.
Segments detect_voice_pass(const std::vector<double>& timestamps,
                           const std::vector<double>& energies,
                           const std::vector<double>& rolling_mean,
                           const std::vector<double>& scores, double multiplier,
                           const SmartConfig& config, double duration);

// Background, scores and the passes with the falling multiplier, printing the pass lines to
// `out`. timestamps and energies are parallel, in time order. `trace`, when given, receives
// the background and the multiplier of the pass whose segments are returned.
Segments select_voice_segments(const std::vector<double>& timestamps,
                               const std::vector<double>& energies, double duration,
                               const SmartConfig& config, std::ostream& out,
                               AnalysisTrace* trace = nullptr);

// ---- Loudness detector: profile to segments ----

// Runs of at least a second of chunks louder than threshold, padded, lengthened at the end to
// min_d and cut to max_d. Segments may overlap.
Segments select_loud_segments(const std::vector<double>& timestamps,
                              const std::vector<double>& rms_values, double duration,
                              double threshold, double min_d, double max_d, double padding);

}  // namespace zazava
