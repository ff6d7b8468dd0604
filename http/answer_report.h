#pragma once
// What one answered request got, told to the application once the answer
// is handed over: at once for an answer that leaves in one send, at the
// end of its response stream otherwise (also when the connection ends
// first, with the bytes that went). Statistics and the access log are
// made from it.
//
// Bytes are "handed over": accepted by the engine (written, or waiting in
// the connection's output queue). Interim answers (100 Continue), packet
// replies and requests left without an answer are not told.
#include <cstdint>
#include <functional>
#include <string_view>

namespace velmora {

struct HttpConnState;
struct HttpServerRecord;
struct ResponseStream;

struct AnswerOutcome {
    int32_t status = 0;          // the answer's status code
    int64_t bodyBytes = 0;       // body bytes handed over (0 for HEAD)
    bool complete = false;       // every byte of the body was handed over
    bool reachedFileEnd = false; // a file's answer whose last body byte was the file's last byte
    std::string_view note;       // what the application noted for this answer (SetAnswerNote)
    std::string_view requestHead;  // the request's head, without its blank line
    std::string_view peerAddress;
};

// Runs on the connection's owner with the connection's lock held: it must
// be quick, and must not call the server back.
using AnswerObserver = std::function<void(int32_t slot, const AnswerOutcome&)>;

// The stream's part of its outcome, fixed when it starts.
struct StreamAnswer {
    int32_t status = 0;
    int64_t bodyTotal = 0;        // body bytes the answer declares
    bool endsAtFileEnd = false;   // the body's last byte is the file's last byte
};

// With the connection's lock held: tells the observer (if any) and forgets
// the answer's note.
void reportAnswer(HttpServerRecord& rec, HttpConnState& c, int32_t slot, int32_t status, int64_t bodyBytes,
                  bool complete, bool reachedFileEnd);
// The same for a response stream, by what of its body is still to go.
void reportStreamAnswer(HttpServerRecord& rec, HttpConnState& c, int32_t slot, const ResponseStream& stream);

// The status of a stored answer: from its status line ("HTTP/1.1 200 ..."),
// 0 when there is none.
int32_t statusOfHead(std::string_view bytes);
// The length of the head at the start of `bytes`, up to and including its
// blank line; the whole of `bytes` when it holds no blank line.
size_t headLength(std::string_view bytes);

}  // namespace velmora
