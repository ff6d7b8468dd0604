#pragma once
// A blocking TLS client for end-to-end tests through a TLS front on
// 127.0.0.1. The front's certificate is made for the test, so it is not
// verified. Every read and write is bounded by a deadline.
#include <optional>
#include <string>

#include "test_support/test_client.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace velmora {

class TlsClient {
public:
    TlsClient() = default;
    ~TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    // TCP connect and TLS handshake.
    bool connect(int port, int timeoutMs = 5000);
    bool send(const std::string& bytes);
    // One response as TestClient::readReply reads it.
    std::optional<HttpReply> readReply(int timeoutMs = 5000, bool headRequest = false);
    void close();

private:
    bool fill();

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string buffer_;
};

}  // namespace velmora
