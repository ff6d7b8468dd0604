#pragma once
// What the service makes of an answered request (see http/answer_report.h):
// the counts of a public file's answers and the access log's line. Runs on
// the connection's owner; counting takes only the thread's own counters,
// the log's line is handed to its writer thread.
#include <cstdint>
#include <ctime>

#include "http/answer_report.h"
#include "service/proxy_list.h"
#include "stats/access_log_line.h"
#include "stats/update_stats.h"

namespace velmora {

// A public file's answer (the outcome's note names the file): 200, 206 and
// 304 are counted with the body bytes that went and, when its last byte
// was the file's last, a finished download. Other outcomes count nothing.
void countFileOutcome(UpdateStats& stats, const AnswerOutcome& outcome);

// The access log's record of an outcome, answered at `now`. The client is
// the peer, or the client a trusted proxy among `proxies` names for it.
AccessRecord accessRecordOf(const AnswerOutcome& outcome, std::time_t now, const ProxyList& proxies);

// The observer the service registers: both of the above.
void onAnswered(int32_t slot, const AnswerOutcome& outcome);

}  // namespace velmora
