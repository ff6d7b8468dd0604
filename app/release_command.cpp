/*
 * Runs the command-line release verbs on one project: printing its release history, rolling back
 * to a former release, and starting, widening, completing or aborting a staged release. Each verb
 * finds the project through the editor and lets the keeper reconcile its kept history with the
 * project's current state. It then either prints, or hands the change to the release actions and
 * reports the outcome. Refusals go through the caller's fail callback, and successes go through
 * changed. Check and download counts are joined in by release number.
 */
#include "app/release_command.h"

#include <cstdio>
#include <map>
#include <ctime>

#include "app/headless.h"
#include "app/release_actions.h"
#include "platform/clock.h"
#include "platform/text_codec.h"
#include "projects/project_table_file.h"
#include "projects/sha256.h"
#include "service/release_counts.h"
#include "stats/display_text.h"

namespace velmora {
namespace {

// Project values are held as GBK text; they become UTF-8 and then pass through terminalText before
// they reach the terminal.
std::string shown(const Text& gbk) { return terminalText(gbkToUtf8(gbk)); }

// Formats epoch seconds in local time as "YYYY-MM-DD hh:mm:ss" (19 characters, within the 32-byte
// buffer); if the conversion to local time fails, the raw number of seconds is printed instead.
std::string timeText(int64_t seconds) {
    std::tm local{};
    if (!localTimeOf(static_cast<time_t>(seconds), local)) return std::to_string(seconds);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return buf;
}

// Gives e.g. "release #3 (version 2.0)" for success and refusal lines.
std::string describe(const Release& r) {
    return "release #" + std::to_string(r.number) + " (version " + shown(r.values.version) + ")";
}

// Gives e.g. "staged release #4 (version 2.1) at 25 %".
std::string stagedText(const StagedRelease& s) {
    return "staged " + describe(s.release) + " at " + std::to_string(s.percent) + " %";
}

// Checks and downloads per release, as the server last saved them.
using CountsByRelease = std::map<uint64_t, ReleaseCountRow>;

// Keeps only the rows of project `name`, keyed by release number; with no saved rows (nullopt) the
// map is empty, so every release shows 0 checks and 0 downloads. If two rows share a release
// number, the later row wins.
CountsByRelease countsOf(const std::optional<std::vector<ReleaseCountRow>>& rows, const Text& name) {
    CountsByRelease out;
    if (!rows) return out;
    for (const ReleaseCountRow& r : *rows) {
        if (r.project == name) out[r.release] = r;
    }
    return out;
}

// The fragment begins with a comma, so it is appended just before the closing brace of a release
// object; a release without a row reports 0 and 0.
std::string jsonCounts(const CountsByRelease& counts, uint64_t release) {
    auto it = counts.find(release);
    const uint64_t checks = it == counts.end() ? 0 : it->second.checks;
    const uint64_t downloads = it == counts.end() ? 0 : it->second.downloads;
    return ", \"checks\": " + std::to_string(checks) + ", \"downloads\": " + std::to_string(downloads);
}

// Two tab-separated columns, checks then downloads, matching the headers of the tables that print
// it.
std::string countsText(const CountsByRelease& counts, uint64_t release) {
    auto it = counts.find(release);
    if (it == counts.end()) return "0\t0";
    return std::to_string(it->second.checks) + '\t' + std::to_string(it->second.downloads);
}

// GBK fields are converted to UTF-8 before quoting; the sha256 text is quoted as stored.
std::string jsonRelease(const Release& r, const CountsByRelease& counts) {
    return "{\"number\": " + std::to_string(r.number) + ", \"flag\": " + jsonString(gbkToUtf8(r.values.flag)) +
           ", \"version\": " + jsonString(gbkToUtf8(r.values.version)) +
           ", \"address\": " + jsonString(gbkToUtf8(r.values.address)) +
           ", \"dataSize\": " + std::to_string(r.values.size) + ", \"dataSha256\": " + jsonString(r.values.sha256) +
           ", \"time\": " + std::to_string(r.time) + ", \"source\": " + jsonString(std::string(sourceName(r.source))) +
           jsonCounts(counts, r.number) + "}";
}

// Always returns kExitOk: a non-empty releaseProblem only adds a warning, because the change
// already stands in the table and a later command records it.
int changed(ProjectEditor& editor, std::ostream& out, const std::string& what) {
    out << what << '\n';
    if (!editor.releaseProblem().empty()) {
        out << "warning: " << editor.releaseProblem() << " (the table holds the change; the next command records it)\n";
    }
    return kExitOk;
}

}  // namespace

// Prints nothing in three cases: the release files beside the database cannot be opened, the book
// is not fully read, or the project has no entry. A caller can therefore append it without
// checking. Otherwise the staged release comes first, then the history from newest to oldest.
void printReleaseCounts(std::ostream& out, const std::string& databasePath, const Text& name) {
    std::string why;
    std::unique_ptr<ReleaseFiles> files = ReleaseFiles::openBeside(databasePath, &why);
    ReleaseBook book;
    if (!files || files->readBook(&book, &why) != ReleaseFiles::BookState::Read || !book.projects.count(name)) return;
    const ProjectReleases& p = book.projects.at(name);
    const CountsByRelease counts = countsOf(readReleaseCounts(databasePath), name);
    out << "checks and downloads per release (since the release was published):\n";
    out << "  #\tversion\tstate\tchecks\tdownloads\n";
    if (p.staged) {
        out << "  " << p.staged->release.number << '\t' << shown(p.staged->release.values.version) << "\tstaged "
            << p.staged->percent << " %\t" << countsText(counts, p.staged->release.number) << '\n';
    }
    // Counts i down from size-1 to 0; the last history entry is the current release and every
    // earlier one is former.
    for (size_t i = p.history.size(); i-- > 0;) {
        const Release& r = p.history[i];
        out << "  " << r.number << '\t' << shown(r.values.version) << '\t'
            << (i + 1 == p.history.size() ? "current" : "former") << '\t' << countsText(counts, r.number) << '\n';
    }
}

// Length and digit checks run before stoi, so stoi never sees a sign, a space or a value that
// could overflow. "007" gives 7 and "100" gives 100, while "0", "101", "1000" and "+5" give
// nullopt.
std::optional<int> percentOf(const std::string& text) {
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const int value = std::stoi(text);
    if (value < 1 || value > 100) return std::nullopt;
    return value;
}

// Prints the reconciled history in one of two forms. The JSON form is a single object: current
// number, the staged release or null, then the releases newest first. The text form is a
// tab-separated table with the staged release on its own line. Counts come from request.counts.
int runHistory(ProjectEditor& editor, ReleaseKeeper& keeper, const ReleaseRequest& request, std::ostream& out,
               const Refusal& fail) {
    std::optional<ProjectRecord> record = editor.findByName(request.name);
    if (!record) return fail("项目不存在 (" + request.nameUtf8 + ")");
    const ProjectReleases& p = keeper.reconcile(stateOf(*record));
    const CountsByRelease counts = countsOf(request.counts, request.name);
    if (request.json) {
        out << "{\"name\": " << jsonString(gbkToUtf8(request.name))
            << ", \"current\": " << p.history.back().number << ", \"staged\": ";
        if (p.staged) {
            out << "{\"percent\": " << p.staged->percent << ", \"release\": " << jsonRelease(p.staged->release, counts)
                << "}";
        } else {
            out << "null";
        }
        out << ", \"releases\": [";
        // The first pass is the newest release (i+1 equals the size) and gets no leading comma;
        // each later one is preceded by a comma and a newline.
        for (size_t i = p.history.size(); i-- > 0;) {
            out << (i + 1 == p.history.size() ? "\n  " : ",\n  ") << jsonRelease(p.history[i], counts);
        }
        out << "\n]}\n";
        return kExitOk;
    }
    out << "releases of " << terminalText(request.nameUtf8) << ", newest first (* current, the last "
        << kKeptReleases << " are kept):\n";
    if (p.staged) {
        const Release& s = p.staged->release;
        out << "  staged #" << s.number << " to " << p.staged->percent << " % of clients since " << timeText(s.time)
            << ": version " << shown(s.values.version) << ", flag " << shown(s.values.flag) << ", address "
            << shown(s.values.address) << ", " << s.values.size << " bytes, sha256 " << s.values.sha256
            << "; " << countsText(counts, s.number) << " (checks, downloads)\n";
    }
    out << "  #\ttime\tsource\tflag\tversion\taddress\tdata bytes\tsha256\tchecks\tdownloads\n";
    for (size_t i = p.history.size(); i-- > 0;) {
        const Release& r = p.history[i];
        out << (i + 1 == p.history.size() ? "* " : "  ") << r.number << '\t' << timeText(r.time) << '\t'
            << sourceName(r.source) << '\t' << shown(r.values.flag) << '\t' << shown(r.values.version) << '\t'
            << shown(r.values.address) << '\t' << r.values.size << '\t' << r.values.sha256 << '\t'
            << countsText(counts, r.number) << '\n';
    }
    return kExitOk;
}

// Refused while a staged release exists. With --to, the target is the newest former release with
// that version; without it, the release just before the current one. The change itself is left to
// rollBackTo.
int runRollback(ProjectEditor& editor, ReleaseKeeper& keeper, const ReleaseRequest& request, std::ostream& out,
                const Refusal& fail) {
    std::optional<ProjectRecord> record = editor.findByName(request.name);
    if (!record) return fail("项目不存在 (" + request.nameUtf8 + ")");
    const ProjectReleases& p = keeper.reconcile(stateOf(*record));
    if (p.staged) {
        return fail(stagedText(*p.staged) + " of " + terminalText(request.nameUtf8) +
                    " is under way; abort it (project release NAME --abort) before a rollback");
    }
    const Release* target = nullptr;
    if (request.toVersion) {
        // Starting at size-1 and decrementing before use visits indexes size-2 down to 0, so the
        // current (last) release is never a target. With versions [1.0, 1.1, 1.0, 2.0] and --to
        // 1.0, index 2 is chosen.
        for (size_t i = p.history.size() - 1; i-- > 0;) {
            if (p.history[i].values.version == *request.toVersion) {
                target = &p.history[i];
                break;
            }
        }
        if (!target) {
            // Only shapes the refusal: it notes when the version asked for is the current release.
            const bool current = p.history.back().values.version == *request.toVersion;
            return fail("no former release with version " + terminalText(request.toVersionUtf8) + " in the history of " +
                        terminalText(request.nameUtf8) + (current ? " (it is the current release)" : "") +
                        "; project history lists them");
        }
    } else {
        if (p.history.size() < 2) {
            return fail(terminalText(request.nameUtf8) + " has no former release in its history to roll back to");
        }
        target = &p.history[p.history.size() - 2];
    }
    const ReleaseActionResult done = rollBackTo(editor, keeper, *record, p, *target);
    const Release& chosen = done.release;
    // A missing or damaged kept update file gets its own message naming the sha256; any other
    // refusal passes on the action's reason and the project name.
    if (done.refusal == ReleaseRefusal::KeptFileMissing) {
        return fail("the update file of " + describe(chosen) + " (sha256 " + chosen.values.sha256 +
                    ") is missing or damaged beside the table");
    }
    if (!done.ok()) return fail(done.why + " (" + request.nameUtf8 + ")");
    return changed(editor, out,
                   "rolled back project " + terminalText(request.nameUtf8) + " to " + describe(chosen) +
                       ": every client gets it now");
}

// Takes one of four paths: complete, abort, widen (percent alone) or start (percent with at least
// one new value). Every path but start needs a staged release under way, and start needs none.
int runRelease(ProjectEditor& editor, ReleaseKeeper& keeper, const ReleaseRequest& request, std::ostream& out,
               const Refusal& fail) {
    const bool newValues = request.flag || request.version || request.address || request.file;
    const int modes = (request.complete ? 1 : 0) + (request.abort ? 1 : 0) + (request.percent ? 1 : 0);
    // Exactly one mode is required, and new values only go with --percent: --percent 20 --version
    // 2.1 starts, --percent 50 alone widens, and --complete --version 2.1 is refused here.
    if (modes != 1 || ((request.complete || request.abort) && newValues)) {
        return fail("give --percent P (1 to 100, with the new --flag, --version, --address or --file to start a "
                    "staged release, alone to change its share), or --complete, or --abort");
    }
    std::optional<ProjectRecord> record = editor.findByName(request.name);
    if (!record) return fail("项目不存在 (" + request.nameUtf8 + "): a staged release needs an existing project");
    const std::string name = terminalText(request.nameUtf8);
    ProjectReleases& p = keeper.reconcile(stateOf(*record));

    if (request.complete || request.abort || !newValues) {
        if (!p.staged) {
            return fail("no staged release of " + name +
                        " is under way (start one with --percent P and the new --flag, --version, --address or "
                        "--file)");
        }
    }
    if (request.complete) {
        const ReleaseActionResult done = completeStagedRelease(editor, keeper, *record, p);
        const Release& staged = done.release;
        if (done.refusal == ReleaseRefusal::KeptFileMissing) {
            return fail("the update file of staged " + describe(staged) + " (sha256 " + staged.values.sha256 +
                        ") is missing or damaged");
        }
        if (!done.ok()) return fail(done.why + " (" + request.nameUtf8 + ")");
        return changed(editor, out, "completed staged " + describe(staged) + " of project " + name +
                                        ": it is current, in the table, and every client gets it");
    }
    if (request.abort) {
        const ReleaseActionResult done = abortStagedRelease(keeper, p);
        if (!done.ok()) return fail(done.why);
        return changed(editor, out, "aborted " + stagedText(*done.staged) + " of project " + name +
                                        ": every client gets the current release again");
    }
    if (!newValues) {
        const ReleaseActionResult done = widenStagedRelease(keeper, p, *request.percent);
        if (!done.ok()) return fail(done.why);
        return changed(editor, out, "staged " + describe(done.staged->release) + " of project " + name +
                                        " now goes to " + std::to_string(*request.percent) + " % of clients (was " +
                                        std::to_string(done.wasPercent) + " %)");
    }
    if (p.staged) {
        return fail(stagedText(*p.staged) + " of " + name +
                    " is under way; change its share with --percent, complete it with --complete or abort it with "
                    "--abort before starting another");
    }
    // The new state starts from the project's current one, so fields not given keep their values;
    // a file is read whole and shared read-only with the staged release.
    ProjectState next = stateOf(*record);
    if (request.flag) next.flag = *request.flag;
    if (request.version) next.version = *request.version;
    if (request.address) next.address = *request.address;
    if (request.file) {
        std::optional<Bytes> bytes = readWholeFile(*request.file);
        if (!bytes) return fail("更新文件读取失败 (" + *request.file + ")");
        next.data = std::make_shared<const Bytes>(std::move(*bytes));
    }
    const ReleaseActionResult done = startStagedRelease(keeper, p, next, *request.percent, ReleaseSource::Command);
    // SameValues means the assembled state equals the current release; it gets its own wording.
    if (done.refusal == ReleaseRefusal::SameValues) {
        return fail("the new values are those of the current release of " + name + "; nothing to release");
    }
    if (!done.ok()) return fail(done.why);
    const ReleaseValues& values = done.staged->release.values;
    return changed(editor, out, "started " + stagedText(*done.staged) + " of project " + name + " (" +
                                    std::to_string(values.size) + " bytes, sha256 " + values.sha256 +
                                    "); the other clients keep the current release");
}

}  // namespace velmora
