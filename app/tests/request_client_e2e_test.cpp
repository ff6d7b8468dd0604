// requestClientAddress on the query path of a real server on 127.0.0.1: a
// GET handler that answers with the client address it gives. Peers come
// from several loopback addresses; 127.0.0.1 is the trusted proxy. Each
// request on a kept-alive connection is its own client, as nginx sends the
// requests of many clients over one pooled connection.
#include <gtest/gtest.h>

#include "app/tests/service_harness.h"
#include "service/client_address.h"
#include "test_support/test_client.h"

namespace velmora {
namespace {

class RequestClient : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        h_.service().trustedProxies = *ProxyList::parse("127.0.0.1", &why);
        RequestCallbacks callbacks = applicationCallbacks();
        callbacks.onGetRequest = [this](int32_t slot, int32_t socket, int32_t, int32_t) {
            const ClientAddress client = requestClientAddress(h_.service(), slot);
            const std::string body =
                std::string(formatIpAddress(client.address).view()) + (client.forwarded ? " forwarded" : "");
            h_.service().httpServer.SendOk(slot, socket, body, "html");
        };
        ASSERT_TRUE(h_.start(callbacks));
    }
    ServiceHarness h_;
};

TEST_F(RequestClient, EachRequestGetsItsOwnClient) {
    struct Case {
        std::string source;
        std::vector<std::string> headers;  // one request each, on one connection
        std::vector<std::string> answers;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", {""}, {"127.0.0.1"}},
        {"127.0.0.1",
         {"X-Forwarded-For: 203.0.113.9\r\n", "X-Forwarded-For: 198.51.100.7, 2001:DB8::0:1\r\n",
          "X-Real-IP: 192.0.2.5\r\n", "", "X-Forwarded-For: nonsense\r\n"},
         {"203.0.113.9 forwarded", "2001:db8::1 forwarded", "192.0.2.5 forwarded", "127.0.0.1", "127.0.0.1"}},
        {"127.0.0.3",
         {"X-Forwarded-For: 203.0.113.9\r\n", "X-Real-IP: 192.0.2.5\r\n", ""},
         {"127.0.0.3", "127.0.0.3", "127.0.0.3"}},
    };
    for (const Case& c : cases) {
        TestClient client;
        ASSERT_TRUE(client.connectFrom(c.source, h_.port())) << c.source;
        for (size_t i = 0; i < c.headers.size(); ++i) {
            ASSERT_TRUE(client.send("GET /gx/demo/sfgx HTTP/1.1\r\nHost: x\r\n" + c.headers[i] + "\r\n"));
            const std::optional<HttpReply> reply = client.readReply();
            ASSERT_TRUE(reply) << c.source << " request " << i;
            EXPECT_EQ(reply->body, c.answers[i]) << c.source << " with " << c.headers[i];
        }
    }
}

}  // namespace
}  // namespace velmora
