#include "net/lock.h"

namespace velmora {

Lock::Lock() = default;
Lock::~Lock() = default;

void Lock::enter() { mutex_.lock(); }
void Lock::leave() { mutex_.unlock(); }

LazyLock::LazyLock() { handle(); }

// The section is freed with the object as well, so replaced records leak
// nothing.
LazyLock::~LazyLock() = default;

std::uintptr_t LazyLock::handle() {
    if (!mutex_) mutex_ = std::make_unique<std::recursive_mutex>();
    return reinterpret_cast<std::uintptr_t>(mutex_.get());
}

void LazyLock::enter() {
    handle();
    mutex_->lock();
}

void LazyLock::leave() {
    if (mutex_) mutex_->unlock();
}

void LazyLock::release() { mutex_.reset(); }

}  // namespace velmora
