#pragma once
// What clients asked and what they got, for the publisher and for the
// people who run the server. Knows nothing of the engine, the update API or
// the project table: the request callbacks tell it what happened, the front
// ends read it.
//
//   update_stats.h      live per-day counts per project and key, per public
//                       file; counting takes no lock shared between threads
//   stats_history.h     the counts as plain values, days kept
//   stats_file.h        their file beside the project table (format there)
//   stats_saver.h       loads the file at start, saves every minute and at stop
//   metrics_page.h      the Prometheus text page, with the server's gauges
//   metrics_listener.h  the opt-in listener that serves GET /metrics
//   access_log.h        the opt-in access log (Combined Log Format), its writer
//                       thread and reopen on request
//   stats_report.h      per-day views, JSON and table for the front ends
//   local_day.h         day numbers of the local date
//   query_key.h         the four keys of the update-info API, file answers
//   display_text.h      names in UTF-8, terminal widths
#include "stats/access_log.h"
#include "stats/access_log_line.h"
#include "stats/display_text.h"
#include "stats/local_day.h"
#include "stats/metrics_listener.h"
#include "stats/metrics_page.h"
#include "stats/query_key.h"
#include "stats/stats_file.h"
#include "stats/stats_history.h"
#include "stats/stats_report.h"
#include "stats/stats_saver.h"
#include "stats/update_stats.h"
