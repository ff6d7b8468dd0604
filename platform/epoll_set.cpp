/*
 * Wraps one epoll descriptor and one eventfd, both held in UniqueFd. open registers the eventfd
 * under kWakeData. wakeAll writes to it, and since nothing reads it the counter stays above zero,
 * so every present and later wait reports it. add, modify and remove hand the caller's data to
 * epoll as the event's u64 unchanged.
 */
#include "platform/epoll_set.h"

#include <sys/eventfd.h>

#include <cerrno>

namespace velmora {

bool EpollSet::open() {
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // If either descriptor could not be made, both are reset, so isOpen() is false.
    if (!epoll_.valid() || !wake_.valid()) {
        close();
        return false;
    }
    // Level-triggered and never read: once raised it wakes every waiter.
    if (!add(wake_.get(), EPOLLIN, kWakeData)) {
        close();
        return false;
    }
    return true;
}

void EpollSet::close() {
    epoll_.reset();
    wake_.reset();
}

bool EpollSet::add(int fd, uint32_t events, uint64_t data) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = data;
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool EpollSet::modify(int fd, uint32_t events, uint64_t data) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = data;
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev) == 0;
}

bool EpollSet::remove(int fd) { return ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr) == 0; }

int EpollSet::wait(epoll_event* events, int maxEvents) {
    // A timeout of -1 waits without limit; an interrupted wait gives 0 rather than -1, so callers
    // can simply wait again.
    int n = ::epoll_wait(epoll_.get(), events, maxEvents, -1);
    if (n < 0 && errno == EINTR) return 0;
    return n;
}

void EpollSet::wakeAll() {
    uint64_t one = 1;
    // Each call adds 1 to the counter, and the descriptor stays readable while the counter is
    // above zero.
    [[maybe_unused]] auto r = ::write(wake_.get(), &one, sizeof one);
}

}  // namespace velmora
