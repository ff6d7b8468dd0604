/*
 * Drives a blocking TLS client over loopback. connect opens a TCP socket with deadlines and
 * handshakes without checking the peer's certificate. readReply pulls decrypted bytes through fill
 * into buffer_ until a full head and, by Content-Length, a full body are present. Bytes past one
 * reply stay in buffer_ for the next call. close frees the SSL object, the context and the socket
 * and resets each handle, so connect can run again.
 */
#include "test_support/tls_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>

namespace velmora {
namespace {

// Splits milliseconds into seconds and microseconds, so 2500 ms gives {2, 500000}. A blocking
// SSL_read or SSL_write then fails once this long passes without progress.
void setTimeouts(int fd, int timeoutMs) {
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

TlsClient::~TlsClient() { close(); }

void TlsClient::close() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    fd_ = -1;
    buffer_.clear();
}

bool TlsClient::connect(int port, int timeoutMs) {
    // Any earlier connection is released first. When a later step fails, the handles made so far
    // stay set until close or the destructor frees them.
    close();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    setTimeouts(fd_, timeoutMs);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return false;
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(ctx_);
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) return false;
    SSL_set_tlsext_host_name(ssl_, "localhost");
    return SSL_connect(ssl_) == 1;
}

bool TlsClient::send(const std::string& bytes) {
    if (!ssl_) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        // SSL_write may take fewer bytes than asked, so the loop resumes at done until every byte
        // is out.
        const int n = SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done));
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool TlsClient::fill() {
    if (!ssl_) return false;
    char buf[16384];
    const int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) return false;  // closed, failed or past the socket's deadline
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
}

std::optional<HttpReply> TlsClient::readReply(int timeoutMs, bool headRequest) {
    if (fd_ >= 0) setTimeouts(fd_, timeoutMs);
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) return std::nullopt;
    }
    HttpReply reply;
    reply.head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    // The status is read from bytes 9 to 11 of a line like "HTTP/1.1 200 OK"; a shorter head
    // leaves status untouched.
    if (reply.head.size() >= 12) reply.status = std::atoi(reply.head.substr(9, 3).c_str());
    const std::string lengthText = reply.header("Content-Length");
    // A HEAD reply or one without Content-Length reads no body, and what follows the head stays
    // buffered.
    const size_t length = headRequest || lengthText.empty() ? 0 : std::strtoul(lengthText.c_str(), nullptr, 10);
    while (buffer_.size() < length) {
        if (!fill()) return std::nullopt;
    }
    reply.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return reply;
}

}  // namespace velmora
