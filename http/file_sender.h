#pragma once
// Answering a request with a file from disk. Unlike the writers, these send
// at once, from inside the callback that calls them. What the peer cannot
// take at once continues from the engine's drain event as the connection's
// response stream (one piece at a time in the output queue); the request's
// later bytes wait until it is out. A throttled transfer is woken by the
// throttle timer instead of sleeping. Sizes are 64-bit.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "http/http_server_record.h"

namespace velmora {

// 200 with the whole file, sent in pieces of 409600 bytes; a HEAD
// request gets the head only. `fsPath` is the file-system name (UTF-8, "/"
// separators), used as it is. False when it is not a regular file that can
// be opened (nothing is sent) or a send fails; true when the response went
// out or is under way. bytesPerSecond >= 1 throttles.
bool sendFileAt(HttpServerRecord& rec, int32_t slot, int32_t socket, const std::string& fsPath,
                std::string_view downloadName, std::span<const CookieSpec> cookies, bool rangeSupport,
                int32_t bytesPerSecond);

// The same for a file that the caller opened (the descriptor is taken over
// and closed); `name` gives the content type by its extension. -1 or a file
// that is not regular: false, nothing is sent.
bool sendOpenedFile(HttpServerRecord& rec, int32_t slot, int32_t socket, int fd, std::string_view name,
                    std::string_view downloadName, std::span<const CookieSpec> cookies, bool rangeSupport,
                    int32_t bytesPerSecond);

// The same for a GBK path ("\" or "/" separators): its backslashes are
// turned into "/" in place and it is converted to UTF-8 before opening.
bool sendFile(HttpServerRecord& rec, int32_t slot, int32_t socket, Text& path,
              std::string_view downloadName, std::span<const CookieSpec> cookies, bool rangeSupport,
              int32_t bytesPerSecond);

// One byte range of a file: "a-b", "a-" or the suffix "-n" from the start
// and end texts. 206 with Content-Range, 416 when the range cannot be
// satisfied, 404 when the file cannot be read; HEAD gets the head only.
// If-Range: an entity tag, or a Last-Modified date once the file is at
// least a second older than the answer (a date is a validator of one
// version only then), keeps the range; anything else gets the whole file.
// True when the whole response went out or is under way. `fsPath` as for
// sendFileAt.
bool sendFileRangeAt(HttpServerRecord& rec, int32_t slot, int32_t socket, const std::string& fsPath,
                     std::string_view rangeStart, std::string_view rangeEnd, int32_t bytesPerSecond);

// The same for a file that the caller opened (taken over and closed);
// -1 or a file that is not regular is answered 404.
bool sendOpenedFileRange(HttpServerRecord& rec, int32_t slot, int32_t socket, int fd, std::string_view name,
                         std::string_view rangeStart, std::string_view rangeEnd, int32_t bytesPerSecond);

// The same for a GBK path, converted as for sendFile.
bool sendFileRange(HttpServerRecord& rec, int32_t slot, int32_t socket, Text& path,
                   std::string_view rangeStart, std::string_view rangeEnd, int32_t bytesPerSecond);

// The byte range [first, last] that the start and end texts select in a
// file of `total` bytes; false when it cannot be satisfied.
bool resolveByteRange(std::string_view rangeStart, std::string_view rangeEnd, int64_t total,
                      int64_t& first, int64_t& last);

}  // namespace velmora
