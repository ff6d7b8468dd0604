#pragma once
// Lock and LazyLock: the mutual-exclusion sections of the engine's records,
// the guard table and the store lock. Both are recursive, so the owner may
// enter again while it holds the section.
#include <cstdint>
#include <memory>
#include <mutex>

namespace velmora {

// A section created with the object and deleted with it. Owns its mutex.
// Any thread may enter and leave; enter and leave must pair on one thread.
class Lock {
public:
    Lock();
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    void enter();
    void leave();

    // BasicLockable, so std::lock_guard / std::unique_lock work on it.
    void lock() { enter(); }
    void unlock() { leave(); }

private:
    std::recursive_mutex mutex_;
};

// A section made on first use (construction makes it already) and deleted
// by release(). Every LazyLock is built before a second thread can reach
// it, so creation on first use needs no guard of its own.
class LazyLock {
public:
    LazyLock();
    ~LazyLock();
    LazyLock(const LazyLock&) = delete;
    LazyLock& operator=(const LazyLock&) = delete;

    // Creates the section when there is none; returns a non-zero handle.
    std::uintptr_t handle();
    void enter();
    void leave();
    // Deletes the section if there is one; a second call does nothing.
    void release();

    void lock() { enter(); }
    void unlock() { leave(); }

private:
    std::unique_ptr<std::recursive_mutex> mutex_;
};

}  // namespace velmora
