// The pipeline driver: one request from source to finished clips, with its log lines, its stop
// checkpoints and the error handling of each stage.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/config.h"
#include "core/downloader.h"
#include "core/files.h"
#include "core/media_thumbnail.h"
#include "core/progress.h"
#include "core/segments.h"
#include "core/timeline.h"

namespace zazava {

struct AnalysisTrace;
struct ChatDensity;

// The window's stop flag: set by the UI thread, tested by the driver.
class StopFlag {
  public:
    void set() { flag_.store(true); }
    void clear() { flag_.store(false); }
    bool is_set() const { return flag_.load(); }

  private:
    std::atomic<bool> flag_{false};
};

// The error that a set stop flag becomes at a checkpoint.
class StopRequested : public std::runtime_error {
  public:
    StopRequested() : std::runtime_error("Stopped by user.") {}
};

using Logger = std::function<void(const std::string&)>;

// The review of the highlights before rendering (setting review_highlights): what was found,
// and what the driver would make of it.
struct ReviewItem {
    Segment segment;
    bool kept = false;           // among the best max_shorts, which the driver would render
    media::Thumbnail thumbnail;  // from the middle of the segment; empty when there is none
};
struct ReviewRequest {
    std::vector<ReviewItem> items;     // every segment found, best score first
    std::optional<double> duration_s;  // of the recording, when known
};
// Returns the segments to render (any of them, with their start and end changed or not, in any
// order; none at all is an answer too), or no list for a STOP. Called on the run's thread, which
// waits for the answer.
using ReviewHook = std::function<std::optional<Segments>(const ReviewRequest& request)>;

// The largest still picture of each highlight that a review is given.
inline constexpr int kThumbnailWidth = 160;
inline constexpr int kThumbnailHeight = 90;

// The folder of the clips, relative to the working directory, and the run's closing line.
inline constexpr const char* kOutputFolder = "output";
inline constexpr const char* kDoneLine = "Done! Check the 'output' folder.";

// The stages the driver calls. Tests swap them for fakes; default_stages() holds the real ones.
struct Stages {
    // Each of the four takes a progress callback after its own arguments (see StageFunction);
    // the chat analysis and the detector then take where to put what they measured, for the
    // picture of the run. A fake may leave these trailing parameters out.
    StageFunction<std::pair<std::string, std::optional<std::string>>(const std::string& url,
                                                                     const Config& config)>
        download_video;
    StageFunction<ChatSegments(const std::string& chat_path, const Json& percentile), ChatDensity*>
        analyze_chat;
    StageFunction<Segments(const std::string& video_path, double threshold, double min_d,
                           double max_d, double padding, const ChatSegments& chat_segments,
                           const std::optional<SmartConfig>& smart_config),
                  AnalysisTrace*>
        find_loud_segments;
    StageFunction<void(const std::string& video_path, double start, double end,
                       const std::string& out_name, const Json& facecam_position)>
        process_clip;
    // After a download that brought no chat file: a chat replay fetched by other means, or
    // none. Left empty, nothing is fetched.
    std::function<std::optional<std::string>(const std::string& url, const std::string& video_path,
                                             const Config& config, const Logger& log,
                                             const std::function<bool()>& stop_requested)>
        fetch_chat_replay;
    // Only with highlights_only: the renditions to read over the network instead of a download.
    std::function<RemoteSource(const std::string& url, const Config& config)> resolve_remote;
    // Only with review_highlights and a review hook: a still picture at each of the times (the
    // middle of each segment) and the recording's duration. Left empty, the review shows none.
    StageFunction<media::Thumbnails(const std::string& video_path,
                                    const std::vector<double>& times_s,
                                    const std::function<bool()>& stop_requested)>
        extract_thumbnails;
    // With review_highlights on, the user's choice after the selection; left empty (the command
    // line), the setting is ignored.
    ReviewHook review;
};

Stages default_stages();

// Writes the line and a line break to standard output.
void print_line(const std::string& line);

// True when the input is an address (begins with "http" or names the Twitch web domain).
bool is_address(const std::string& input_source);

// The line logged before the closing line when nothing was found: what to change, with the
// values this run used.
std::string no_highlight_hint(const SmartConfig& smart, double audio_threshold);

// "output/short_{n}_{start_s}s_to_{end_s}s_score{score:.2f}.mp4"
std::string clip_name(std::size_t n, const Segment& segment);

// The picture of what a run found, in the output folder, and its size in pixels.
inline constexpr const char* kTimelineFile = "output/highlights.png";
inline constexpr int kTimelineWidth = 1600;
inline constexpr int kTimelineHeight = 400;

// Receives the picture of a run once the selection is made, on the run's thread.
using TimelineSink = std::function<void(const Timeline&)>;

// What the picture shows: the detector's profile and line, the chat counts when chat was
// analysed, every segment found, marked when it is among `kept`, and the segments of `kept`
// that were not found as they are (ranges changed in a review), as kept.
Timeline make_timeline(const AnalysisTrace& trace, const ChatDensity* chat, const Segments& found,
                       const Segments& kept, const SmartConfig& smart);

// How a run went, for callers that report it (the command line's exit status). The driver
// keeps it up to date as the run goes, so a logger can read it when a line arrives.
struct RunOutcome {
    bool ended_on_error = false;  // the run ended on one of the driver's "[ERROR] " lines
    std::size_t clips_planned = 0;
    std::size_t clips_failed = 0;

    bool failed() const { return ended_on_error || clips_failed > 0; }
};

// Progress reports of a run, from the stages that take long: "Downloading", "Analyzing
// audio", "Preparing the review" and "Rendering" (whose fraction covers every clip, with the
// clip's number and the count). Called on the run's thread; empty: nothing is measured.
// A run that gets through the detection hands the picture of what it found to `show_timeline`
// (before a review too, then again with the user's choice) and writes it to kTimelineFile
// before rendering.
void run_pipeline(const std::string& input_source, const Config& config,
                  const Logger& logger_callback = print_line, const StopFlag* stop_event = nullptr,
                  const Stages& stages = default_stages(), RunOutcome* outcome = nullptr,
                  const ProgressCallback& progress = {}, const TimelineSink& show_timeline = {});

}  // namespace zazava
