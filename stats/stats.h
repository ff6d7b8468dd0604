#pragma once
// What clients asked and what they got, for the publisher and for the
// people who run the server. Knows nothing of the engine, the update API or
// the project table: the request callbacks tell it what happened, the front
// ends read it.
//
//   update_stats.h   live per-day counts per project and key, per public
//                    file; counting takes no lock shared between threads
//   stats_history.h  the counts as plain values, days kept
//   local_day.h      day numbers of the local date
//   query_key.h      the four keys of the update-info API, file answers
#include "stats/local_day.h"
#include "stats/query_key.h"
#include "stats/stats_history.h"
#include "stats/update_stats.h"
