#include "app/window/change_runner.h"

#include <chrono>

namespace velmora {
namespace {

// Progress reaches the window at most this often; a 1.5 GB file would
// otherwise queue hundreds of calls.
constexpr auto kProgressStep = std::chrono::milliseconds(50);

}  // namespace

ChangeRunner::ChangeRunner(UpdateService& service, std::string databasePath, QObject* parent)
    : QObject(parent), service_(service), databasePath_(std::move(databasePath)) {}

ChangeRunner::~ChangeRunner() { finish(); }

bool ChangeRunner::start(ProjectChangeRequest request, Done done) {
    if (busy_) return false;
    if (worker_.joinable()) worker_.join();  // ended: its result was delivered
    busy_ = true;
    done_ = std::move(done);
    emit started();
    worker_ = std::thread([this, request = std::move(request)]() mutable {
        auto last = std::chrono::steady_clock::now() - kProgressStep;
        ChangePhase lastPhase = ChangePhase::Saving;
        bool any = false;
        const ChangeProgress progress = [&](ChangePhase phase, uint64_t done, uint64_t total) {
            const auto now = std::chrono::steady_clock::now();
            if (any && phase == lastPhase && now - last < kProgressStep && done != total) return;
            any = true;
            last = now;
            lastPhase = phase;
            // The runner outlives its worker (finish() joins), so `this` is alive.
            QMetaObject::invokeMethod(
                this, [this, phase, done, total] { emit progressed(phase, done, total); }, Qt::QueuedConnection);
        };
        ProjectChangeResult result = prepareProjectChange(service_, databasePath_, std::move(request), progress);
        {
            std::lock_guard<std::mutex> hold(mutex_);
            result_ = std::move(result);
        }
        QMetaObject::invokeMethod(this, [this] { complete(); }, Qt::QueuedConnection);
    });
    return true;
}

void ChangeRunner::finish() {
    if (worker_.joinable()) worker_.join();
    complete();
}

void ChangeRunner::complete() {
    std::optional<ProjectChangeResult> result;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        result.swap(result_);
    }
    // Delivered already (finish() came first, or the queued call after it).
    if (!result) return;
    publishProjectChange(service_, *result);
    busy_ = false;
    Done done = std::move(done_);
    done_ = nullptr;
    if (done) done(*result);
    emit finished();
}

}  // namespace velmora
