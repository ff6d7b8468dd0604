#pragma once
// A server object whose HTTP layer runs over a recording transport instead
// of the engine: deliveries go straight into request assembly, sends and
// closes are recorded. The callbacks record every event and then run an
// optional per-test answer.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "http/connection_events.h"
#include "http/http_server.h"
#include "http/tests/file_validators.h"

namespace velmora::testing {

// With slowPeer set, every sent byte stays "queued" until the test drains
// it, as with a peer that does not read; otherwise the peer takes all at once.
struct RecordingIo : ConnectionIo {
    bool send(int32_t, int32_t socket, const Bytes& data) override {
        std::lock_guard<std::mutex> hold(mutex);
        sockets.push_back(socket);
        sends.push_back(data);
        if (slowPeer) queued += static_cast<int64_t>(data.size());
        if (afterSend) afterSend();
        sent.notify_all();
        return failAfter < 0 || static_cast<int>(sends.size()) <= failAfter;
    }
    int64_t queuedOutput(int32_t) override {
        std::lock_guard<std::mutex> hold(mutex);
        return queued;
    }
    void setPhase(int32_t, int32_t, ConnectionPhase phase) override {
        std::lock_guard<std::mutex> hold(mutex);
        phases.push_back(phase);
        sent.notify_all();
    }
    void closeConnection(int32_t slot, int32_t) override { closed.push_back(slot); }
    // Everything sent so far, once `bytes` of it have arrived (false after 10 s).
    bool waitForBytes(size_t bytes) {
        std::unique_lock<std::mutex> hold(mutex);
        return sent.wait_for(hold, std::chrono::seconds(10), [&] {
            size_t n = 0;
            for (const Bytes& s : sends) n += s.size();
            return n >= bytes;
        });
    }
    // Until the last phase told is `phase` (false after 10 s).
    bool waitForPhase(ConnectionPhase phase) {
        std::unique_lock<std::mutex> hold(mutex);
        return sent.wait_for(hold, std::chrono::seconds(10), [&] { return !phases.empty() && phases.back() == phase; });
    }
    // Guards sends, sockets, queued and phases (a throttled stream sends
    // from the timer thread).
    std::mutex mutex;
    std::condition_variable sent;
    bool slowPeer = false;
    int64_t queued = 0;
    std::vector<ConnectionPhase> phases;
    Bytes all() const {
        Bytes out;
        for (const Bytes& s : sends) out += s;
        return out;
    }
    std::vector<Bytes> sends;
    std::vector<int32_t> sockets;
    std::vector<int32_t> closed;
    int failAfter = -1;  // sends after this many fail
    std::function<void()> afterSend;  // runs after each recorded send
};

struct Event {
    std::string name;
    int32_t slot = 0, socket = 0, value = 0, tag = 0, postState = -1;
    Bytes part;  // GetPostData's part for onPostData, GetPacketData for onPacket
};

class LayerTest : public ::testing::Test {
protected:
    static constexpr int32_t kSlot = 3;
    static constexpr int32_t kSocket = 41;
    static constexpr int32_t kTag = 77;

    void SetUp() override { setUpLayer(true); }

    void setUpLayer(bool packetCallbacks, Text serverName = "", int32_t gbCharset = 0, int32_t packetLimit = 0) {
        answer = nullptr;  // an answer of an earlier set-up may refer to what is gone
        auto record = [this](const char* name) {
            return [this, name](int32_t slot, int32_t socket, int32_t value, int32_t tag) {
                Event e{name, slot, socket, value, tag, -1, {}};
                if (std::string(name) == "packet") e.part = server.GetPacketData(slot);
                events.push_back(e);
                if (answer) answer(events.back());
            };
        };
        ConnectionCallback onPacket, onArrayPacket;
        if (packetCallbacks) {
            onPacket = record("packet");
            onArrayPacket = record("array");
        }
        server.SetOptions(
            record("connect"), record("disconnect"), record("get"),
            [this](int32_t slot, int32_t socket, int32_t value, int32_t tag, int32_t postState) {
                Event e{"post", slot, socket, value, tag, postState, {}};
                int32_t length = 0, received = 0;
                server.GetPostData(slot, socket, length, received, e.part);
                events.push_back(e);
                if (answer) answer(events.back());
            },
            record("range"), record("raw"), 0, serverName, gbCharset, onPacket, onArrayPacket, packetLimit);
        rec = server.record();
        ASSERT_NE(rec, nullptr);
        rec->prepareConnections(10);
        rec->serverTag = kTag;
        rec->io = &io;
        handleAccept(*rec, kSlot, kSocket, 0, "127.0.0.1", 40000);
        events.clear();
    }

    void deliver(std::string_view bytes) { handleReceive(*rec, kSlot, kSocket, bytes); }
    // The slow peer read everything: the engine raises the drain event.
    void drain() {
        io.queued = 0;
        handleDrain(*rec, kSlot, kSocket);
    }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const Event& e : events) out.push_back(e.name);
        return out;
    }

    HttpConnState& state() { return *rec->connection(kSlot); }

    HttpServer server;
    HttpServerRecord* rec = nullptr;
    RecordingIo io;
    std::vector<Event> events;
    std::function<void(Event&)> answer;
};

}  // namespace velmora::testing
