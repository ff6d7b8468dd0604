#include "stats/update_stats.h"

#include <deque>
#include <unordered_map>

namespace velmora {

namespace {

// A counter written by one thread only: a relaxed load and store, which
// readers on other threads see whole.
class Counter {
public:
    void add(uint64_t n) noexcept { v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
    uint64_t get() const noexcept { return v_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> v_{0};
};

// Each cell has a cache line of its own: the counting threads fill their
// pages at the same moments, and cells of two threads side by side on one
// line would make every count of one thread evict the other's. The cells sit
// in a deque beside the name map, so the map's nodes stay small and a lookup
// reads few lines; the nodes are only read once written, so sharing their
// lines costs nothing.
constexpr size_t kCacheLine = 64;

struct alignas(kCacheLine) ProjectCell {
    std::array<Counter, kQueryKeyCount> queries;
    Counter gxwjBytes;
    Counter unknownKey;
};

struct alignas(kCacheLine) FileCell {
    Counter whole;
    Counter ranges;
    Counter notModified;
    Counter bytes;
    Counter finished;
};

// Lookup by string_view without building a std::string.
struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
// Names and their cells. Cells never move once made (a deque grows at its
// end without moving its elements), so the owner keeps writing a cell while
// the map and the deque grow under the block's mutex.
template <class Cell>
struct NamedCells {
    std::unordered_map<std::string, Cell*, NameHash, std::equal_to<>> index;
    std::deque<Cell> cells;
};

std::atomic<uint64_t> nextInstanceId{1};

}  // namespace

// One thread's counts of one day. Its maps grow only under the block's
// mutex; their cells are written by the owning thread only.
struct alignas(kCacheLine) CounterPage {
    explicit CounterPage(DayNumber d) : day(d) {}
    const DayNumber day;
    NamedCells<ProjectCell> projects;
    NamedCells<FileCell> files;
    Counter unknownProjects;

    DayCounts read() const {
        DayCounts out;
        out.unknownProjects = unknownProjects.get();
        for (const auto& [name, cellPtr] : projects.index) {
            const ProjectCell& cell = *cellPtr;
            ProjectCounts& c = out.projects[name];
            for (size_t i = 0; i < kQueryKeyCount; ++i) c.queries[i] = cell.queries[i].get();
            c.gxwjBytes = cell.gxwjBytes.get();
            c.unknownKey = cell.unknownKey.get();
        }
        for (const auto& [name, cellPtr] : files.index) {
            const FileCell& cell = *cellPtr;
            FileCounts& c = out.files[name];
            c.whole = cell.whole.get();
            c.ranges = cell.ranges.get();
            c.notModified = cell.notModified.get();
            c.bytes = cell.bytes.get();
            c.finished = cell.finished.get();
        }
        return out;
    }
};

// One thread's counters for one UpdateStats. Shared by the registry and the
// thread's own list, so either may go first.
struct CounterBlock {
    // Taken by the owning thread to change the structure (a new page, a new
    // name), by readers to fold. Never by another counting thread.
    std::mutex mutex;
    std::vector<std::unique_ptr<CounterPage>> pages;  // guarded by mutex
    // The owner's page of the day it counted last. Written by the owner
    // under mutex; read by the owner without it, by readers under it.
    CounterPage* current = nullptr;
    std::atomic<bool> threadEnded{false};  // set once by the owner at its exit
    std::atomic<bool> ownerGone{false};    // set once when the UpdateStats is destroyed
};

namespace {

// The blocks of the calling thread, one per UpdateStats it counted for.
class ThreadBlocks {
public:
    ~ThreadBlocks() {
        for (Entry& e : entries_) e.block->threadEnded.store(true, std::memory_order_release);
    }
    CounterBlock* find(uint64_t owner) const {
        for (const Entry& e : entries_) {
            if (e.owner == owner) return e.block.get();
        }
        return nullptr;
    }
    void add(uint64_t owner, std::shared_ptr<CounterBlock> block) {
        // Blocks of UpdateStats that are gone are let go here.
        std::erase_if(entries_, [](const Entry& e) { return e.block->ownerGone.load(std::memory_order_acquire); });
        entries_.push_back({owner, std::move(block)});
    }

private:
    struct Entry {
        uint64_t owner;
        std::shared_ptr<CounterBlock> block;
    };
    std::vector<Entry> entries_;
};

thread_local ThreadBlocks threadBlocks;

template <class Cell>
Cell& cellOf(CounterBlock& block, NamedCells<Cell>& named, std::string_view name) {
    auto it = named.index.find(name);
    if (it != named.index.end()) return *it->second;
    std::lock_guard<std::mutex> hold(block.mutex);
    Cell& cell = named.cells.emplace_back();
    named.index.emplace(std::string(name), &cell);
    return cell;
}

}  // namespace

UpdateStats::UpdateStats() : UpdateStats(DaySource{}) {}

UpdateStats::UpdateStats(DaySource today) : id_(nextInstanceId.fetch_add(1)), today_(std::move(today)) {}

UpdateStats::~UpdateStats() {
    std::lock_guard<std::mutex> hold(registryMutex_);
    for (auto& b : blocks_) b->ownerGone.store(true, std::memory_order_release);
}

DayNumber UpdateStats::today() const { return today_ ? today_() : localToday(); }

CounterBlock& UpdateStats::localBlock() {
    if (CounterBlock* b = threadBlocks.find(id_)) return *b;
    auto block = std::make_shared<CounterBlock>();
    {
        std::lock_guard<std::mutex> hold(registryMutex_);
        blocks_.push_back(block);
    }
    CounterBlock& ref = *block;
    threadBlocks.add(id_, std::move(block));
    return ref;
}

UpdateStats::Local UpdateStats::local() {
    CounterBlock& block = localBlock();
    const DayNumber day = today();
    CounterPage* page = block.current;
    if (!page || page->day != day) page = &startPage(block, day);
    return {block, *page};
}

CounterPage& UpdateStats::startPage(CounterBlock& block, DayNumber day) {
    std::lock_guard<std::mutex> hold(block.mutex);
    block.pages.push_back(std::make_unique<CounterPage>(day));
    block.current = block.pages.back().get();
    return *block.current;
}

void UpdateStats::countQuery(std::string_view project, QueryKey key, uint64_t bodyBytes) {
    Local here = local();
    ProjectCell& cell = cellOf(here.block, here.page.projects, project);
    cell.queries[static_cast<size_t>(key)].add(1);
    if (key == QueryKey::Gxwj) cell.gxwjBytes.add(bodyBytes);
}

void UpdateStats::countUnknownKey(std::string_view project) {
    Local here = local();
    cellOf(here.block, here.page.projects, project).unknownKey.add(1);
}

void UpdateStats::countUnknownProject() { local().page.unknownProjects.add(1); }

struct UpdateStats::FileCellRef {
    FileCell& cell;
};

bool UpdateStats::admitFileName(DayNumber day, std::string_view file) {
    std::lock_guard<std::mutex> hold(fileNamesMutex_);
    if (fileNamesDay_ != day) {
        // A new day starts an empty register; a thread still counting the
        // old day (for a moment around midnight) gets that day's budget anew,
        // which bounds it no less.
        fileNamesDay_ = day;
        fileNamesOfDay_.clear();
    }
    if (fileNamesOfDay_.contains(std::string(file))) return true;
    if (fileNamesOfDay_.size() >= kMaxFileNamesPerDay) {
        if (overflowDay_ != day) {
            overflowDay_ = day;
            overflowSaid_ = false;
        }
        return false;
    }
    fileNamesOfDay_.emplace(file);
    return true;
}

UpdateStats::FileCellRef UpdateStats::fileCell(std::string_view file) {
    Local here = local();
    NamedCells<FileCell>& files = here.page.files;
    auto it = files.index.find(file);
    if (it != files.index.end()) return {*it->second};
    if (file == kOtherFiles || !admitFileName(here.page.day, file)) file = kOtherFiles;
    return {cellOf(here.block, files, file)};
}

std::optional<DayNumber> UpdateStats::takeFileNameOverflow() {
    std::lock_guard<std::mutex> hold(fileNamesMutex_);
    // Once per day: the register of a later day may overflow again.
    if (!overflowDay_ || overflowSaid_) return std::nullopt;
    overflowSaid_ = true;
    return overflowDay_;
}

void UpdateStats::countFileAnswer(std::string_view file, FileAnswer answer) {
    FileCell& cell = fileCell(file).cell;
    switch (answer) {
    case FileAnswer::Whole200: cell.whole.add(1); break;
    case FileAnswer::Range206: cell.ranges.add(1); break;
    case FileAnswer::NotModified304: cell.notModified.add(1); break;
    }
}

void UpdateStats::countFileBytes(std::string_view file, uint64_t bytes) {
    fileCell(file).cell.bytes.add(bytes);
}

void UpdateStats::countFileFinished(std::string_view file) {
    fileCell(file).cell.finished.add(1);
}

void UpdateStats::foldLocked(StatsHistory& live) {
    std::erase_if(blocks_, [&](const std::shared_ptr<CounterBlock>& block) {
        std::lock_guard<std::mutex> hold(block->mutex);
        // After the flag, the ended thread's stores are all visible here.
        const bool ended = block->threadEnded.load(std::memory_order_acquire);
        std::erase_if(block->pages, [&](const std::unique_ptr<CounterPage>& page) {
            if (!ended && page.get() == block->current) {
                live.add(page->day, page->read());
                return false;
            }
            // The owner has moved on from this page (or has ended): its
            // counts are final.
            base_.add(page->day, page->read());
            return true;
        });
        if (ended) block->current = nullptr;
        return ended;
    });
}

StatsHistory UpdateStats::snapshot() {
    std::lock_guard<std::mutex> hold(registryMutex_);
    StatsHistory live;
    foldLocked(live);
    base_.prune(today());
    live.add(base_);
    return live;
}

DayCounts UpdateStats::totals() {
    std::lock_guard<std::mutex> hold(registryMutex_);
    StatsHistory live;
    foldLocked(live);
    live.total.add(base_.total);
    return std::move(live.total);
}

void UpdateStats::restore(const StatsHistory& saved) {
    std::lock_guard<std::mutex> hold(registryMutex_);
    base_.add(saved);
}

size_t UpdateStats::blockCount() {
    std::lock_guard<std::mutex> hold(registryMutex_);
    return blocks_.size();
}

}  // namespace velmora
