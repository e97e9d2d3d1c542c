/*
 * Runs one job from a source (an address or a local file) to rendered shorts. It gets a video path
 * and maybe a chat file, optionally finds busy chat moments, finds highlight segments in the
 * audio, ranks and trims them, optionally hands them to a user review with stills, and renders
 * each kept segment in time order. Every heavy step goes through a callable in Stages, and
 * default_stages wires those callables to the real downloader, analyzers and editor. Along the way
 * RunOutcome collects errors and clip counts, while a NetworkReads object, present only when the
 * VOD is read remotely, lives for the whole run and has its failures taken after analysis, after
 * review and after each clip.
 */
#include "core/pipeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>

#include "core/analyzer.h"
#include "core/chat_analyzer.h"
#include "core/chat_replay.h"
#include "core/downloader.h"
#include "core/editor.h"
#include "core/interrupt.h"

namespace zazava {

namespace fs = std::filesystem;

namespace {

// is_address treats any input containing this text as an address, even without an http prefix.
constexpr const char* kTwitchDomain = "twitch.tv";
constexpr const char* kOutputDir = kOutputFolder;

// The error_code overload reports a filesystem error as "absent" instead of throwing. exists
// follows links, so a dangling link also counts as absent, which the output-folder check relies
// on.
bool entry_exists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::exists(fs::path(path), ec);
}

// max_shorts is used as stored: a number (true and false count as 1 and 0), anything else
// cannot be compared and ends the run.
double max_shorts_number(const Json& value) {
    // A boolean becomes a count, so true keeps one short.
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number()) return value.get<double>();
    // This throw is not caught in run_pipeline, so a text value such as "10" ends the whole call
    // with this message.
    throw std::runtime_error("max_shorts must be a number, not " +
                             (value.is_string() ? "the text \"" + value.get<std::string>() + "\""
                                                : display_text(value)));
}

// The review before rendering: a still picture of each segment found, then the user's choice.
// No list when a STOP came first or the user stopped the run.
std::optional<Segments> review_selection(const Segments& ranked, std::size_t kept,
                                         const std::string& video_path, const Stages& stages,
                                         const Logger& log,
                                         const std::function<bool()>& stop_requested,
                                         const ProgressCallback& progress) {
    // Each ranked segment becomes one item, preselected when it lies among the first `kept`, so
    // the review opens on the automatic choice.
    ReviewRequest request;
    request.items.reserve(ranked.size());
    std::vector<double> middles;
    middles.reserve(ranked.size());
    for (std::size_t i = 0; i < ranked.size(); ++i) {
        request.items.push_back(ReviewItem{ranked[i], i < kept, {}});
        // Stills are taken at the middle of each segment, e.g. 30 s to 50 s gives 40 s.
        middles.push_back((ranked[i].start + ranked[i].end) / 2);
    }
    // Without this stage the review still runs, just without pictures or a duration.
    if (stages.extract_thumbnails) {
        log("Preparing the review of " + std::to_string(ranked.size()) + " highlights...");
        try {
            media::Thumbnails stills =
                stages.extract_thumbnails(video_path, middles, stop_requested, progress);
            request.duration_s = stills.duration_s;
            // Both bounds are checked, so a shorter picture list than asked leaves the remaining
            // items without a still.
            for (std::size_t i = 0; i < request.items.size() && i < stills.pictures.size(); ++i)
                request.items[i].thumbnail = std::move(stills.pictures[i]);
        } catch (const std::exception&) {
            // Pictures are a help, not a need: the review goes on without them.
        }
    }
    // Checked after extraction: a STOP while the stills were taken skips the review instead of
    // showing a partial one.
    if (stop_requested()) return std::nullopt;
    log("Waiting for the review of the highlights...");
    return stages.review(request);
}

// The same three numbers, NaN matching NaN: a kept segment is found again among those found
// whatever its score.
bool same_segment(const Segment& a, const Segment& b) {
    // Plain == never matches NaN to NaN, so without the isnan test a segment with a NaN score
    // could never be matched to itself.
    auto same = [](double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); };
    return same(a.start, b.start) && same(a.end, b.end) && same(a.score, b.score);
}

}  // namespace

void print_line(const std::string& line) {
    // endl flushes, so each line shows at once even when output is piped.
    std::cout << line << std::endl;
}

bool is_address(const std::string& input_source) {
    return input_source.rfind("http", 0) == 0 ||
           input_source.find(kTwitchDomain) != std::string::npos;
}

std::string clip_name(std::size_t n, const Segment& segment) {
    // trunc drops the fraction from the name only, so a segment from 12.7 s to 45.2 s is named
    // with 12 and 45 while the clip still covers the exact range.
    auto whole = [](double s) { return format_fixed(std::trunc(s), 0); };
    return std::string(kOutputDir) + "/short_" + std::to_string(n) + "_" + whole(segment.start) +
           "s_to_" + whole(segment.end) + "s_score" + format_fixed(segment.score, 2) + ".mp4";
}

std::string no_highlight_hint(const SmartConfig& smart, double audio_threshold) {
    auto number = [](double v) { return display_text(Json(v)); };
    // With smart audio off, only the fixed RMS threshold decides, so that is the value the hint
    // points at.
    if (!smart.smart_audio)
        return "No highlight found with Audio Threshold " + number(audio_threshold) +
               ": lower the Audio Threshold to catch quieter moments.";
    // Min Shorts below 1 ends the search after its first pass; from 1 on, the Sensitivity is
    // lowered pass by pass while too few are found.
    std::string hint = "No highlight found with Sensitivity " + number(smart.audio_multiplier) +
                       " and Min Shorts " + std::to_string(smart.min_shorts) +
                       ": lower the Sensitivity to catch quieter moments";
    if (smart.min_shorts < 1) hint += ", or set Min Shorts to 1 or more to let it search further";
    return hint + ".";
}

Timeline make_timeline(const AnalysisTrace& trace, const ChatDensity* chat, const Segments& found,
                       const Segments& kept, const SmartConfig& smart) {
    // Builds the drawn picture of a run: the audio profile, its threshold, the chat counts when
    // chat was analyzed, and each segment marked kept or not.
    Timeline t;
    t.duration_s = trace.duration_s;
    t.chunk_s = AudioTrack::kChunkSeconds;
    t.times_s = trace.timestamps;
    t.values = trace.values;
    if (smart.smart_audio) {
        t.profile_label = "Voice-band energy";
        if (!trace.background.empty()) {
            t.threshold.reserve(trace.background.size());
            // The smart threshold follows the background chunk by chunk, e.g. a background of 0.02
            // with multiplier 2.5 gives 0.05 for that chunk.
            for (double b : trace.background) t.threshold.push_back(b * trace.multiplier);
            t.threshold_label = "Background x " + format_fixed(trace.multiplier, 2);
        }
    } else {
        t.profile_label = "Loudness (RMS)";
        if (!trace.values.empty()) {
            // In RMS mode the threshold is one flat value, kept as a single-element list.
            t.threshold = {trace.threshold};
            t.threshold_label = "Audio Threshold " + display_text(Json(trace.threshold));
        }
    }
    if (chat) {
        t.chat_bin_s = chat->bin_s;
        t.chat_counts = chat->counts;
    }
    // Each kept segment can mark at most one found span, so two identical found segments do not
    // both claim the same kept one.
    std::vector<bool> matched(kept.size(), false);
    for (const Segment& seg : found) {
        TimelineSpan span{seg.start, seg.end, seg.score, false};
        for (std::size_t j = 0; j < kept.size(); ++j) {
            if (!matched[j] && same_segment(seg, kept[j])) {
                matched[j] = true;
                span.kept = true;
                break;
            }
        }
        t.segments.push_back(span);
    }
    // Kept segments that were not found as they are: ranges changed in a review.
    for (std::size_t j = 0; j < kept.size(); ++j)
        if (!matched[j]) t.segments.push_back({kept[j].start, kept[j].end, kept[j].score, true});
    // Spans come in found order first, followed by kept segments that matched nothing.
    return t;
}

Stages default_stages() {
    // The real stages. Each lambda only adapts arguments, so tests can replace any one of them in
    // Stages.
    Stages s;
    s.download_video = [](const std::string& url, const Config& config,
                          const ProgressCallback& progress) {
        // Downloads land in the "downloads" folder, the same folder the remote branch of
        // run_pipeline uses for chat replays.
        return download_video(url, config, "downloads", kDownloaderProgram, progress);
    };
    s.analyze_chat = [](const std::string& chat_path, const Json& percentile,
                        const ProgressCallback&, ChatDensity* density) {
        return analyze_chat(chat_path, 5.0, percentile, density);
    };
    s.find_loud_segments = [](const std::string& video_path, double threshold, double min_d,
                              double max_d, double padding, const ChatSegments& chat_segments,
                              const std::optional<SmartConfig>& smart_config,
                              const ProgressCallback& progress, AnalysisTrace* trace) {
        return find_loud_segments(video_path, threshold, min_d, max_d, padding, chat_segments,
                                  smart_config, progress, trace);
    };
    s.resolve_remote = [](const std::string& url, const Config& config) {
        return resolve_remote_source(url, config);
    };
    s.process_clip = [](const std::string& video_path, double start, double end,
                        const std::string& out_name, const Json& facecam_position,
                        const ProgressCallback& progress) {
        // The config default "None" is a text and passes this check, while a number or null stops
        // only this clip, since run_pipeline catches the error per clip.
        if (!facecam_position.is_string())
            throw std::runtime_error("facecam_position must be a text, not " +
                                     display_text(facecam_position));
        process_clip(video_path, start, end, out_name, facecam_position.get<std::string>(),
                     progress);
    };
    s.extract_thumbnails = [](const std::string& video_path, const std::vector<double>& times_s,
                              const std::function<bool()>& stop_requested,
                              const ProgressCallback& progress) {
        // `progress` is captured by reference. That is only valid because the callback runs during
        // this call and is not kept afterwards.
        return media::extract_thumbnails(
            video_path, times_s, kThumbnailWidth, kThumbnailHeight, stop_requested,
            [&progress](double fraction) {
                // The empty stage name lets the caller's stage_progress wrapper supply the stage
                // label.
                report_progress(progress, Progress{{}, fraction, 0, 0});
            });
    };
    s.fetch_chat_replay = [](const std::string& url, const std::string& video_path,
                             const Config& config, const Logger& log,
                             const std::function<bool()>& stop_requested) {
        return fetch_chat_replay(url, video_path, config, log, stop_requested);
    };
    return s;
}

void run_pipeline(const std::string& input_source, const Config& config,
                  const Logger& logger_callback, const StopFlag* stop_event, const Stages& stages,
                  RunOutcome* outcome, const ProgressCallback& progress,
                  const TimelineSink& show_timeline) {
    // A stage's own reports, under the stage's name.
    auto stage_progress = [&progress](const char* stage) -> ProgressCallback {
        if (!progress) return {};
        return [&progress, stage](const Progress& p) {
            report_progress(progress, Progress{stage, p.fraction, 0, 0});
        };
    };
    // `outcome` may be null. The result is reset first so a reused outcome carries no counts from
    // an earlier run.
    RunOutcome ignored;
    RunOutcome& result = outcome ? *outcome : ignored;
    result = RunOutcome{};
    // Every log line first checks the console interrupt, so any logged step can end the run there.
    auto log = [&](const std::string& message) {
        check_interrupt();
        logger_callback(message);
    };
    // A non-throwing poll, for stages and NetworkReads, which run where an exception cannot be
    // thrown. check_stop is the throwing form used between steps.
    const std::function<bool()> stop_requested = [stop_event] {
        return stop_event && stop_event->is_set();
    };
    auto check_stop = [&]() {
        check_interrupt();
        if (stop_event && stop_event->is_set()) throw StopRequested();
    };

    log("Processing Source: " + input_source);
    check_stop();  // 1

    std::string video_path;
    std::optional<std::string> chat_path;
    // With highlights_only, an address is read over the network: the sound for the analysis,
    // the picture only around the clips.
    std::optional<RemoteSource> remote;
    std::optional<NetworkReads> network;
    // Only with highlights_only and a resolve_remote stage. NotStreamable leaves `remote` empty,
    // so the download branch below runs instead.
    if (is_address(input_source) && as_flag(config.get_or("highlights_only", false)) &&
        stages.resolve_remote) {
        log("Step 1: Reading the VOD over the network (highlights only)...");
        try {
            check_stop();  // 2
            remote = stages.resolve_remote(input_source, config);
        } catch (const NotStreamable& e) {
            log(std::string("Cannot read this VOD over the network (") + e.what() +
                "); downloading it whole instead.");
        } catch (const std::exception& e) {
            result.ended_on_error = true;
            log(std::string("[ERROR] Download failed or stopped: ") + e.what());
            return;
        }
    }
    if (remote) {
        video_path = remote->video_url;
        // `network` lives until return, so the analysis, the review stills and every clip read
        // with the rendition's headers and add to the byte count.
        network.emplace(remote->video_headers, stop_requested);
        // The chat replay lands where a download would have put it.
        if (stages.fetch_chat_replay && !remote->id.empty() && twitch_vod_id(input_source)) {
            // The folder is made first, with its error ignored. The path handed over is the one a
            // download would have used for the video, named after the id.
            std::error_code ec;
            fs::create_directories("downloads", ec);
            chat_path = stages.fetch_chat_replay(input_source, "downloads/" + remote->id + ".mp4",
                                                 config, log, stop_requested);
        }
    } else if (is_address(input_source)) {
        log("Step 1: Downloading from Twitch...");
        try {
            check_stop();  // 2
            auto [video, chat] =
                stages.download_video(input_source, config, stage_progress("Downloading"));
            video_path = std::move(video);
            chat_path = std::move(chat);
        } catch (const std::exception& e) {
            result.ended_on_error = true;
            log(std::string("[ERROR] Download failed or stopped: ") + e.what());
            return;
        }
        // A download that brought no chat gets one more try as a chat replay.
        if (!chat_path && stages.fetch_chat_replay)
            chat_path =
                stages.fetch_chat_replay(input_source, video_path, config, log, stop_requested);
    } else {
        log("Step 1: Checking Local File...");
        if (!entry_exists(input_source)) {
            result.ended_on_error = true;
            log("[ERROR] File not found: " + input_source);
            return;
        }
        video_path = input_source;
        // The first of the three chat file names that exists next to the video wins.
        chat_path =
            first_existing(path_base(input_source), {".json", ".chat.json", ".rechat.json"});
        if (chat_path) {
            log("Found local chat file: " + *chat_path);
        } else {
            log("No local chat file found. Using Audio Only.");
        }
    }

    check_stop();  // 3
    // A rendition's address may carry a signed access token: the log names the page instead.
    log("Video: " + (remote ? input_source + " (read over the network)" : video_path));
    // Replaces every occurrence of a rendition address with a label. Searching resumes just past
    // the inserted label, so replaced text is not scanned again.
    auto hide_addresses = [&](std::string text) {
        if (!remote) return text;
        for (const auto& [address, label] :
             {std::pair{remote->video_url, "the VOD's video rendition"},
              std::pair{remote->audio_url, "the VOD's audio rendition"}}) {
            if (address.empty()) continue;
            for (auto at = text.find(address); at != std::string::npos;
                 at = text.find(address, at + std::strlen(label)))
                text.replace(at, address.size(), label);
        }
        return text;
    };
    // A STOP cuts a network read short; say so rather than quoting FFmpeg's "exit requested".
    auto failure_text = [&](const std::exception& e) {
        // Taken before the stop test, so a pending network failure is cleared even when "Stopped
        // by user." is the message shown.
        std::optional<std::string> network_failure =
            network ? network->take_failure() : std::nullopt;
        if (remote && stop_event && stop_event->is_set()) return std::string("Stopped by user.");
        return hide_addresses(network_failure ? *network_failure : e.what());
    };
    // Remotely, only the audio rendition is analyzed, and the video rendition is read just around
    // the clips.
    const std::string analysis_path = remote ? remote->audio_url : video_path;

    ChatSegments chat_segments;
    std::optional<ChatDensity> chat_density;
    // Chat analysis needs both the flag and a chat file. A failure here only drops chat, and the
    // audio step still runs.
    if (as_flag(config.get_or("use_chat_analysis", false)) && chat_path) {
        log("Step 2a: Analyzing Chat...");
        try {
            check_stop();  // 4
            Json percentile = config.get_or("chat_percentile", 95);
            ChatDensity density;
            chat_segments = stages.analyze_chat(*chat_path, percentile, {}, &density);
            chat_density = std::move(density);
            log("Found " + std::to_string(chat_segments.size()) + " interesting chat segments.");
        } catch (const std::exception& e) {
            log(std::string("[WARN] Error analyzing chat: ") + e.what());
            log("Proceeding without chat analysis.");
            // Both are reset so no partial chat result reaches fusion or the timeline.
            chat_segments.clear();
            chat_density.reset();
        }
    } else {
        log("Skipping Chat Analysis (Disabled or No Chat File).");
    }

    check_stop();  // 5
    log("Step 2b: Analyzing Audio & Fusing...");

    Segments raw_segments;
    AnalysisTrace trace;
    SmartConfig smart;
    // Declared outside the try so that no_highlight_hint can quote it at the end.
    double threshold = 0.0;
    try {
        smart.smart_audio = as_flag(config.get_or("smart_audio", true));
        smart.pre_roll = to_double(config.get_or("pre_roll", 10.0));
        smart.post_roll = to_double(config.get_or("post_roll", 5.0));
        smart.audio_multiplier = to_double(config.get_or("audio_multiplier", 2.5));
        smart.min_shorts = to_integer(config.get_or("min_shorts", 1));
        smart.min_duration = to_double(config.get_or("min_duration", 10.0));
        smart.max_duration = to_double(config.get_or("max_duration", 60.0));
        threshold = to_double(config.get_or("audio_threshold", 0.05));
        double min_d = to_double(config.get_or("min_duration", 10.0));
        double max_d = to_double(config.get_or("max_duration", 60.0));
        double padding = to_double(config.get_or("padding", 2.0));
        raw_segments = stages.find_loud_segments(
            analysis_path, threshold, min_d, max_d, padding, chat_segments, smart,
            stage_progress(network ? "Analyzing audio over the network" : "Analyzing audio"),
            &trace);
        // A part of the recording that could not be fetched leaves a gap: not a result. A STOP
        // cuts the reading short in the same way.
        if (network) {
            // find_loud_segments can return segments computed from partial audio. A STOP or a
            // fetch failure turns that result into an error instead.
            if (stop_event && stop_event->is_set()) throw StopRequested();
            if (std::optional<std::string> failure = network->take_failure())
                throw std::runtime_error(*failure);
        }
    } catch (const std::exception& e) {
        result.ended_on_error = true;
        log("[ERROR] Audio analysis failed: " + failure_text(e));
        return;
    }

    check_stop();  // 6
    log("Found " + std::to_string(raw_segments.size()) + " potential highlights.");

    // A copy, because raw_segments keeps the detector's order for the timeline.
    Segments ranked = raw_segments;
    // Best score first, ties in the detector's order; a score that is not a number ranks last
    // (compared as it is, it would leave the order undefined).
    std::stable_sort(ranked.begin(), ranked.end(), [](const Segment& a, const Segment& b) {
        // When either score is NaN, a comes first only if a is a number and b is not. Two NaNs
        // stay equal, so stable_sort keeps their order: scores [0.5, NaN, 0.9] become [0.9, 0.5,
        // NaN].
        if (std::isnan(a.score) || std::isnan(b.score))
            return !std::isnan(a.score) && std::isnan(b.score);
        return a.score > b.score;
    });

    std::size_t kept = ranked.size();  // the best `kept` are rendered
    Json max_shorts = config.get_or("max_shorts", 10);
    double limit = max_shorts_number(max_shorts);
    // A limit of 0 or below keeps everything. The float check runs only when the limit would cut
    // the list, after the filtering line is logged, and escapes run_pipeline: 2.5 with five
    // segments throws, while 2.5 with two segments keeps both.
    if (limit > 0 && static_cast<double>(ranked.size()) > limit) {
        log("Filtering: Keeping top " + display_text(max_shorts) + " best moments (out of " +
            std::to_string(ranked.size()) + ").");
        if (max_shorts.is_number_float())
            throw std::runtime_error("max_shorts must be a whole number, not " +
                                     display_text(max_shorts));
        // E.g. a limit of 3 with 7 ranked segments keeps the 3 best.
        kept = static_cast<std::size_t>(limit);
    } else {
        log("Keeping all segments (below max limit or limit disabled).");
    }

    // Found segments always come from raw_segments. Only the kept set changes between the calls.
    auto timeline_of = [&](const Segments& kept) {
        return make_timeline(trace, chat_density ? &*chat_density : nullptr, raw_segments, kept,
                             smart);
    };

    Segments final_segments(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(kept));
    // With the review on, the user's choice takes the place of the selection; the clips are
    // numbered in time order all the same.
    if (stages.review && !raw_segments.empty() &&
        as_flag(config.get_or("review_highlights", false))) {
        // The picture of what was found helps the choice; it follows the choice afterwards.
        if (show_timeline) show_timeline(timeline_of(final_segments));
        std::optional<Segments> chosen =
            review_selection(ranked, kept, video_path, stages, log, stop_requested,
                             stage_progress("Preparing the review"));
        if (network)
            network->take_failure();  // a picture that could not be fetched is only missing
        if (!chosen) {
            // A console interrupt is raised as its own error before the review's refusal is
            // treated as a STOP.
            check_interrupt();
            throw StopRequested();
        }
        log("Selected " + std::to_string(chosen->size()) + " of " + std::to_string(ranked.size()) +
            " highlights.");
        // Choosing nothing ends the run normally: no output folder, no timeline picture, and no
        // clips planned.
        if (chosen->empty()) {
            if (show_timeline) show_timeline(timeline_of({}));
            log("No highlight selected; nothing to render.");
            log(kDoneLine);
            return;
        }
        final_segments = std::move(*chosen);
    }
    // Clips are numbered by start time, with equal starts keeping their ranked or chosen order.
    std::stable_sort(final_segments.begin(), final_segments.end(),
                     [](const Segment& a, const Segment& b) { return a.start < b.start; });

    log("Step 3: Creating " + std::to_string(final_segments.size()) + " Shorts...");

    // A dangling link counts as absent in entry_exists, but symlink_status does not follow the
    // link, so the link itself is still found.
    if (!entry_exists(kOutputDir)) {
        std::error_code ec;
        // A link whose target is gone cannot become the folder: say so plainly, as a failure
        // of the run rather than an unexplained error.
        if (fs::is_symlink(fs::symlink_status(kOutputDir, ec))) {
            result.ended_on_error = true;
            log(std::string("[ERROR] Cannot create the '") + kOutputDir + "' folder: '" +
                kOutputDir + "' is a link to '" + fs::read_symlink(kOutputDir, ec).string() +
                "', which does not exist.");
            return;
        }
        fs::create_directories(kOutputDir, ec);
        // Any other creation failure escapes run_pipeline rather than setting ended_on_error.
        if (ec)
            throw std::runtime_error(std::string("cannot create folder '") + kOutputDir +
                                     "': " + ec.message());
    }

    remove_partial_clips(kOutputDir);  // what a killed run was writing

    // The picture of what was found. It is a view of the run, not a part of it: a failure to
    // draw or write it is a warning.
    {
        // Built from final_segments, so segments changed in the review show as kept.
        const Timeline timeline = timeline_of(final_segments);
        try {
            render_timeline_png(timeline, kTimelineFile, kTimelineWidth, kTimelineHeight);
        } catch (const std::exception& e) {
            log(std::string("[WARN] Cannot write the timeline picture '") + kTimelineFile +
                "': " + e.what());
        }
        if (show_timeline) show_timeline(timeline);
    }

    Json facecam_position = config.get_or("facecam_position", "None");
    log("Facecam Layout: " + display_text(facecam_position));

    std::size_t count = final_segments.size();
    result.clips_planned = count;
    for (std::size_t i = 0; i < count; ++i) {
        const Segment& seg = final_segments[i];
        std::size_t n = i + 1;
        // A STOP between clips ends the run with an exception, and clips already written stay on
        // disk.
        check_stop();  // 7
        double duration = seg.end - seg.start;
        std::string out_name = clip_name(n, seg);
        log("Processing Clip " + std::to_string(n) + "/" + std::to_string(count) + ": " +
            format_fixed(duration, 1) + "s (Score: " + format_fixed(seg.score, 2) + ")");
        // The clip's own fraction, as a part of the whole rendering.
        auto clip_progress = [&](double clip_fraction) {
            // E.g. the second of four clips at half done reports (1 + 0.5) / 4 = 0.375.
            report_progress(progress, Progress{"Rendering",
                                               (static_cast<double>(i) + clip_fraction) /
                                                   static_cast<double>(count),
                                               static_cast<int>(n), static_cast<int>(count)});
        };
        ProgressCallback on_clip;
        if (progress) on_clip = [&](const Progress& p) { clip_progress(p.fraction); };
        clip_progress(0.0);
        try {
            stages.process_clip(video_path, seg.start, seg.end, out_name, facecam_position,
                                on_clip);
            // A clip rendered while a network read failed may lack parts of the recording, so its
            // file is removed and the clip is counted as failed.
            if (network)
                if (std::optional<std::string> failure = network->take_failure()) {
                    std::error_code ec;
                    fs::remove(out_name, ec);
                    throw std::runtime_error(*failure);
                }
        } catch (const std::exception& e) {
            // One clip's failure does not stop the others from rendering.
            ++result.clips_failed;
            log("[ERROR] Processing clip " + std::to_string(n) + ": " + failure_text(e));
        }
        // Reported even after a failure, so overall progress still advances past this clip.
        clip_progress(1.0);
    }

    if (network) log("Fetched " + byte_count_text(network->bytes_fetched()) + " over the network.");
    // Reached with an empty list only when nothing was found, since an empty review choice returns
    // earlier.
    if (final_segments.empty()) log(no_highlight_hint(smart, threshold));
    log(kDoneLine);
}

}  // namespace zazava
