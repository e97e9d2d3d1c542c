// Run control: GENERATE SHORTS and STOP, the worker thread of a run, and the posting of its
// lines to the log pane.
#include <QCloseEvent>
#include <QFrame>
#include <QLineEdit>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <chrono>
#include <exception>
#include <thread>

#include "core/interrupt.h"
#include "gui/app.h"
#include "gui/post_box.h"
#include "gui/timeline_view.h"

namespace zazava {

void PostBox::post_line(std::string line) {
    post(Item{false, std::move(line), std::nullopt, nullptr, nullptr});
}

void PostBox::post_reset() {
    post(Item{true, {}, std::nullopt, nullptr, nullptr});
}

bool PostBox::post_review(std::shared_ptr<ReviewExchange> exchange) {
    return post(Item{false, {}, std::nullopt, std::move(exchange), nullptr});
}

void PostBox::post_progress(const Progress& report) {
    {
        std::lock_guard lock(mutex_);
        if (!items_.empty() && items_.back().progress) {
            items_.back().progress = report;
            return;  // a delivery is already queued for the report it replaces
        }
    }
    post(Item{false, {}, report, nullptr, nullptr});
}

void PostBox::post_timeline(const Timeline& timeline) {
    post(Item{false, {}, std::nullopt, nullptr, std::make_shared<const Timeline>(timeline)});
}

bool PostBox::post(Item item) {
    std::lock_guard lock(mutex_);
    // The lock also keeps the window from being destroyed between this check and the post.
    if (!receiver_) return false;
    items_.push_back(std::move(item));
    if (delivery_posted_) return true;  // the delivery already queued will take this item too
    delivery_posted_ = true;
    App* receiver = receiver_;
    // Queued on the window: Qt drops the call if the window is destroyed before it runs.
    QMetaObject::invokeMethod(
        receiver, [receiver] { receiver->deliver_posted(); }, Qt::QueuedConnection);
    return true;
}

std::optional<Segments> ReviewExchange::wait(const StopFlag* stop_event) {
    std::unique_lock lock(mutex_);
    // STOP and closing the window wake the wait through cancel(); the short naps also catch a
    // stop flag or an interrupt set by anyone else.
    while (!done_) {
        if ((stop_event && stop_event->is_set()) || interrupt_requested()) return std::nullopt;
        answered_.wait_for(lock, std::chrono::milliseconds(100));
    }
    return result_;
}

void ReviewExchange::answer(Segments chosen) {
    finish(std::move(chosen));
}

void ReviewExchange::cancel() {
    finish(std::nullopt);
}

void ReviewExchange::finish(std::optional<Segments> result) {
    {
        std::lock_guard lock(mutex_);
        if (done_) return;
        done_ = true;
        result_ = std::move(result);
    }
    answered_.notify_all();
}

void PostBox::detach() {
    std::lock_guard lock(mutex_);
    receiver_ = nullptr;
    items_.clear();
}

std::vector<PostBox::Item> PostBox::take() {
    std::lock_guard lock(mutex_);
    delivery_posted_ = false;
    return std::exchange(items_, {});
}

void App::deliver_posted() {
    // Lines that arrived together go into the pane in one append, so a flood of lines costs
    // one layout pass per turn of the event loop rather than one per line.
    QStringList lines;
    bool any_line = false;
    bool done = false;
    auto flush = [&] {
        if (any_line) log(lines.join(QLatin1Char('\n')));
        lines.clear();
        any_line = false;
        if (done) show_output_folder();
        done = false;
    };
    for (auto& item : post_box_->take()) {
        if (item.reset) {
            flush();
            reset_buttons();
        } else if (item.progress) {
            flush();
            show_progress(*item.progress);
        } else if (item.review) {
            flush();
            show_review(item.review);
        } else if (item.timeline) {
            flush();
            show_timeline(std::move(item.timeline));
        } else {
            done = done || item.line == kDoneLine;
            lines << QString::fromStdString(item.line);
            any_line = true;
        }
    }
    flush();
}

void App::log_thread_safe(const std::string& message) {
    post_box_->post_line(message);
}

void App::start_generation() {
    if (!btn_run->isEnabled()) return;  // one run at a time

    std::string source;
    if (tab_source->tabText(tab_source->currentIndex()) == QLatin1String("Twitch URL")) {
        source = entry_url->text().trimmed().toStdString();
        if (source.empty()) {
            log(QStringLiteral("Error: Please enter a Twitch URL."));
            return;
        }
    } else {
        source = entry_file->text().trimmed().toStdString();
        if (source.empty()) {
            log(QStringLiteral("Error: Please select a file."));
            return;
        }
    }

    save_config();          // a failed save has logged its line; the run goes on
    frame_output->hide();   // until this run ends with its closing line
    progress_cell->hide();  // until this run reports
    progress_run->setValue(0);
    progress_clock_ = ProgressClock{};
    set_timeline_shown(false);  // until this run has drawn its own
    view_timeline->clear();
    stop_event->clear();
    btn_run->setEnabled(false);
    btn_run->setText(QStringLiteral("Running..."));
    btn_stop->setEnabled(true);

    auto job = std::make_shared<RunJob>();
    job->config = config;
    job->stop_event = stop_event;
    job->post_box = post_box_;
    job->handle = std::make_shared<RunHandle>();
    job->run_pipeline = run_pipeline_fn;
    running_thread = job->handle;
    try {
        // Detached: closing the window ends the program without waiting for the run.
        std::thread([job, source] { run_logic(job, source); }).detach();
    } catch (const std::exception& e) {
        job->handle->running = false;
        log(QStringLiteral("Process Ended: ") + QString::fromStdString(e.what()));
        reset_buttons();
    }
}

void App::stop_generation() {
    if (running_thread && running_thread->running.load()) {
        log(QStringLiteral("Stopping process... Please wait..."));
        stop_event->set();
        close_review(true);
        btn_stop->setEnabled(false);
    }
}

void App::run_logic(const std::shared_ptr<RunJob>& job, const std::string& source) {
    // However the run ends, the worker is marked finished and the buttons' reset is posted
    // after its last line.
    struct Finish {
        RunJob& job;
        ~Finish() {
            job.handle->running.store(false);
            job.post_box->post_reset();
        }
    } finish{*job};

    auto box = job->post_box;
    const Logger logger_callback = [box](const std::string& message) { box->post_line(message); };
    const ProgressCallback progress = [box](const Progress& report) { box->post_progress(report); };
    // The worker waits here, the window stays live, and STOP ends the wait.
    const ReviewHook review = [box, stop = job->stop_event](const ReviewRequest& request) {
        auto exchange = std::make_shared<ReviewExchange>(request);
        if (!box->post_review(exchange)) return std::optional<Segments>();
        return exchange->wait(stop.get());
    };
    const TimelineSink show_timeline = [box](const Timeline& t) { box->post_timeline(t); };
    try {
        job->run_pipeline(source, *job->config, logger_callback, job->stop_event.get(), progress,
                          review, show_timeline);
    } catch (const std::exception& e) {
        box->post_line(std::string("Process Ended: ") + e.what());
    } catch (const Interrupted&) {
        // The window is closing: the stage has unwound and cleaned up; nothing to report.
    }
}

bool App::run_in_progress() const {
    return running_thread && running_thread->running.load();
}

void App::closeEvent(QCloseEvent* event) {
    if (run_in_progress() && !quit_confirmed_) {
        if (!confirm_quit_fn(this)) {
            event->ignore();
            return;
        }
        quit_confirmed_ = true;
        request_interrupt();
        stop_event->set();
        close_review(true);
    }
    QMainWindow::closeEvent(event);
}

void App::reset_buttons() {
    close_review(true);  // a run that ended without an answer asks nothing any more
    btn_run->setEnabled(true);
    btn_run->setText(QStringLiteral("GENERATE SHORTS"));
    btn_stop->setEnabled(false);
}

}  // namespace zazava
