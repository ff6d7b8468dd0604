/*
 * Turns an answered request into per-file counters and an access log record. onAnswered ties the
 * two together: it looks up the running service, counts the outcome into the service's stats, and,
 * only when an access log is installed, builds a record using the current time and the service's
 * trusted proxies and submits it. Counting is keyed by the outcome's note, while the record is
 * built from the request head and the peer text.
 */
#include "service/answer_accounting.h"

#include "http/request_head.h"
#include "service/client_address.h"
#include "service/update_service.h"

namespace velmora {

void countFileOutcome(UpdateStats& stats, const AnswerOutcome& outcome) {
    // An empty note means the answer was not for a named public file, so nothing is counted.
    if (outcome.note.empty()) return;
    FileAnswer kind;
    switch (outcome.status) {
        case 200: kind = FileAnswer::Whole200; break;
        case 206: kind = FileAnswer::Range206; break;
        case 304: kind = FileAnswer::NotModified304; break;
        default: return;  // 404, 416: the file was not sent
    }
    stats.countFileAnswer(outcome.note, kind);
    // Bytes are counted only when some body went, which a 304 never adds.
    if (outcome.bodyBytes > 0) stats.countFileBytes(outcome.note, static_cast<uint64_t>(outcome.bodyBytes));
    if (outcome.reachedFileEnd) stats.countFileFinished(outcome.note);
}

AccessRecord accessRecordOf(const AnswerOutcome& outcome, std::time_t now, const ProxyList& proxies) {
    const std::string_view head = outcome.requestHead;
    AccessRecord r;
    // The peer's own text unless a trusted proxy named the client.
    r.clientAddress.assign(outcome.peerAddress);
    // With no trusted proxies, the request head is not parsed at all.
    if (!proxies.empty()) {
        const ClientAddress client = clientAddressOf(outcome.peerAddress, head, proxies);
        if (client.forwarded) r.clientAddress.assign(formatIpAddress(client.address).view());
    }
    r.time = now;
    // find returns npos on a head without CRLF, and substr then takes the whole head as the
    // request line.
    r.requestLine.assign(head.substr(0, head.find("\r\n")));
    r.status = outcome.status;
    r.bytes = outcome.bodyBytes;
    if (const std::optional<std::string_view> referer = headerValue(head, "Referer")) r.referer.assign(*referer);
    if (const std::optional<std::string_view> agent = headerValue(head, "User-Agent")) r.userAgent.assign(*agent);
    return r;
}

void onAnswered(int32_t, const AnswerOutcome& outcome) {
    UpdateService* service = UpdateService::current();
    if (!service) return;
    countFileOutcome(service->stats, outcome);
    // The pointer may be null, in which case only counting happens for this answer.
    if (AccessLog* log = service->accessLog.load(std::memory_order_acquire)) {
        log->submit(accessRecordOf(outcome, std::time(nullptr), service->trustedProxies));
    }
}

}  // namespace velmora
