// The framed packet protocol on one connection: framing, ids, limits and the
// senders' exact bytes and pieces.
#include <gtest/gtest.h>

#include "http/packet_frame.h"
#include "http/tests/layer_fixture.h"
#include "platform/text_codec.h"

namespace velmora::testing {
namespace {

Bytes int32le(int32_t v) {
    Bytes out;
    appendInt32(out, v);
    return out;
}

Bytes frame(int type, std::string_view payload) {
    return Bytes("VRPT") + '\0' + static_cast<char>(type) + int32le(static_cast<int32_t>(payload.size())) +
           Bytes(payload);
}

Bytes arrayPayload(const std::vector<Bytes>& items) {
    Bytes out = int32le(static_cast<int32_t>(items.size()));
    for (const Bytes& item : items) out += int32le(static_cast<int32_t>(item.size())) + item;
    return out;
}

class Packets : public LayerTest {};

TEST_F(Packets, FrameSplitInsideItsLengthField) {
    const Bytes f = frame(0, "abc");
    deliver(f.substr(0, 8));
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(state().mode, ConnMode::Packet);
    deliver(f.substr(8));
    ASSERT_EQ(names(), (std::vector<std::string>{"packet"}));
    EXPECT_EQ(events[0].part, "abc");
    EXPECT_EQ(events[0].tag, kTag);
}

// A packet connection tells the engine where it stands, so that making
// room never takes one half-way through a frame or while replies leave, and
// an idle one counts from its last frame (each finished frame is told).
TEST_F(Packets, PhasesFollowFramesAndReplies) {
    const Bytes f = frame(0, "abc");
    answer = [&](Event& e) {
        if (e.name == "packet") {
            const size_t told = io.phases.size();
            server.SendPacket(e.slot, e.socket, "reply", 0);
            // Responding while the reply left, Waiting again after it.
            ASSERT_GE(io.phases.size(), told + 2);
            EXPECT_EQ(io.phases[told], ConnectionPhase::Responding);
            EXPECT_EQ(io.phases.back(), ConnectionPhase::Waiting);
        }
    };
    io.phases.clear();
    deliver(f.substr(0, 9));
    ASSERT_FALSE(io.phases.empty());
    EXPECT_EQ(io.phases.back(), ConnectionPhase::ReadingRequest);
    deliver(f.substr(9));
    ASSERT_EQ(names(), (std::vector<std::string>{"packet"}));
    EXPECT_EQ(io.phases.back(), ConnectionPhase::Waiting);
    // A second whole frame is told again: its end restarts the idle time.
    const size_t before = io.phases.size();
    deliver(f);
    EXPECT_GT(io.phases.size(), before);
    EXPECT_EQ(io.phases.back(), ConnectionPhase::Waiting);
}

TEST_F(Packets, AnySplitOfAFrameSequenceGivesTheSamePackets) {
    const Bytes stream = frame(0, "one") + frame(2, int32le(7) + "two") + frame(1, arrayPayload({"a", "bc"})) +
                         frame(0, "");
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        setUpLayer(true);
        std::vector<std::vector<Bytes>> arrays;
        answer = [&](Event& e) {
            if (e.name == "array") server.GetPacketArray(e.slot, arrays.emplace_back());
        };
        deliver(std::string_view(stream).substr(0, cut));
        deliver(std::string_view(stream).substr(cut));
        ASSERT_EQ(names(), (std::vector<std::string>{"packet", "packet", "array", "packet"}));
        EXPECT_EQ(events[0].part, "one");
        EXPECT_EQ(events[1].part, "two");
        EXPECT_EQ(events[3].part, "");
        EXPECT_EQ(arrays, (std::vector<std::vector<Bytes>>{{"a", "bc"}}));
        EXPECT_TRUE(io.closed.empty());
    }
}

TEST_F(Packets, IdIsTakenFromDataFramesAndEchoed) {
    deliver(frame(2, int32le(7) + "abc"));
    EXPECT_EQ(server.GetPacketData(kSlot), "abc");
    EXPECT_TRUE(server.SendPacket(kSlot, kSocket, "xy"));
    EXPECT_EQ(io.all(), Bytes("VRPT\0\2", 6) + int32le(6) + int32le(7) + "xy");
    // Array frames then carry the id as an extra last item.
    io.sends.clear();
    const std::vector<Bytes> items = {"p", "q"};
    EXPECT_TRUE(server.SendPacketArray(kSlot, kSocket, items));
    EXPECT_EQ(io.all(), frame(3, arrayPayload({"p", "q", int32le(7)})));
}

TEST_F(Packets, ArrayWithIdLeavesTheIdItemOut) {
    deliver(frame(3, arrayPayload({"a", "b", int32le(-9)})));
    std::vector<Bytes> items;
    EXPECT_EQ(server.GetPacketArray(kSlot, items), 1);
    EXPECT_EQ(items, (std::vector<Bytes>{"a", "b"}));
    EXPECT_EQ(state().packetId, -9);
    EXPECT_EQ(state().hasPacketId, 1);
}

TEST_F(Packets, SendersWithoutId) {
    EXPECT_TRUE(server.SendPacket(kSlot, kSocket, "xy"));
    EXPECT_EQ(io.all(), frame(0, "xy"));
    io.sends.clear();
    const std::vector<Bytes> items = {utf8ToGbk("数组发送"), utf8ToGbk("数组内容")};
    EXPECT_TRUE(server.SendPacketArray(kSlot, kSocket, items));
    EXPECT_EQ(io.all(), frame(1, int32le(2) + int32le(8) + items[0] + int32le(8) + items[1]));
    EXPECT_FALSE(server.SendPacket(kSlot, kSocket, ""));
    EXPECT_FALSE(server.SendPacketArray(kSlot, kSocket, std::vector<Bytes>{}));
    EXPECT_FALSE(server.SendPacket(0, kSocket, "x"));
}

TEST_F(Packets, FramesAreSentInPiecesOf4096) {
    // count (4) + length (4) + 4088 bytes = a body of exactly 4096 bytes.
    const std::vector<Bytes> items = {Bytes(4088, 'z')};
    EXPECT_TRUE(server.SendPacketArray(kSlot, kSocket, items));
    ASSERT_EQ(io.sends.size(), 2u);
    EXPECT_EQ(io.sends[0].size(), 4096u);
    EXPECT_EQ(io.sends[1].size(), 10u);
    EXPECT_EQ(io.all(), frame(1, arrayPayload(items)));
}

TEST_F(Packets, FramesThatCloseTheConnection) {
    struct Case {
        const char* what;
        Bytes second;
    };
    setUpLayer(true, "", 0, 16);
    const Case cases[] = {
        {"over the limit", frame(0, Bytes(17, 'x'))},
        {"negative length", Bytes("VRPT\0\0", 6) + int32le(-1)},
        {"bad tag", Bytes("XRPT\0\0", 6) + int32le(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setUpLayer(true, "", 0, 16);
        deliver(frame(0, Bytes(16, 'a')));  // exactly at the limit is fine
        ASSERT_EQ(events.size(), 1u);
        deliver(c.second);
        EXPECT_EQ(io.closed, (std::vector<int32_t>{kSlot}));
        EXPECT_EQ(events.size(), 1u);
        io.closed.clear();
    }
}

TEST_F(Packets, MalformedFramesAreDroppedAndTheConnectionStays) {
    const Bytes cases[] = {
        frame(9, "abc"),                                       // unknown type: rest dropped
        frame(1, int32le(-1)),                                 // negative item count
        frame(1, int32le(1000000)),                            // absurd item count
        frame(1, int32le(1) + int32le(50) + "short"),          // item runs past the payload
        frame(1, int32le(1) + int32le(-4) + "xxxx"),           // negative item length
        frame(3, int32le(0)),                                  // array with id but no id item
        frame(3, arrayPayload({"a", "id"})),                   // id item shorter than 4 bytes
        frame(2, "id"),                                        // data with id shorter than the id
    };
    for (const Bytes& bad : cases) {
        setUpLayer(true);
        deliver(bad + frame(0, "after"));
        if (bad[5] == 9) {
            EXPECT_TRUE(events.empty());  // an unknown type drops the rest of the delivery
        } else {
            ASSERT_EQ(events.size(), 1u);  // only the bad frame is dropped
            EXPECT_EQ(events[0].part, "after");
        }
        EXPECT_TRUE(io.closed.empty());
        EXPECT_EQ(state().mode, ConnMode::Packet);
        events.clear();
        deliver(frame(0, "next"));
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].part, "next");
    }
}

TEST_F(Packets, WithoutPacketCallbacksTheBytesAreRaw) {
    setUpLayer(false);
    deliver(frame(0, "abc"));
    EXPECT_EQ(names(), (std::vector<std::string>{"raw"}));
    EXPECT_EQ(state().mode, ConnMode::RawTcp);
}

TEST_F(Packets, IdAndBufferedBytesDoNotReachTheNextConnection) {
    deliver(frame(2, int32le(7) + "abc") + frame(0, "unfinished").substr(0, 12));
    handleClose(*rec, kSlot, kSocket);
    handleAccept(*rec, kSlot, kSocket, 0, "127.0.0.1", 1);
    events.clear();
    deliver(frame(0, "fresh"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].part, "fresh");
    io.sends.clear();
    EXPECT_TRUE(server.SendPacket(kSlot, kSocket, "xy"));
    EXPECT_EQ(io.all(), frame(0, "xy"));
}

}  // namespace
}  // namespace velmora::testing
