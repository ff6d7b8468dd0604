#pragma once
// WorkerThread: one thread object with three integer slots (tag, index,
// value64). The engine starts its listener, I/O and sweep threads through it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <functional>
#include <thread>

namespace velmora {

// Owns at most one std::thread. Closing the handle detaches the thread (it
// runs on and ends by itself); join() waits for it instead. Not copyable.
class WorkerThread {
public:
    using Routine = std::function<void(int parameter)>;

    WorkerThread() = default;
    ~WorkerThread();  // closeHandle()
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Runs routine(parameter) on a new thread. Creation flags other than 0
    // are not supported on this platform and are ignored. Returns the new
    // handle (above 0), or 0 when the thread could not be made or one is
    // already held.
    int start(Routine routine, int parameter, int creationFlags = 0);

    // Waits until the thread ends and clears the handle; false when there
    // is none or when called from the thread itself.
    bool join();
    // Waits at most `limit` for the thread to end (without joining it);
    // true when it has ended or there is none.
    bool waitEndedFor(std::chrono::milliseconds limit);
    // If a handle is held: detaches the thread and clears the handle.
    void closeHandle();

    int handle() const { return handle_; }
    bool isCurrentThread() const;

    int tag() const { return tag_; }
    void setTag(int value) { tag_ = value; }
    int index() const { return index_; }
    void setIndex(int value) { index_ = value; }
    int64_t value64() const { return value64_; }
    void setValue64(int64_t value) { value64_ = value; }

private:
    // Shared with the thread, which marks its end there (a detached thread
    // may outlive this object).
    struct EndMark {
        std::mutex mutex;
        std::condition_variable ended;  // notified when `done` becomes true
        bool done = false;              // guarded by mutex
    };
    std::shared_ptr<EndMark> end_;
    std::thread thread_;
    int handle_ = 0;
    int tag_ = 0;
    int index_ = 0;
    int64_t value64_ = 0;
};

}  // namespace velmora
