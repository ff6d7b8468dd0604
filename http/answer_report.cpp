/*
 * Turns an answer handed to a connection into an AnswerOutcome for the server's observer, and
 * reads the status and head length of stored answer bytes.
 */
#include "http/answer_report.h"

#include <algorithm>

#include "http/http_conn_state.h"
#include "http/http_server_record.h"

namespace velmora {

void reportAnswer(HttpServerRecord& rec, HttpConnState& c, int32_t slot, int32_t status, int64_t bodyBytes,
                  bool complete, bool reachedFileEnd) {
    // A status of 0, which statusOfHead gives for bytes without a status line, is not told. The
    // outcome's views point into the connection, whose note is cleared just below, so an observer
    // must copy what it keeps.
    if (rec.onAnswered && status != 0) {
        AnswerOutcome outcome;
        outcome.status = status;
        outcome.bodyBytes = bodyBytes;
        outcome.complete = complete;
        outcome.reachedFileEnd = reachedFileEnd;
        outcome.note = c.answerNote;
        outcome.requestHead = c.answeringPost ? c.postHead : c.getHead;
        outcome.peerAddress = c.peerAddress;
        rec.onAnswered(slot, outcome);
    }
    // A note belongs to one answer only.
    c.answerNote.clear();
}

void reportStreamAnswer(HttpServerRecord& rec, HttpConnState& c, int32_t slot, const ResponseStream& stream) {
    const StreamAnswer& a = stream.answer;
    // Bytes of a head sent from the same buffer come first, so what is
    // still to go is the body's end.
    const int64_t left = std::clamp<int64_t>(stream.remaining, 0, a.bodyTotal);
    const bool complete = left == 0;
    reportAnswer(rec, c, slot, a.status, a.bodyTotal - left, complete, complete && a.endsAtFileEnd);
}

int32_t statusOfHead(std::string_view bytes) {
    // "HTTP/1.1 200 "
    if (bytes.size() < 12 || !bytes.starts_with("HTTP/") || bytes[8] != ' ') return 0;
    int32_t status = 0;
    // The three digits after the space give, for example, 404 for "HTTP/1.1 404 Not Found"; any
    // non-digit among them gives 0.
    for (size_t i = 9; i < 12; ++i) {
        const char d = bytes[i];
        if (d < '0' || d > '9') return 0;
        status = status * 10 + (d - '0');
    }
    return status;
}

size_t headLength(std::string_view bytes) {
    const size_t end = bytes.find("\r\n\r\n");
    // For "ab\r\n\r\nbody" the blank line starts at 2, so the head is 6 bytes.
    return end == std::string_view::npos ? bytes.size() : end + 4;
}

}  // namespace velmora
