#pragma once
// SHA-256 of a byte string (OpenSSL's libcrypto), for the data digests that
// the project listing prints.
#include <memory>
#include <string>
#include <string_view>

namespace velmora {

// Lower-case hex, 64 characters; empty only if libcrypto fails.
std::string sha256Hex(std::string_view bytes);

// The same digest fed piece by piece, so that a caller can say how far a
// large file has come. Owns its digest context.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void add(std::string_view bytes);
    // Lower-case hex of everything added; empty if libcrypto failed. Once.
    std::string hex();

private:
    struct Context;
    std::unique_ptr<Context> context_;
    bool failed_ = false;
};

}  // namespace velmora
