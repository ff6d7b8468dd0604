/*
 * Runs one thread that takes queued requests in order, looks up the public IP for each and hands
 * the built description to the delivery callback. The destructor sets stopping_ under the mutex
 * and raises cancel_, which the running transfer polls. The thread therefore leaves either at its
 * wait or right after the lookup returns.
 */
#include "tools/api_description_worker.h"

#include "tools/api_description.h"
#include "tools/public_ip.h"

namespace velmora {

ApiDescriptionWorker::ApiDescriptionWorker(Text pageUrl, Deliver deliver, std::chrono::milliseconds timeout)
    : pageUrl_(std::move(pageUrl)), deliver_(std::move(deliver)), timeout_(timeout), thread_([this] { run(); }) {}

ApiDescriptionWorker::~ApiDescriptionWorker() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    cancel_ = true;
    wake_.notify_all();
    thread_.join();
}

void ApiDescriptionWorker::request(Text projectName, Text port) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back({std::move(projectName), std::move(port)});
    }
    wake_.notify_one();
}

void ApiDescriptionWorker::run() {
    for (;;) {
        Request next;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        // The lookup runs with the lock released, so request() and the destructor never wait for
        // it; stopping_ must then be checked again afterwards.
        const Text ip = lookupPublicIp(pageUrl_, timeout_, &cancel_).ip;
        {
            // A lookup cut short by the destructor delivers nothing.
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        deliver_(apiDescription(next.projectName, next.port, ip));
    }
}

}  // namespace velmora
