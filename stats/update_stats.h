#pragma once
// UpdateStats: the live counters behind the statistics.
//
// Counting runs on the request path of every I/O thread, so it takes no
// lock that two counting threads share. Each thread that counts gets a block
// of counters of its own, registered the first time it counts here, and only
// that thread writes it (relaxed atomics, a load and a store: no locked
// instruction). Readers fold: snapshot() and totals() add every block to the
// base, the counts of blocks already retired and of the saved file.
//
// Days: a block holds one page per local date. A thread that sees a new day
// starts a new page; the old page is never written again, so the next reader
// adds it to the base for good and frees it. A block whose thread has ended
// is folded whole and freed the same way, so restarts of the I/O threads do
// not pile up blocks.
//
// The common count, a name this thread has already counted today, is a
// lookup in the thread's own hash map by string_view (no allocation) and one
// store. A name new to the page takes the block's lock, which only readers
// also take, and copies the name once.
//
// Callers count only known projects and answered files by name; whatever a
// client makes up is counted without its name (countUnknownProject), so the
// maps stay as small as the table and the public folder. A day takes at most
// kMaxFileNamesPerDay file names besides (kOtherFiles counts the rest): a
// file name new to a thread's page today is entered in the day's register,
// under a lock of its own; that happens at most once per name and thread a
// day, so the counting threads meet there only while the names are new.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <string_view>
#include <vector>

#include "stats/local_day.h"
#include "stats/query_key.h"
#include "stats/stats_history.h"

namespace velmora {

struct CounterBlock;
struct CounterPage;

class UpdateStats {
public:
    using DaySource = std::function<DayNumber()>;

    // Counts by the local date (localToday).
    UpdateStats();
    // Counts by the day `today` tells; it is asked on every count, from
    // the counting threads (tests move the date with it).
    explicit UpdateStats(DaySource today);
    // Blocks still held by living threads are let go; those threads drop
    // them the next time they count for another UpdateStats, or at exit.
    ~UpdateStats();
    UpdateStats(const UpdateStats&) = delete;
    UpdateStats& operator=(const UpdateStats&) = delete;

    // --- Counting: any thread, never waits for another counting thread. ---

    // An answered update query of a project of the table (`project`: the
    // GBK name as in the table). For gxwj, `bodyBytes` adds to the bytes of
    // update files sent; for the other keys it is ignored.
    void countQuery(std::string_view project, QueryKey key, uint64_t bodyBytes = 0);
    // A query for a project of the table with a key outside the four.
    void countUnknownKey(std::string_view project);
    // A query naming a project that is not in the table.
    void countUnknownProject();
    // An answer for a file of the public folder (`file`: its path below the
    // folder as the file system spells it, without a query string). Count it
    // once per answer, when its head is queued.
    void countFileAnswer(std::string_view file, FileAnswer answer);
    // Body bytes of a public file that went out; may be counted in pieces.
    void countFileBytes(std::string_view file, uint64_t bytes);
    // A download whose last byte sent was the file's last byte (a whole
    // file, or the range that finished a resumed download).
    void countFileFinished(std::string_view file);

    // --- Reading: any thread; readers take turns. ---

    // Every day and the total so far: the base plus the living blocks.
    // Retires finished pages and blocks of ended threads, and drops days
    // older than kKeptDays from the base.
    StatsHistory snapshot();
    // The total only (all days), for the metrics page.
    DayCounts totals();
    // Adds saved counts (from the statistics file) to the base.
    void restore(const StatsHistory& saved);
    // The day counts go to now.
    DayNumber today() const;
    // The first day, not asked for before, on which more than
    // kMaxFileNamesPerDay file names were counted (so that the log says it
    // once); none when there is no such day.
    std::optional<DayNumber> takeFileNameOverflow();
    // Blocks registered and not yet freed (for tests of the folding).
    size_t blockCount();

private:
    // The calling thread's block and its page of today.
    struct Local {
        CounterBlock& block;
        CounterPage& page;
    };
    Local local();
    CounterBlock& localBlock();
    CounterPage& startPage(CounterBlock& block, DayNumber day);
    // The cell of `file` in the thread's page; a name beyond the day's
    // register counts as kOtherFiles.
    struct FileCellRef;
    FileCellRef fileCell(std::string_view file);
    // Enters `file` in the register of `day`; false when the day is full.
    bool admitFileName(DayNumber day, std::string_view file);
    // Adds retired pages to base_, frees ended blocks; `live` receives the
    // pages still being written. With registryMutex_ held.
    void foldLocked(StatsHistory& live);

    const uint64_t id_;  // tells this instance's blocks apart in a thread's list
    const DaySource today_;

    std::mutex registryMutex_;
    std::vector<std::shared_ptr<CounterBlock>> blocks_;  // guarded by registryMutex_
    StatsHistory base_;                                  // guarded by registryMutex_

    std::mutex fileNamesMutex_;
    std::optional<DayNumber> fileNamesDay_;              // guarded by fileNamesMutex_
    std::unordered_set<std::string> fileNamesOfDay_;     // guarded by fileNamesMutex_
    std::optional<DayNumber> overflowDay_;               // guarded by fileNamesMutex_: the last day that overflowed
    bool overflowSaid_ = false;                          // guarded by fileNamesMutex_: takeFileNameOverflow gave it
};

}  // namespace velmora
