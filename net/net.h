#pragma once
// The TCP connection engine and its wrappers.
//
// One owner per connection. The rule, and the type that enforces each part:
//   - One thread at a time owns a connection: it alone reads it, writes its
//     queue, runs its tasks, raises its events, closes and releases it
//     (Ownership; Connection's owner-only operations check the caller).
//   - Any thread may send, post a task, close and set the phase; nothing
//     else of a connection is open to it (Connection's public operations).
//   - A task is posted only while the I/O threads take posts, and runs on
//     the owner, or is dropped when its connection ended (PostPermit,
//     IoThreads::withPermit; Connection checks the serial).
//   - A connection passes to an owner in one place: the listener's accept
//     and hand-over to the I/O threads, and stop once they ended (Handover).
//   - A slot comes back to the pool only after its connection's close was
//     handled, and a slot without a connection stays owned (SlotPool,
//     Ownership).
//   - TcpServer is a thin front: each per-connection operation asks the
//     slot's Connection, checked against the caller's (slot, socket) pair.
#include "net/atomic_int.h"
#include "net/connection_guard_table.h"
#include "net/lock.h"
#include "net/tcp_server.h"
#include "net/worker_thread.h"
