// Progress of a run's long stages (download, audio analysis, each clip's encoding) as plain
// reports through a callback, and the text and time-left estimate that both front ends show.
#pragma once

#include <functional>
#include <string>
#include <type_traits>
#include <utility>

namespace zazava {

struct Progress {
    std::string stage;      // what is under way: "Downloading", "Analyzing audio", "Rendering"
    double fraction = 0.0;  // how much of the stage is done, 0 to 1
    int clip = 0;           // while rendering: the clip's number from 1, and how many there are
    int clip_count = 0;
};

// Called on the thread of the stage that reports, often (once a frame or a chunk): it must be
// quick and must not block. An empty callback means nobody listens.
using ProgressCallback = std::function<void(const Progress&)>;

// Calls `progress` when it is set, with the fraction kept within 0 to 1 (NaN counts as 0).
void report_progress(const ProgressCallback& progress, Progress report);

// Estimates the time left in the current stage from the time spent on it so far: the stage
// is timed from its first report; a new stage name starts a new estimate.
class ProgressClock {
  public:
    // Seconds left in the stage of `report`, made at `now_s` (any steady clock in seconds), or
    // a negative number while too little is done to tell.
    double seconds_left(const Progress& report, double now_s);

  private:
    std::string stage_;
    double start_s_ = 0.0;
    double start_fraction_ = 0.0;
};

// A stage's function: it takes the stage's own arguments, then a progress callback, then any
// `Extra` arguments (what the stage may hand back besides its result, such as the measurements
// behind it). A function written without the trailing parameters (a test's fake) is taken as
// well: it reports nothing and hands nothing back. Callers may leave the trailing arguments
// out; each then gets its type's empty value.
template <class Signature, class... Extra>
class StageFunction;

template <class R, class... Args, class... Extra>
class StageFunction<R(Args...), Extra...> {
  public:
    StageFunction() = default;

    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, StageFunction>>>
    StageFunction(F f) {  // NOLINT: converting, like std::function
        if constexpr (std::is_invocable_r_v<R, F&, Args..., const ProgressCallback&, Extra...>) {
            fn_ = std::move(f);
        } else if constexpr (sizeof...(Extra) > 0 &&
                             std::is_invocable_r_v<R, F&, Args..., const ProgressCallback&>) {
            fn_ = [g = std::move(f)](Args... args, const ProgressCallback& progress,
                                     Extra...) mutable -> R {
                return g(std::forward<Args>(args)..., progress);
            };
        } else {
            static_assert(std::is_invocable_r_v<R, F&, Args...>, "not a function of the stage");
            fn_ = [g = std::move(f)](Args... args, const ProgressCallback&, Extra...) mutable -> R {
                return g(std::forward<Args>(args)...);
            };
        }
    }

    R operator()(Args... args, const ProgressCallback& progress = {}) const {
        return fn_(std::forward<Args>(args)..., progress, std::remove_cvref_t<Extra>{}...);
    }
    R operator()(Args... args, const ProgressCallback& progress, Extra... extra) const
        requires(sizeof...(Extra) > 0) {
        return fn_(std::forward<Args>(args)..., progress, std::forward<Extra>(extra)...);
    }
    explicit operator bool() const { return static_cast<bool>(fn_); }

  private:
    std::function<R(Args..., const ProgressCallback&, Extra...)> fn_;
};

// "1:02:03" from an hour on, "4:05" below it; negative and NaN read as 0.
std::string format_clock(double seconds);

// One line for the report: "Rendering 42% - Clip 3/10 - about 0:35 left". The time left is
// left out when it is negative.
std::string progress_text(const Progress& report, double seconds_left);

}  // namespace zazava
