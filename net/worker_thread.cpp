/*
 * Runs one routine on a std::thread and gives it a small positive handle drawn from a process-wide
 * counter. start shares an EndMark with the thread, which sets done under the mark's mutex and
 * notifies, so waitEndedFor can see the end without joining. join waits for the thread, while
 * closeHandle, also run by the destructor, detaches it; both set the handle back to 0.
 */
#include "net/worker_thread.h"

#include <atomic>
#include <system_error>

namespace velmora {

namespace {
// Handles are small positive numbers, unique within the process.
std::atomic<int> nextHandle{1};
}  // namespace

WorkerThread::~WorkerThread() { closeHandle(); }

int WorkerThread::start(Routine routine, int parameter, int /*creationFlags*/) {
    if (handle_ > 0 || !routine) return 0;
    try {
        // Both the thread and the object hold the mark through shared_ptr, so a detached thread
        // can still set done after the object is gone.
        auto end = std::make_shared<EndMark>();
        thread_ = std::thread([r = std::move(routine), parameter, end] {
            r(parameter);
            {
                std::lock_guard<std::mutex> hold(end->mutex);
                end->done = true;
            }
            end->ended.notify_all();
        });
        end_ = std::move(end);
    } catch (const std::system_error&) {
        return 0;
    }
    handle_ = nextHandle.fetch_add(1);
    // Once the counter has wrapped to zero or below, 1 is handed out instead.
    if (handle_ <= 0) handle_ = 1;
    return handle_;
}

bool WorkerThread::join() {
    // A thread cannot join itself, so a call from the worker's own thread gets false.
    if (!thread_.joinable() || isCurrentThread()) return false;
    thread_.join();
    handle_ = 0;
    return true;
}

bool WorkerThread::waitEndedFor(std::chrono::milliseconds limit) {
    if (!thread_.joinable() || !end_) return true;
    std::unique_lock<std::mutex> hold(end_->mutex);
    return end_->ended.wait_for(hold, limit, [this] { return end_->done; });
}

void WorkerThread::closeHandle() {
    if (handle_ <= 0) return;
    if (thread_.joinable()) thread_.detach();
    handle_ = 0;
}

bool WorkerThread::isCurrentThread() const {
    return thread_.joinable() && thread_.get_id() == std::this_thread::get_id();
}

}  // namespace velmora
