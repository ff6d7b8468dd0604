/*
 * Serializes HTTP/1.1 responses by appending bytes to a buffer the caller owns; nothing is sent,
 * and nothing is kept between calls. Each builder writes its status line, its headers in a fixed
 * order, the blank line and any body. Shared helpers write the Server line, decimal numbers and
 * Set-Cookie lines, and dates come from the context's now and hour offset. buildOk writes its head
 * through buildOkHead and then appends the body unless the request was HEAD.
 */
#include "http/response_builder.h"

#include <charconv>

#include "http/http_date.h"
#include "http/mime_types.h"

namespace velmora {
namespace {

void appendServerLine(Bytes& out, const ResponseContext& ctx) {
    out.append("Server: ").append(ctx.serverName).append("\r\n");
}

}  // namespace

void appendDecimal(Bytes& out, int64_t value) {
    // 24 bytes hold any int64_t, whose longest form, the minimum with its sign, has 20 characters;
    // to_chars writes no terminator, so only the bytes up to result.ptr are appended.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

void appendCookieLines(Bytes& out, const ResponseContext& ctx, std::span<const CookieSpec> cookies) {
    for (const CookieSpec& cookie : cookies) {
        if (cookie.nameValue.empty()) continue;
        out.append("Set-Cookie: ").append(cookie.nameValue);
        // A lifetime of zero or below sends no expires attribute; for example {"sid=1", 30, ""}
        // gives "Set-Cookie: sid=1; expires=<date>; path=/".
        if (cookie.lifetimeMinutes > 0) {
            out.append("; expires=");
            appendCookieDate(out, ctx.now, cookie.lifetimeMinutes, ctx.dateOffsetHours);
        }
        out.append("; path=").append(cookie.path.empty() ? std::string_view("/") : cookie.path);
        out.append("\r\n");
    }
}

void buildOk(Bytes& out, const ResponseContext& ctx, bool headRequest, std::string_view body,
             std::string_view type, const OkOptions& options) {
    buildOkHead(out, ctx, headRequest, body.size(), type, options);
    if (!headRequest) out.append(body);
}

void buildOkHead(Bytes& out, const ResponseContext& ctx, bool headRequest, size_t bodyLength,
                 std::string_view type, const OkOptions& options) {
    out.append("HTTP/1.1 200 OK\r\n");
    // The HEAD head differs from the GET one: Server comes first, and there is no Date, extra
    // header, Cache-Control, ETag or download disposition. The content type also ignores
    // gbCharset, while Content-Length still states bodyLength.
    if (headRequest) {
        appendServerLine(out, ctx);
        out.append("Content-Length: ");
        appendDecimal(out, static_cast<int64_t>(bodyLength));
        out.append("\r\n");
        appendCookieLines(out, ctx, options.cookies);
        out.append(ContentTypeLine(type, false)).append("\r\n\r\n");
        return;
    }
    out.append("Date: ");
    appendHttpDateCached(out, ctx.now, ctx.dateOffsetHours);
    out.append("\r\n");
    if (!options.extraHeader.empty()) out.append(options.extraHeader).append("\r\n");
    appendCookieLines(out, ctx, options.cookies);
    if (options.cacheMinutes > 0) {
        out.append("Cache-Control: max-age=");
        // The count is widened to 64 bits before multiplying, so large minute counts cannot
        // overflow int32; 10 minutes gives max-age=600.
        appendDecimal(out, static_cast<int64_t>(options.cacheMinutes) * 60);
        out.append("\r\n");
    }
    if (!options.entityTag.empty()) {
        // The tag is quoted here, and Last-Modified carries the current time, the same as Date.
        out.append("ETag: \"").append(options.entityTag).append("\"\r\nLast-Modified: ");
        appendHttpDateCached(out, ctx.now, ctx.dateOffsetHours);
        out.append("\r\n");
    }
    out.append("Content-Length: ");
    appendDecimal(out, static_cast<int64_t>(bodyLength));
    out.append("\r\n");
    // A download name replaces type with application/octet-stream, and the name goes into the
    // header without quotes.
    if (!options.downloadName.empty()) {
        out.append("Content-type: application/octet-stream\r\nContent-Disposition: attachment; filename=")
            .append(options.downloadName)
            .append("\r\n");
    } else {
        out.append(ContentTypeLine(type, ctx.gbCharset)).append("\r\n");
    }
    // Server closes the GET head here, whereas the HEAD branch writes it first.
    out.append("Server: ").append(ctx.serverName).append("\r\n\r\n");
}

void buildRedirect(Bytes& out, const ResponseContext& ctx, ResponseKind kind,
                   std::string_view location, std::span<const CookieSpec> cookies) {
    switch (kind) {
        case kMovedPermanently: out.append("HTTP/1.1 301 Moved Permanently\r\n"); break;
        case kSeeOther: out.append("HTTP/1.1 303 See Other\r\n"); break;
        case kTemporaryRedirect: out.append("HTTP/1.1 307 Temporary Redirect\r\n"); break;
        // kFound and any kind not listed above answer 302.
        default: out.append("HTTP/1.1 302 Object moved\r\n"); break;
    }
    out.append("Content-Length: 0\r\n");
    appendServerLine(out, ctx);
    appendCookieLines(out, ctx, cookies);
    out.append("Location: ").append(location).append("\r\nContent-Type: text/html\r\n\r\n");
}

void buildContinue(Bytes& out, const ResponseContext& ctx) {
    out.append("HTTP/1.1 100 Continue\r\nContent-Type: text/html\r\nContent-Length: 0\r\n");
    out.append("Server: ").append(ctx.serverName).append("\r\n\r\n");
}

void buildServerError(Bytes& out, const ResponseContext& ctx, std::string_view body, size_t length) {
    out.append("HTTP/1.1 500 Internal Server Error\r\n");
    appendServerLine(out, ctx);
    // length is taken apart from body.size(), so a HEAD answer can announce the GET body's size
    // while sending none.
    out.append("Content-Length: ");
    appendDecimal(out, static_cast<int64_t>(length));
    out.append("\r\nContent-Type: text/html\r\n\r\n").append(body);
}

void buildNotModified(Bytes& out, const ResponseContext& ctx, std::span<const CookieSpec> cookies) {
    out.append("HTTP/1.1 304 Not Modified\r\n");
    appendServerLine(out, ctx);
    out.append("Content-Type: text/html\r\n");
    // Cookies are still set on a 304 even though it carries no body.
    appendCookieLines(out, ctx, cookies);
    out.append("Content-Length: 0\r\n\r\n");
}

void buildBadRequest(Bytes& out, const ResponseContext& ctx) {
    constexpr std::string_view body =
        "<html><head><title>400 Bad Request</title></head><body><h1>400 Bad Request</h1></body></html>\r\n";
    out.append("HTTP/1.1 400 Bad Request\r\n");
    appendServerLine(out, ctx);
    out.append("Content-Type: text/html\r\nContent-Length: ");
    appendDecimal(out, static_cast<int64_t>(body.size()));
    // Content-Length counts the fixed body, including its closing CRLF.
    out.append("\r\nConnection: close\r\n\r\n").append(body);
}

void buildNotFound(Bytes& out, const ResponseContext& ctx, std::string_view body, size_t length,
                   std::span<const CookieSpec> cookies) {
    out.append("HTTP/1.1 404 Not Found\r\n");
    appendServerLine(out, ctx);
    out.append("Content-Type: text/html\r\n");
    appendCookieLines(out, ctx, cookies);
    out.append("Content-Length: ");
    appendDecimal(out, static_cast<int64_t>(length));
    out.append("\r\n\r\n").append(body);
}

}  // namespace velmora
