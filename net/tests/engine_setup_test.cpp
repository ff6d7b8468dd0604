// A start before the engine's one-time set-up fails; after it, it works.
// (Its own program: every other test sets the engine up first.)
#include <gtest/gtest.h>

#include "net/tests/engine_fixture.h"

namespace velmora::testing {
namespace {

TEST(EngineSetUp, StartFailsUntilTheEngineIsSetUp) {
    auto none4 = [](int, int, int, int) {};
    auto none5 = [](int, int, int, int, int) {};
    TcpServer server;
    Text address = "127.0.0.1";
    ASSERT_FALSE(engineIsSetUp());
    EXPECT_EQ(server.start(1, none4, none4, none5, none4, address, freePort()), 0);
    EXPECT_EQ(serverStatus(1).running, 0);
    EXPECT_TRUE(setUpEngine());
    EXPECT_TRUE(setUpEngine());  // once per process; a second call changes nothing
    ASSERT_EQ(server.start(1, none4, none4, none5, none4, address, freePort()), 1);
    EXPECT_EQ(server.stop(), 1);
}

}  // namespace
}  // namespace velmora::testing
