// Starting and stopping all services: the missing port, a refused start,
// the start time, and a guard table that covers every slot the server can
// hand out whatever connection limit was typed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/service_control.h"
#include "app/tests/service_harness.h"
#include "test_support/test_client.h"

namespace velmora {
namespace {

TEST(ServiceControl, MissingPortTouchesNothingAndARefusedStartSetsNoStartTime) {
    ServiceHarness h;
    ServerSettingTexts settings = h.settings();
    settings.port = "";
    EXPECT_EQ(startAllServices(h.service(), settings).result, StartResult::MissingPort);
    EXPECT_EQ(h.service().guardTable.size(), 0);
    EXPECT_EQ(h.service().serverStartTime, 0);
    EXPECT_FALSE(stopAllServices(h.service()));

    // A port that another socket listens on.
    int takenPort = 0;
    const UniqueFd holder = listenOnFreePort(takenPort);
    ASSERT_TRUE(holder.valid());
    settings.port = std::to_string(takenPort);
    const StartOutcome refused = startAllServices(h.service(), settings);
    EXPECT_EQ(refused.result, StartResult::Refused);
    EXPECT_EQ(refused.listenedPort, takenPort);  // where it tried, for the message
    EXPECT_EQ(h.service().serverStartTime, 0);
    EXPECT_FALSE(stopAllServices(h.service()));

    // Outside the TCP range: refused before the engine could wrap it
    // (99999 would listen on 34463).
    for (const char* port : {"99999", "65536", "-1"}) {
        settings.port = port;
        EXPECT_EQ(startAllServices(h.service(), settings).result, StartResult::PortOutOfRange) << port;
    }
    EXPECT_EQ(h.service().serverStartTime, 0);
}

TEST(ServiceControl, AStartReportsTheAddressAndPortItListensOn) {
    ServiceHarness h;
    ASSERT_TRUE(h.start());  // picks the port
    EXPECT_TRUE(stopAllServices(h.service()));
    h.markStopped();
    const StartOutcome started = startAllServices(h.service(), h.settings());
    ASSERT_EQ(started.result, StartResult::Started);
    EXPECT_EQ(started.listenedAddress, "127.0.0.1");
    EXPECT_EQ(started.listenedPort, h.port());
    EXPECT_TRUE(stopAllServices(h.service()));
    h.markStopped();
}

TEST(ServiceControl, GuardTableCoversEverySlotWhateverLimitWasTyped) {
    ServiceHarness h;
    std::ofstream(h.publicDir() / "f.bin", std::ios::binary) << "0123456789";
    // Below the server's floor of 10 slots, then above its ceiling of 100.
    for (const std::string limit : {"5", "150"}) {
        SCOPED_TRACE(limit);
        h.settings().connectionLimit = limit;
        const std::time_t before = std::time(nullptr);
        ASSERT_TRUE(h.start());
        EXPECT_GE(h.service().serverStartTime, before);
        const int slots = serverSettings(h.service().httpServer.serverNumber()).connectionLimit;
        EXPECT_EQ(slots, limit == "5" ? 10 : 100);
        EXPECT_GE(h.service().guardTable.size(), slots);

        // Every slot at once: each connection's range request is served.
        std::vector<std::unique_ptr<TestClient>> clients;
        for (int i = 0; i < slots; ++i) {
            clients.push_back(std::make_unique<TestClient>());
            ASSERT_TRUE(clients.back()->connect(h.port()));
            ASSERT_TRUE(clients.back()->send("GET /f.bin HTTP/1.1\r\nRange: bytes=2-4\r\n\r\n"));
        }
        for (auto& c : clients) {
            std::optional<HttpReply> reply = c->readReply();
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, 206);
            EXPECT_EQ(reply->body, "234");
        }
        clients.clear();
        EXPECT_TRUE(stopAllServices(h.service()));
        h.markStopped();
    }
}

}  // namespace
}  // namespace velmora
