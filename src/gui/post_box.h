// The one road from a run's worker thread to the window: log lines and the end-of-run reset,
// delivered on the UI thread in the order posted. A worker holds the box by shared_ptr; when
// the window goes it detaches itself, and whatever is posted afterwards is dropped.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/progress.h"

namespace zazava {

class App;

class PostBox {
  public:
    struct Item {
        bool reset = false;  // reset_buttons rather than a log line
        std::string line;
        std::optional<Progress> progress;  // a progress report rather than a log line
    };

    explicit PostBox(App* receiver) : receiver_(receiver) {}

    // Any thread; never waits for the UI thread.
    void post_line(std::string line);
    void post_reset();
    // Reports in a row are folded into the latest, so a stage that reports every frame
    // costs one update of the bar per turn of the event loop.
    void post_progress(const Progress& report);

    // UI thread.
    void detach();
    std::vector<Item> take();

  private:
    void post(Item item);

    std::mutex mutex_;
    App* receiver_;  // guarded by mutex_; null once the window is gone
    std::vector<Item> items_;
    bool delivery_posted_ = false;  // one queued delivery drains everything posted before it
};

}  // namespace zazava
