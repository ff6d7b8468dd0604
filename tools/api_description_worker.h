#pragma once
// ApiDescriptionWorker: builds the "生成API" texts on a thread of its own, so
// the window never waits for the public-IP lookup. Requests are served one
// after another; each finished text goes to the delivery callback in the
// order the requests were made.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/text.h"
#include "tools/http_client.h"

namespace velmora {

class ApiDescriptionWorker {
public:
    // Called on the worker's thread with each finished text (GBK).
    using Deliver = std::function<void(Text)>;

    // `pageUrl`: the what-is-my-IP page; `timeout` bounds each page fetch.
    ApiDescriptionWorker(Text pageUrl, Deliver deliver,
                         std::chrono::milliseconds timeout = HttpClient::defaultTimeout);
    // Drops requests not yet started, cuts a running lookup short (within
    // about a second) and joins the thread; no delivery follows.
    ~ApiDescriptionWorker();
    ApiDescriptionWorker(const ApiDescriptionWorker&) = delete;
    ApiDescriptionWorker& operator=(const ApiDescriptionWorker&) = delete;

    // Queues the description of `projectName` (GBK) at `port` (as typed).
    // Any thread; never waits for a lookup.
    void request(Text projectName, Text port);

private:
    struct Request {
        Text projectName;
        Text port;
    };

    void run();

    const Text pageUrl_;
    const Deliver deliver_;
    const std::chrono::milliseconds timeout_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Request> queue_;  // guarded by mutex_
    bool stopping_ = false;      // guarded by mutex_
    std::atomic<bool> cancel_{false};  // set once, when stopping; read by the running transfer
    std::thread thread_;               // last: starts after every field above exists
};

}  // namespace velmora
