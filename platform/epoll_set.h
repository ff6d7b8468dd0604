#pragma once
// EpollSet: one epoll instance shared by several waiting threads, plus a
// wake-up descriptor that, once raised, stays readable so that every
// waiter (present and future) sees it and can end.
#include <sys/epoll.h>

#include <cstdint>

#include "platform/unique_fd.h"

namespace velmora {

// Owns the epoll descriptor and the wake-up eventfd; does not own the
// sockets added to it. add/modify/remove/wait may be called from any thread.
class EpollSet {
public:
    // The event data that marks the wake-up descriptor.
    static constexpr uint64_t kWakeData = ~uint64_t{0};

    EpollSet() = default;
    EpollSet(const EpollSet&) = delete;
    EpollSet& operator=(const EpollSet&) = delete;

    // Creates the set; false on failure.
    bool open();
    bool isOpen() const { return epoll_.valid(); }
    void close();

    // events: EPOLLIN, EPOLLET, ...; data comes back with each event.
    bool add(int fd, uint32_t events, uint64_t data);
    bool modify(int fd, uint32_t events, uint64_t data);
    bool remove(int fd);
    // Waits without limit; the number of events (0 after EINTR, -1 on failure).
    int wait(epoll_event* events, int maxEvents);
    // Makes every wait return the kWakeData event from now on.
    void wakeAll();

private:
    UniqueFd epoll_;
    UniqueFd wake_;
};

}  // namespace velmora
