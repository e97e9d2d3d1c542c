// The one road from a run's worker thread to the window: log lines, progress reports, the
// picture of what was found, the review before rendering and the end-of-run reset, delivered on the
// UI thread in the order posted. A worker holds the box by shared_ptr; when the window goes it
// detaches itself, and whatever is posted afterwards is dropped. The road back is the review's
// answer, which the worker waits for.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/pipeline.h"
#include "core/progress.h"
#include "core/timeline.h"

namespace zazava {

class App;

// One review before rendering: the worker's request, and the answer that it waits for.
class ReviewExchange {
  public:
    explicit ReviewExchange(ReviewRequest request) : request_(std::move(request)) {}
    const ReviewRequest& request() const { return request_; }

    // Worker: the chosen segments, or none once the review is cancelled, the stop flag is set
    // or the program is being interrupted (each of them ends the wait at once).
    std::optional<Segments> wait(const StopFlag* stop_event);

    // Any thread; the first of the two counts.
    void answer(Segments chosen);
    void cancel();

  private:
    void finish(std::optional<Segments> result);

    const ReviewRequest request_;
    std::mutex mutex_;
    std::condition_variable answered_;
    bool done_ = false;
    std::optional<Segments> result_;
};

class PostBox {
  public:
    struct Item {
        bool reset = false;  // reset_buttons rather than a log line
        std::string line;
        std::optional<Progress> progress;          // a progress report rather than a log line
        std::shared_ptr<ReviewExchange> review;    // a review to show rather than a log line
        std::shared_ptr<const Timeline> timeline;  // the picture of what was found
    };

    explicit PostBox(App* receiver) : receiver_(receiver) {}

    // Any thread; never waits for the UI thread.
    void post_line(std::string line);
    void post_reset();
    // Reports in a row are folded into the latest, so a stage that reports every frame
    // costs one update of the bar per turn of the event loop.
    void post_progress(const Progress& report);
    // False when the window is gone: nobody will answer.
    bool post_review(std::shared_ptr<ReviewExchange> exchange);
    void post_timeline(const Timeline& timeline);

    // UI thread.
    void detach();
    std::vector<Item> take();

  private:
    bool post(Item item);

    std::mutex mutex_;
    App* receiver_;  // guarded by mutex_; null once the window is gone
    std::vector<Item> items_;
    bool delivery_posted_ = false;  // one queued delivery drains everything posted before it
};

}  // namespace zazava
