#pragma once
// Byte builders of the HTTP responses. Each appends one complete response
// (status line, header lines, blank line, body) to `out`; they touch no
// connection state and never send.
#include <cstdint>
#include <ctime>
#include <span>
#include <string_view>

#include "http/http_conn_state.h"
#include "platform/text.h"

namespace velmora {

// Server-wide values every response reads.
struct ResponseContext {
    std::string_view serverName;
    bool gbCharset = false;
    int32_t dateOffsetHours = 0;
    std::time_t now = 0;  // UTC seconds
};

struct OkOptions {
    int32_t cacheMinutes = 0;
    std::string_view entityTag;
    std::span<const CookieSpec> cookies;
    std::string_view downloadName;
    std::string_view extraHeader;
};

// "Set-Cookie: ..." lines, in array order; entries with an empty nameValue are skipped.
void appendCookieLines(Bytes& out, const ResponseContext& ctx, std::span<const CookieSpec> cookies);

// Decimal digits of a non-negative or negative number.
void appendDecimal(Bytes& out, int64_t value);

// 200 OK; a HEAD request gets the head of a GET (same Content-Length) and no body.
void buildOk(Bytes& out, const ResponseContext& ctx, bool headRequest, std::string_view body,
             std::string_view type, const OkOptions& options);
// The head of that response for a body of bodyLength bytes.
void buildOkHead(Bytes& out, const ResponseContext& ctx, bool headRequest, size_t bodyLength,
                 std::string_view type, const OkOptions& options);
// kind is kFound, kMovedPermanently, kSeeOther or kTemporaryRedirect.
void buildRedirect(Bytes& out, const ResponseContext& ctx, ResponseKind kind,
                   std::string_view location, std::span<const CookieSpec> cookies);
void buildContinue(Bytes& out, const ResponseContext& ctx);
// 500 and 404 carry Content-Length `length`, the length of the body a GET
// gets; `body` is empty for a HEAD request.
void buildServerError(Bytes& out, const ResponseContext& ctx, std::string_view body, size_t length);
void buildNotModified(Bytes& out, const ResponseContext& ctx, std::span<const CookieSpec> cookies);
// 400 for a request this server cannot take (a byte that may not stand in
// a head); the connection ends after it, as its Connection line says.
void buildBadRequest(Bytes& out, const ResponseContext& ctx);
void buildNotFound(Bytes& out, const ResponseContext& ctx, std::string_view body, size_t length,
                   std::span<const CookieSpec> cookies);

}  // namespace velmora
