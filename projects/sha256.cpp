/*
 * Computes SHA-256 through libcrypto's EVP interface, either in one call or fed in pieces through
 * a Sha256 context. Every failure yields an empty string instead of an error.
 */
#include "projects/sha256.h"

#include <openssl/evp.h>

namespace velmora {
namespace {

std::string toHex(const unsigned char* digest, unsigned int length) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first, then low: a byte 0xa5 becomes "a5", so a 32-byte digest gives 64
        // characters.
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0x0f]);
    }
    return out;
}

}  // namespace

std::string sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
    return toHex(digest, length);
}

struct Sha256::Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    // If the context cannot be allocated or initialised, the object is marked failed, so add does
    // nothing and hex returns empty.
    failed_ = context_->ctx == nullptr || EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1;
}

Sha256::~Sha256() = default;

void Sha256::add(std::string_view bytes) {
    if (!failed_ && EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()) != 1) failed_ = true;
}

std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (failed_ || EVP_DigestFinal_ex(context_->ctx, digest, &length) != 1) return {};
    failed_ = true;  // finished: a second call gives nothing
    return toHex(digest, length);
}

}  // namespace velmora
