#include "http/file_sender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>

#include "http/connection_events.h"
#include "http/http_date.h"
#include "http/mime_types.h"
#include "http/request_head.h"
#include "http/response_builder.h"
#include "http/send_throttle.h"
#include "platform/text_codec.h"
#include "platform/unique_fd.h"

namespace velmora {
namespace {

constexpr size_t kFilePieceSize = 409600;
constexpr auto kThrottlePause = std::chrono::milliseconds(10);

// The file-system name of a GBK path: backslashes become "/" (in place),
// then the text is converted to UTF-8 (bytes that are not GBK pass as they
// are). The second byte of a two-byte character may be 0x5C ("運") and is
// part of that character, not a separator.
std::string fileSystemPathOf(Text& path) {
    for (size_t i = 0; i < path.size(); ++i) {
        const auto byte = static_cast<unsigned char>(path[i]);
        if (byte >= 0x81 && byte <= 0xFE && i + 1 < path.size()) {
            ++i;
        } else if (byte == '\\') {
            path[i] = '/';
        }
    }
    std::optional<std::string> utf8 = gbkToUtf8Strict(path);
    return utf8 ? std::move(*utf8) : path;
}

// What the validators of a file answer are made from.
struct FileFacts {
    int64_t size = 0;
    int64_t mtimeSeconds = 0;
    int64_t mtimeNanos = 0;
};

// The facts of an open file; false unless it is a regular file.
bool factsOf(int fd, FileFacts& facts) {
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    facts.size = info.st_size;
    facts.mtimeSeconds = info.st_mtim.tv_sec;
    facts.mtimeNanos = info.st_mtim.tv_nsec;
    return true;
}

// Opens a regular file by its file-system name; -1 on failure. O_NONBLOCK
// keeps a FIFO in the file's place from holding the caller in open().
int openForReading(const std::string& fsPath, FileFacts& facts) {
    UniqueFd file(::open(fsPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!factsOf(file.get(), facts)) return -1;
    return file.release();
}

// Last-Modified has whole seconds: a file changed again within the second
// of the date would carry the same one. The date is taken as a validator of
// one version only once that second is over when the answer is made.
bool dateIsStrong(const FileFacts& f) {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const int64_t ageNanos = (static_cast<int64_t>(now.tv_sec) - f.mtimeSeconds) * 1000000000 +
                             (static_cast<int64_t>(now.tv_nsec) - f.mtimeNanos);
    return ageNanos >= 1000000000;
}

// A strong entity tag from the size and the modification time (to the
// nanosecond): a replaced or rewritten file gets another one.
std::string entityTagOf(const FileFacts& f) {
    char text[64];
    std::snprintf(text, sizeof text, "\"%llx-%llx%08llx\"", static_cast<unsigned long long>(f.size),
                  static_cast<unsigned long long>(f.mtimeSeconds), static_cast<unsigned long long>(f.mtimeNanos));
    return text;
}

// The validator lines of every file answer.
void appendValidators(Bytes& head, const std::string& entityTag, const Text& lastModified) {
    head.append("Last-Modified: ").append(lastModified).append("\r\nETag: ").append(entityTag).append("\r\n");
}

// The tag list of If-None-Match holds the tag ("*" holds any; a weak "W/"
// form compares by its tag).
bool tagListMatches(std::string_view list, std::string_view tag) {
    while (!list.empty()) {
        const size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (item.starts_with("W/")) item.remove_prefix(2);
        if (item == "*" || item == tag) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// The client's copy is current: If-None-Match names the tag, or (without
// If-None-Match) If-Modified-Since repeats the Last-Modified date.
bool clientCopyIsCurrent(std::string_view requestHead, const std::string& entityTag, const Text& lastModified) {
    if (const std::optional<std::string_view> tags = headerValue(requestHead, "If-None-Match")) {
        return tagListMatches(*tags, entityTag);
    }
    const std::optional<std::string_view> since = headerValue(requestHead, "If-Modified-Since");
    return since && *since == lastModified;
}

void appendNotModified(Bytes& head, const HttpServerRecord& rec, const std::string& entityTag,
                       const Text& lastModified) {
    head.append("HTTP/1.1 304 Not Modified\r\nServer: ").append(rec.serverName).append("\r\n");
    appendValidators(head, entityTag, lastModified);
    head.append("\r\n");
}

std::string_view extensionOf(std::string_view path) {
    const size_t dot = path.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
}

// Sends `head` followed by `count` bytes of the file from `offset`, in
// pieces of 409600 file bytes (the head travels with the first piece). What
// the peer cannot take at once continues as the connection's response
// stream, which then owns the file; a piece the socket does not take at
// once waits as a range of the file, not as a copy. With the connection's
// lock held.
bool sendHeadAndFile(HttpServerRecord& rec, HttpConnState& c, int32_t slot, int32_t socket, Bytes head,
                     UniqueFd& file, int64_t offset, int64_t count, int32_t bytesPerSecond,
                     const StreamAnswer& answer) {
    if (count <= 0) {
        if (!rec.io->send(slot, socket, head)) return false;
        reportAnswer(rec, c, slot, answer.status, 0, true, answer.endsAtFileEnd);
        return true;
    }
    auto stream = std::make_unique<ResponseStream>();
    stream->head = std::move(head);
    stream->file = std::make_shared<const UniqueFd>(file.release());
    stream->fileOffset = offset;
    stream->remaining = count;
    stream->pieceSize = kFilePieceSize;
    stream->throttle = SendThrottle(bytesPerSecond, kThrottlePause);
    stream->answer = answer;
    return beginStream(rec, c, slot, socket, std::move(stream));
}

// An answer without a body (304, 404, 416). With the connection's lock held.
bool sendHeadOnly(HttpServerRecord& rec, HttpConnState& c, int32_t slot, int32_t socket, const Bytes& head,
                  int32_t status) {
    if (!rec.io->send(slot, socket, head)) return false;
    reportAnswer(rec, c, slot, status, 0, true, false);
    return true;
}

ResponseContext contextOf(const HttpServerRecord& rec) {
    return ResponseContext{rec.serverName, rec.gbCharset != 0, rec.dateOffsetHours, std::time(nullptr)};
}

bool parseOffset(std::string_view text, int64_t& value) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return false;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

}  // namespace

bool resolveByteRange(std::string_view rangeStart, std::string_view rangeEnd, int64_t total,
                      int64_t& first, int64_t& last) {
    int64_t a = 0;
    int64_t b = 0;
    const bool hasStart = parseOffset(rangeStart, a);
    const bool hasEnd = parseOffset(rangeEnd, b);
    const bool startBlank = rangeStart.find_first_not_of(' ') == std::string_view::npos;
    const bool endBlank = rangeEnd.find_first_not_of(' ') == std::string_view::npos;
    if (total <= 0) return false;
    if (hasStart && (hasEnd || endBlank)) {
        if (a >= total || (hasEnd && b < a)) return false;
        first = a;
        last = hasEnd && b < total ? b : total - 1;
        return true;
    }
    if (startBlank && hasEnd) {  // the last b bytes
        if (b == 0) return false;
        first = b >= total ? 0 : total - b;
        last = total - 1;
        return true;
    }
    return false;
}

bool sendFile(HttpServerRecord& rec, int32_t slot, int32_t socket, Text& path,
              std::string_view downloadName, std::span<const CookieSpec> cookies, bool rangeSupport,
              int32_t bytesPerSecond) {
    return sendFileAt(rec, slot, socket, fileSystemPathOf(path), downloadName, cookies, rangeSupport,
                      bytesPerSecond);
}

namespace {

// The 200 answer with the whole file (or, when the client's copy is
// current, 304). With the connection's lock held.
bool answerWholeFile(HttpServerRecord& rec, HttpConnState& c, int32_t slot, int32_t socket, std::string_view fsPath,
                     UniqueFd& file, const FileFacts& facts, std::string_view downloadName,
                     std::span<const CookieSpec> cookies, bool rangeSupport, int32_t bytesPerSecond) {
    const ResponseContext ctx = contextOf(rec);
    const std::string tag = entityTagOf(facts);
    const Text lastModified = httpDate(facts.mtimeSeconds, 0, 0);
    Bytes head;
    head.reserve(320);
    if (clientCopyIsCurrent(c.getHead, tag, lastModified)) {
        appendNotModified(head, rec, tag, lastModified);
        return sendHeadOnly(rec, c, slot, socket, head, 304);
    }
    head.append("HTTP/1.1 200 OK\r\nServer: ").append(rec.serverName).append("\r\n");
    appendCookieLines(head, ctx, cookies);
    head.append("Content-Length: ");
    appendDecimal(head, facts.size);
    head.append("\r\n");
    if (rangeSupport) head.append("Accept-Ranges: bytes\r\n");
    appendValidators(head, tag, lastModified);
    if (!downloadName.empty()) {
        head.append("Content-type: application/octet-stream\r\nContent-Disposition: attachment; filename=")
            .append(downloadName)
            .append("\r\n\r\n");
    } else {
        head.append(ContentTypeLine(extensionOf(fsPath), rec.gbCharset != 0)).append("\r\n\r\n");
    }
    // A body after the head of a HEAD request would corrupt the client's next response.
    const int64_t bodyBytes = c.headRequest ? 0 : facts.size;
    return sendHeadAndFile(rec, c, slot, socket, std::move(head), file, 0, bodyBytes, bytesPerSecond,
                           StreamAnswer{200, bodyBytes, c.headRequest == 0});
}

}  // namespace

bool sendFileAt(HttpServerRecord& rec, int32_t slot, int32_t socket, const std::string& fsPath,
                std::string_view downloadName, std::span<const CookieSpec> cookies, bool rangeSupport,
                int32_t bytesPerSecond) {
    FileFacts facts;
    return sendOpenedFile(rec, slot, socket, openForReading(fsPath, facts), fsPath, downloadName, cookies,
                          rangeSupport, bytesPerSecond);
}

bool sendOpenedFile(HttpServerRecord& rec, int32_t slot, int32_t socket, int fd, std::string_view name,
                    std::string_view downloadName, std::span<const CookieSpec> cookies, bool rangeSupport,
                    int32_t bytesPerSecond) {
    UniqueFd file(fd);
    HttpConnState* c = rec.connection(slot);
    if (!c || !rec.io) return false;
    std::lock_guard<LazyLock> guard(c->lock);
    FileFacts facts;
    if (!factsOf(file.get(), facts)) return false;
    return answerWholeFile(rec, *c, slot, socket, name, file, facts, downloadName, cookies, rangeSupport,
                           bytesPerSecond);
}

bool sendFileRange(HttpServerRecord& rec, int32_t slot, int32_t socket, Text& path,
                   std::string_view rangeStart, std::string_view rangeEnd, int32_t bytesPerSecond) {
    return sendFileRangeAt(rec, slot, socket, fileSystemPathOf(path), rangeStart, rangeEnd, bytesPerSecond);
}

bool sendFileRangeAt(HttpServerRecord& rec, int32_t slot, int32_t socket, const std::string& fsPath,
                     std::string_view rangeStart, std::string_view rangeEnd, int32_t bytesPerSecond) {
    FileFacts facts;
    return sendOpenedFileRange(rec, slot, socket, openForReading(fsPath, facts), fsPath, rangeStart, rangeEnd,
                               bytesPerSecond);
}

bool sendOpenedFileRange(HttpServerRecord& rec, int32_t slot, int32_t socket, int fd, std::string_view name,
                         std::string_view rangeStart, std::string_view rangeEnd, int32_t bytesPerSecond) {
    UniqueFd file(fd);
    HttpConnState* c = rec.connection(slot);
    if (!c || !rec.io) return false;
    std::lock_guard<LazyLock> guard(c->lock);
    const ResponseContext ctx = contextOf(rec);
    FileFacts facts;
    Bytes head;
    if (!factsOf(file.get(), facts)) {
        buildNotFound(head, ctx, {}, 0, {});
        return sendHeadOnly(rec, *c, slot, socket, head, 404);
    }
    const int64_t size = facts.size;
    const std::string tag = entityTagOf(facts);
    const Text lastModified = httpDate(facts.mtimeSeconds, 0, 0);
    // A resume whose copy came from another version of the file gets the
    // whole file, never a part of this version to join to the old one.
    if (const std::optional<std::string_view> ifRange = headerValue(c->getHead, "If-Range")) {
        const bool sameVersion = *ifRange == tag || (*ifRange == lastModified && dateIsStrong(facts));
        if (!sameVersion) {
            return answerWholeFile(rec, *c, slot, socket, name, file, facts, {}, {}, true, bytesPerSecond);
        }
    }
    if (clientCopyIsCurrent(c->getHead, tag, lastModified)) {
        appendNotModified(head, rec, tag, lastModified);
        return sendHeadOnly(rec, *c, slot, socket, head, 304);
    }
    int64_t first = 0;
    int64_t last = 0;
    if (!resolveByteRange(rangeStart, rangeEnd, size, first, last)) {
        head.append("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */");
        appendDecimal(head, size);
        head.append("\r\nContent-Length: 0\r\nServer: ").append(rec.serverName).append("\r\n\r\n");
        return sendHeadOnly(rec, *c, slot, socket, head, 416);
    }
    const int64_t count = last - first + 1;
    head.append("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes ");
    appendDecimal(head, first);
    head.push_back('-');
    appendDecimal(head, last);
    head.push_back('/');
    appendDecimal(head, size);
    head.append("\r\nContent-Length: ");
    appendDecimal(head, count);
    head.append("\r\nAccept-Ranges: bytes\r\n");
    appendValidators(head, tag, lastModified);
    head.append(ContentTypeLine(extensionOf(name), rec.gbCharset != 0));
    head.append("\r\nServer: ").append(rec.serverName).append("\r\n\r\n");
    const int64_t bodyBytes = c->headRequest ? 0 : count;
    return sendHeadAndFile(rec, *c, slot, socket, std::move(head), file, first, bodyBytes, bytesPerSecond,
                           StreamAnswer{206, bodyBytes, c->headRequest == 0 && last == size - 1});
}

}  // namespace velmora
