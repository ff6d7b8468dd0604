/*
 * Runs one "project" command from the command line without the window. runProjectCommand parses
 * the arguments and checks the verb, its NAME count and its options against the verb table; any
 * problem prints the usage and returns kExitUsage. Command::run then opens the data folder once
 * and resolves everything relative to it. Verbs that write take the table lock first and clear a
 * crashed save's leftovers; then the table is opened (or created empty) and a ProjectEditor and
 * release keeper are set up. Last, the verb's own method does the work and prints, and every
 * refusal goes through fail.
 */
#include "app/project_command.h"

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "app/headless.h"
#include "app/headless_args.h"
#include "app/project_name_limit.h"
#include "app/release_command.h"
#include "platform/drive_paths.h"
#include "platform/text_codec.h"
#include "projects/project_editor.h"
#include "projects/project_table_file.h"
#include "projects/release_keeper.h"
#include "projects/sha256.h"
#include "projects/table_folder.h"
#include "projects/table_lock.h"
#include "service/stats_names.h"
#include "service/update_service.h"
#include "stats/display_text.h"
#include "stats/local_day.h"
#include "stats/stats_file.h"
#include "stats/stats_merge.h"
#include "stats/stats_report.h"

namespace velmora {
namespace {

constexpr int kExitRefused = 1;

// Options that take a value, and those that do not.
const std::set<std::string>& valueOptions() {
    // A value is given either as --name=value or as the next argument.
    static const std::set<std::string> names = {"--data-dir", "--public-dir", "--flag", "--version",
                                                "--address",  "--file",       "--rename", "--days",
                                                "--to",        "--percent"};
    return names;
}
const std::set<std::string>& flagOptions() {
    // A flag given with "=value" is not accepted: "--json=1" is reported as an unknown option.
    static const std::set<std::string> names = {"--json", "--clear-file", "--complete", "--abort"};
    return names;
}

struct CommandLine {
    std::vector<std::string> words;                // "project", the verb, the name
    std::map<std::string, std::string> values;     // option -> value
    std::set<std::string> flags;
    bool help = false;
};

std::optional<CommandLine> parse(const std::vector<std::string>& args, std::string* error) {
    CommandLine cl;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            cl.help = true;
            continue;
        }
        // Anything that does not start with "--" is a positional word, including single-dash words
        // other than -h.
        if (a.size() < 2 || a.compare(0, 2, "--") != 0) {
            cl.words.push_back(a);
            continue;
        }
        const size_t eq = a.find('=');
        const std::string name = a.substr(0, eq);
        if (flagOptions().count(name) && eq == std::string::npos) {
            cl.flags.insert(name);
        } else if (valueOptions().count(name)) {
            if (eq != std::string::npos) {
                // A repeated value option keeps its last value.
                cl.values[name] = a.substr(eq + 1);
            } else if (i + 1 < args.size()) {
                // The next argument is taken whatever it looks like: "--flag --json" sets the flag
                // to "--json".
                cl.values[name] = args[++i];
            } else {
                *error = "missing value for " + name;
                return std::nullopt;
            }
        } else {
            *error = "unknown option: " + a;
            return std::nullopt;
        }
    }
    return cl;
}

struct Verb {
    // Either 0 or 1 in this table; runProjectCommand compares the word count with 2 + names.
    size_t names;                     // positional arguments after the verb
    std::set<std::string> allowed;    // options besides --data-dir and --public-dir
    bool writes;
    bool nameOptional = false;        // the one NAME may be left out
};

// Only stats may leave its NAME out; it then reports on every project. The writes flag decides
// whether the table lock is taken and whether fail adds "nothing changed".
const std::map<std::string, Verb>& verbs() {
    static const std::map<std::string, Verb> table = {
        {"list", {0, {"--json"}, false}},
        {"show", {1, {}, false}},
        {"add", {1, {"--flag", "--version", "--address", "--file"}, true}},
        {"set", {1, {"--rename", "--flag", "--version", "--address", "--file", "--clear-file"}, true}},
        {"remove", {1, {}, true}},
        {"stats", {1, {"--days", "--json"}, false, true}},
        {"history", {1, {"--json"}, false}},
        {"rollback", {1, {"--to"}, true}},
        {"release", {1, {"--percent", "--flag", "--version", "--address", "--file", "--complete", "--abort"}, true}},
    };
    return table;
}

// Names as a terminal may show them (see terminalText).
std::string shown(std::string_view utf8) { return terminalText(utf8); }

// Texts are stored as GBK and converted to UTF-8 for the JSON strings; the size and digest are
// those of the update data.
std::string jsonObject(const ProjectRecord& r) {
    return "{\"id\": " + jsonString(gbkToUtf8(r.id)) + ", \"name\": " + jsonString(gbkToUtf8(r.texts.name)) +
           ", \"flag\": " + jsonString(gbkToUtf8(r.texts.flag)) +
           ", \"version\": " + jsonString(gbkToUtf8(r.texts.version)) +
           ", \"address\": " + jsonString(gbkToUtf8(r.texts.address)) +
           ", \"dataSize\": " + std::to_string(r.data.size()) + ", \"dataSha256\": " + jsonString(sha256Hex(r.data)) +
           "}";
}


// Command assumes that runProjectCommand has already checked it: words[1] is a known verb, and the
// option set and word count fit that verb.
class Command {
public:
    Command(const CommandLine& cl, std::ostream& out, std::ostream& err) : cl_(cl), out_(out), err_(err) {}

    int run() {
        const std::string& verb = cl_.words[1];
        const Verb& spec = verbs().at(verb);
        // The root is set before the table's path is worked out on the next line.
        if (cl_.values.count("--data-dir")) setDriveRoot(cl_.values.at("--data-dir"));
        std::optional<std::string> db = localPath(projectTableWindowsPath());
        if (!db) return fail("no local folder for the project database");
        db_ = *db;
        // When stats is given no NAME, name_ and nameUtf8_ stay empty, and stats() takes that to
        // mean the whole report.
        if (spec.names == 1 && cl_.words.size() > 2) {
            nameUtf8_ = cl_.words[2];
            if (!gbkOf("name", nameUtf8_, &name_)) return kExitRefused;
            // Only add checks the name against the update API here; set checks its --rename value
            // itself.
            if (verb == "add" && !nameFits(nameUtf8_, name_)) return kExitRefused;
        }

        // The data folder is opened once and everything below it relative
        // to it: root's commands must not follow a link that the folder's
        // owner (or anyone else who can write there) planted.
        std::optional<std::vector<std::string>> parts = componentsBelow(driveRoot(), db_);
        if (!parts) return fail("the project database " + db_ + " does not lie below the data folder");
        const std::string fileName = parts->back();
        // The last component is the table's file name, and the ones before it are the folders to
        // descend from the root.
        parts->pop_back();
        std::string error;
        folder_ = TableFolder::open(driveRoot(), *parts, fileName, spec.writes, &error);
        if (!folder_) return fail(error);

        std::optional<TableLock> lock;
        // Only verbs that write take the lock; the others read without it.
        if (spec.writes) {
            lock.emplace(folder_->folderFd(), fileName, folder_->folderOwner(), folder_->folderGroup());
            const auto announce = [this] {
                err_ << "project " << cl_.words[1] << ": waiting for another project command to finish ("
                     << TableLock::queueFileFor(db_) << " is held); giving up after "
                     << TableLock::kQueueTimeLimit.count() << " s" << std::endl;
            };
            // HeldByAnother means the window holds the table. TimedOut means another command kept
            // the queue file past kQueueTimeLimit, which announce reports when the wait starts.
            switch (lock->acquire(TableLock::Hold::Change, announce)) {
            case TableLock::Status::Held:
                break;
            case TableLock::Status::HeldByAnother:
                return fail("the project table is open in the window (" + TableLock::lockFileFor(db_) +
                            " is held); close it and try again");
            case TableLock::Status::TimedOut:
                return fail("another project command held " + TableLock::queueFileFor(db_) + " for " +
                            std::to_string(TableLock::kQueueTimeLimit.count()) + " s; gave up");
            case TableLock::Status::Failed:
                return fail(lock->error());
            }
        }
        // Examined only after the lock is held, so a writer sees the table as no other save is
        // changing it.
        if (!folder_->examineTable(&error)) return fail(error);
        // Under the lock no save is under way: what a crashed one left goes.
        // A command that changes nothing removes it too when no save holds
        // the lock; so do the statistics' leftovers, which no running save
        // holds.
        if (lock) {
            folder_->removeLeftoverTemporaries();
        } else {
            folder_->removeLeftoversWhenIdle();
        }
        if (folder_->folderFd() >= 0) removeStatsLeftovers(statsFileBeside(FsPath(db_)));
        if (!openTable()) return kExitRefused;
        ProjectEditor editor(table_, db_);
        editor.saveTo(folder_->table());
        // Every change is recorded in the release history beside the table.
        std::optional<ReleaseKeeper> keeper;
        // Without a folder descriptor there is no keeper, and history, rollback and release then
        // fail below with the project-not-found message.
        if (folder_->folderFd() >= 0) {
            keeper.emplace(std::make_unique<ReleaseFiles>(folder_->folderFd(), fileName, folder_->folderOwner(),
                                                          folder_->folderGroup()),
                           ReleaseSource::Command);
            if (spec.writes) {
                std::string note;
                // A note is printed even when loading worked; when loading fails, the command
                // stops before anything is changed.
                const bool loaded = keeper->load(&note);
                if (!note.empty()) err_ << "project " << verb << ": " << note << '\n';
                if (!loaded) return fail(note);
                editor.keepReleases(&*keeper);
            } else if (verb == "history") {
                // history only reads the book: a damaged book is refused, and any other state is
                // shown as read.
                keeper->setReadOnly();
                std::string why;
                if (keeper->files().readBook(&keeper->book(), &why) == ReleaseFiles::BookState::Damaged) {
                    return fail(why);
                }
            }
        }
        if (verb == "history" || verb == "rollback" || verb == "release") {
            if (!keeper) return fail("项目不存在 (" + nameUtf8_ + ")");
            return releaseVerb(verb, editor, *keeper);
        }
        if (verb == "stats") return stats(editor);
        if (verb == "list") return list(editor);
        if (verb == "show") return show(editor);
        if (verb == "add") return add(editor);
        if (verb == "set") return set(editor);
        // Every other verb returned above, so only remove reaches this line.
        return remove(editor);
    }

private:
    // Always returns kExitRefused, so callers can write return fail(...).
    int fail(const std::string& why) {
        // Only a command that changes the table says that it did not.
        const std::string& verb = cl_.words[1];
        const bool changes = verbs().at(verb).writes;
        err_ << "project " << verb << ": " << why << (changes ? "; nothing changed\n" : "\n");
        return kExitRefused;
    }

    bool gbkOf(const std::string& what, const std::string& utf8, Text* gbk) {
        std::optional<Text> converted = utf8ToGbkStrict(utf8);
        if (!converted) {
            // The error names the option without its dashes, or "name".
            fail("the " + what + " \"" + utf8 + "\" is not UTF-8 text with a GBK form (the table stores GBK)");
            return false;
        }
        *gbk = *converted;
        return true;
    }

    // A name the update API's request path cannot carry could be stored but
    // never served.
    bool nameFits(const std::string& utf8, const Text& gbk) {
        if (nameFitsApiPath(gbk)) return true;
        // The message gives both the encoded size of this name and the limit, so the user can see
        // how much to shorten it.
        const size_t limit = maxEncodedNameBytes();
        fail("the name \"" + utf8 + "\" is too long for the update API: it takes " +
             std::to_string(encodedNameBytes(gbk)) + " bytes URL-encoded in /gx/<name>/zxbbh, at most " +
             std::to_string(limit) + " fit (about " + std::to_string(limit / 9) + " Chinese characters or " +
             std::to_string(limit) + " letters)");
        return false;
    }

    // An option that was not given leaves *into empty and counts as success; only a text without a
    // GBK form returns false.
    bool optionText(const char* option, std::optional<Text>* into) {
        auto it = cl_.values.find(option);
        if (it == cl_.values.end()) return true;
        Text gbk;
        // option + 2 drops the leading "--", so a bad --flag is reported as "the flag ...".
        if (!gbkOf(std::string(option + 2), it->second, &gbk)) return false;
        *into = gbk;
        return true;
    }

    bool openTable() {
        // A missing table is not an error: an empty one with the project columns is created, and a
        // writing verb then saves it.
        if (!folder_->tableExists()) {
            table_.create(projectTableColumns());
            return true;
        }
        if (table_.open(folder_->table(), {})) return true;
        fail("cannot read the project database " + folder_->tablePath() + ": " + gbkToUtf8(table_.errorText()));
        return false;
    }

    int releaseVerb(const std::string& verb, ProjectEditor& editor, ReleaseKeeper& keeper) {
        ReleaseRequest request;
        request.name = name_;
        request.nameUtf8 = nameUtf8_;
        if (!optionText("--flag", &request.flag) || !optionText("--version", &request.version) ||
            !optionText("--address", &request.address) || !optionText("--to", &request.toVersion)) {
            return kExitRefused;
        }
        // --to is also kept in UTF-8, as typed, for messages.
        if (auto it = cl_.values.find("--to"); it != cl_.values.end()) request.toVersionUtf8 = it->second;
        if (auto it = cl_.values.find("--file"); it != cl_.values.end()) request.file = it->second;
        if (auto it = cl_.values.find("--percent"); it != cl_.values.end()) {
            // percentOf yields nothing for text that is not a whole number from 1 to 100, and that
            // refuses the command.
            request.percent = percentOf(it->second);
            if (!request.percent) return fail("--percent takes a whole number from 1 to 100, not " + shown(it->second));
        }
        request.complete = cl_.flags.count("--complete") > 0;
        request.abort = cl_.flags.count("--abort") > 0;
        request.json = cl_.flags.count("--json") > 0;
        request.counts = readReleaseCounts(db_);
        // The release helpers refuse through this lambda, so their messages have the same form as
        // every other refusal.
        const Refusal refuse = [this](const std::string& why) { return fail(why); };
        if (verb == "history") return runHistory(editor, keeper, request, out_, refuse);
        if (verb == "rollback") return runRollback(editor, keeper, request, out_, refuse);
        return runRelease(editor, keeper, request, out_, refuse);
    }

    int refused(const EditOutcome& outcome, const std::string& detail) {
        return fail(gbkToUtf8(outcome.message) + " (" + detail + ")");
    }

    int done(const std::string& what, const Text& id, const ProjectEditor& editor) {
        out_ << what << " project " << shown(nameUtf8_) << " (ID " << shown(gbkToUtf8(id)) << ") in " << db_ << '\n';
        // A release-history problem is only a warning: the table change stands and the exit status
        // stays kExitOk.
        if (!editor.releaseProblem().empty()) {
            err_ << "project " << cl_.words[1] << ": warning: " << editor.releaseProblem()
                 << " (the table holds the change; the next command records it)\n";
        }
        return kExitOk;
    }

    UpdateData fileOption() {
        // --clear-file wins when both are given, but set refuses that pair first and add does not
        // allow --clear-file.
        if (cl_.flags.count("--clear-file")) return {UpdateData::Source::Clear, {}};
        auto it = cl_.values.find("--file");
        if (it != cl_.values.end()) return {UpdateData::Source::File, it->second};
        return {};
    }

    std::string fileDetail() {
        auto it = cl_.values.find("--file");
        // The file path when --file was given, otherwise the project name.
        return it == cl_.values.end() ? nameUtf8_ : it->second;
    }

    int list(ProjectEditor& editor) {
        const std::vector<ProjectRecord> records = editor.list();
        if (cl_.flags.count("--json")) {
            out_ << "[";
            for (size_t i = 0; i < records.size(); ++i) out_ << (i ? ",\n " : "\n ") << jsonObject(records[i]);
            // An empty table prints "[]" on one line; otherwise each object gets its own line.
            out_ << (records.empty() ? "]\n" : "\n]\n");
            return kExitOk;
        }
        out_ << "ID\tname\tflag\tversion\taddress\tdata bytes\n";
        for (const ProjectRecord& r : records) {
            out_ << shown(gbkToUtf8(r.id)) << '\t' << shown(gbkToUtf8(r.texts.name)) << '\t'
                 << shown(gbkToUtf8(r.texts.flag)) << '\t' << shown(gbkToUtf8(r.texts.version)) << '\t'
                 << shown(gbkToUtf8(r.texts.address)) << '\t' << r.data.size() << '\n';
        }
        return kExitOk;
    }

    int show(ProjectEditor& editor) {
        std::optional<ProjectRecord> r = editor.findByName(name_);
        if (!r) return fail("项目不存在 (" + nameUtf8_ + ")");
        out_ << "ID:                " << shown(gbkToUtf8(r->id)) << '\n'
             << "name:              " << shown(gbkToUtf8(r->texts.name)) << '\n'
             << "flag (sfgx):       " << shown(gbkToUtf8(r->texts.flag)) << '\n'
             << "version (zxbbh):   " << shown(gbkToUtf8(r->texts.version)) << '\n'
             << "address (gxdz):    " << shown(gbkToUtf8(r->texts.address)) << '\n'
             << "data (gxwj):       " << r->data.size() << " bytes, sha256 " << sha256Hex(r->data) << '\n';
        return kExitOk;
    }

    int add(ProjectEditor& editor) {
        ProjectTexts texts;
        texts.name = name_;
        std::optional<Text> flag, version, address;
        if (!optionText("--flag", &flag) || !optionText("--version", &version) ||
            !optionText("--address", &address)) {
            return kExitRefused;
        }
        texts.flag = flag.value_or(Text());
        texts.version = version.value_or(Text());
        texts.address = address.value_or(Text());
        // With neither --file nor --clear-file, the default UpdateData from fileOption is passed.
        const EditOutcome outcome = editor.add(texts, fileOption());
        if (!outcome.ok()) {
            return refused(outcome, outcome.status == EditStatus::FileUnreadable ? fileDetail() : nameUtf8_);
        }
        return done("added", outcome.id, editor);
    }

    int set(ProjectEditor& editor) {
        // Checked before anything is converted or looked up, as a usage error rather than a
        // refusal.
        if (cl_.flags.count("--clear-file") && cl_.values.count("--file")) {
            err_ << "project set: --file and --clear-file exclude each other\n";
            return kExitUsage;
        }
        ProjectChange change;
        if (!optionText("--rename", &change.name) || !optionText("--flag", &change.flag) ||
            !optionText("--version", &change.version) || !optionText("--address", &change.address)) {
            return kExitRefused;
        }
        if (change.name && !nameFits(cl_.values.at("--rename"), *change.name)) return kExitRefused;
        change.data = fileOption();
        // The project is found by its current name and then changed by its ID.
        std::optional<ProjectRecord> r = editor.findByName(name_);
        if (!r) return fail("项目不存在,修改失败 (" + nameUtf8_ + ")");
        const EditOutcome outcome = editor.modify(r->id, change);
        if (!outcome.ok()) {
            std::string detail = nameUtf8_;
            if (outcome.status == EditStatus::FileUnreadable) detail = fileDetail();
            // For a name conflict, the detail names the requested new name instead of the current
            // one.
            if (outcome.status == EditStatus::NameTaken || outcome.status == EditStatus::EmptyName) {
                detail = "rename to \"" + cl_.values.at("--rename") + "\"";
            }
            return refused(outcome, detail);
        }
        const FsPath statsFile = statsFileBeside(FsPath(db_));
        // Counts are moved only when the name really changed and the statistics file was read as
        // loaded. A failed move is only reported: the renamed table stays.
        if (change.name && *change.name != name_ && readStatsFile(statsFile).state == StatsFileState::Loaded) {
            // The project's counts go with it (under the statistics file's
            // lock, so a server saving meanwhile loses nothing).
            const StatsMerge moved =
                mergeIntoStatsFile(statsFile, {}, {{name_, *change.name}}, localToday());
            if (!moved.ok) {
                err_ << "project set: the counts stay under the name \"" << nameUtf8_ << "\": " << moved.why << '\n';
            }
        }
        // done() then reports the project under its new name.
        if (change.name) nameUtf8_ = cl_.values.at("--rename");
        return done("changed", outcome.id, editor);
    }

    // The counts as the statistics file beside the table holds them: a
    // running server saves it at least once a minute, and the file is
    // replaced whole, so it is read without the table's lock.
    int stats(ProjectEditor& editor) {
        int days = 30;
        if (auto it = cl_.values.find("--days"); it != cl_.values.end()) {
            const std::string& text = it->second;
            // At most three digits, so stoi cannot overflow. "0" and anything above kKeptDays fail
            // the range check and give a usage error.
            const bool digits = !text.empty() && text.size() <= 3 &&
                                text.find_first_not_of("0123456789") == std::string::npos;
            if (!digits || std::stoi(text) < 1 || std::stoi(text) > kKeptDays) {
                err_ << "project stats: --days takes a number of days from 1 to " << kKeptDays << ": " << text
                     << '\n';
                return kExitUsage;
            }
            days = std::stoi(text);
        }
        const FsPath file = statsFileBeside(FsPath(db_));
        std::vector<Text> names;
        // An empty name means no NAME was given, so every project in the table is reported.
        const bool one = !nameUtf8_.empty();
        if (one) {
            names.push_back(name_);
        } else {
            for (const ProjectRecord& r : editor.list()) names.push_back(r.texts.name);
        }
        // Only the names shown are kept while the file is read (the public
        // files only for the whole report), so that reading costs what the
        // report holds, whatever the file holds.
        StatsNameFilter keep;
        // The set is shared with the filter lambda, which may outlive this block's locals.
        auto wanted = std::make_shared<const std::set<Text>>(names.begin(), names.end());
        keep.project = [wanted](std::string_view n) { return wanted->contains(Text(n)); };
        if (one) {
            // A report on one project keeps no public-file counts.
            keep.file = [](std::string_view) { return false; };
        } else {
            const auto dir = cl_.values.find("--public-dir");
            // Without --public-dir, the executable's public folder decides which file names are
            // kept.
            std::string publicDir = dir != cl_.values.end() ? dir->second : UpdateService::executablePublicDir();
            keep.file = statsNameFilter({}, publicDir).file;
        }
        const StatsFileRead read = readStatsFile(file, keep);
        if (read.state == StatsFileState::Unusable) {
            return fail("cannot read the statistics file " + file.str() + ": " + read.why);
        }
        // A project removed from the table keeps its counts.
        if (one && !editor.findByName(name_) && !read.history.total.projects.count(name_)) {
            return fail("项目不存在 (" + nameUtf8_ + ")");
        }
        const StatsReport report = buildStatsReport(read.history, localToday(), days, names, /*withFiles=*/!one);
        if (cl_.flags.count("--json")) {
            writeStatsJson(out_, report);
        } else {
            writeStatsTable(out_, report);
            // The release counts are printed only in the table form for one project.
            if (one) printReleaseCounts(out_, db_, name_);
        }
        return kExitOk;
    }

    int remove(ProjectEditor& editor) {
        std::optional<ProjectRecord> r = editor.findByName(name_);
        if (!r) return fail("项目不存在 (" + nameUtf8_ + ")");
        const EditOutcome outcome = editor.remove(r->id);
        if (!outcome.ok()) return refused(outcome, nameUtf8_);
        return done("removed", outcome.id, editor);
    }

    const CommandLine& cl_;
    std::ostream& out_;
    std::ostream& err_;
    std::string db_;
    std::unique_ptr<TableFolder> folder_;
    std::string nameUtf8_;
    Text name_;
    MemDatabase table_;
};

}  // namespace

// Options are skipped, together with the separate value of a value option. The first other word
// decides: "--data-dir D project list" skips D and finds "project".
bool isProjectCommand(const std::vector<std::string>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.compare(0, 2, "--") == 0 || a == "-h") {
            if (a.find('=') == std::string::npos && valueOptions().count(a)) ++i;
            continue;
        }
        return a == "project";
    }
    return false;
}

int runProjectCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    std::string error;
    std::optional<CommandLine> cl = parse(args, &error);
    // Help is honoured only when parsing worked, and before the verb is checked, so "project
    // --help" prints the usage.
    if (cl && cl->help) {
        out << headlessUsage() << '\n';
        return kExitOk;
    }
    if (cl && (cl->words.size() < 2 || cl->words[0] != "project" || !verbs().count(cl->words[1]))) {
        error = cl->words.size() < 2 ? "project: a command is missing" : "project: unknown command " + cl->words[1];
        cl.reset();
    }
    if (cl) {
        const Verb& spec = verbs().at(cl->words[1]);
        // For example, "project stats" has two words and names 1, and it is still accepted because
        // stats may leave out its NAME.
        const bool nameLeftOut = spec.nameOptional && cl->words.size() == 2;
        if (cl->words.size() != 2 + spec.names && !nameLeftOut) {
            error = "project " + cl->words[1] + (spec.names ? ": give exactly one NAME" : ": takes no NAME");
            cl.reset();
        }
    }
    if (cl) {
        // --data-dir and --public-dir apply to every verb. Every other option and flag must be in
        // the verb's allowed set. When several do not apply, the last one checked is reported.
        for (const auto& [name, value] : cl->values) {
            if (name != "--data-dir" && name != "--public-dir" && !verbs().at(cl->words[1]).allowed.count(name)) {
                error = "project " + cl->words[1] + ": " + name + " does not apply";
            }
        }
        for (const std::string& name : cl->flags) {
            if (!verbs().at(cl->words[1]).allowed.count(name)) {
                error = "project " + cl->words[1] + ": " + name + " does not apply";
            }
        }
        if (!error.empty()) cl.reset();
    }
    if (!cl) {
        // Every kind of argument error ends here: the reason, then the full usage, and kExitUsage.
        err << error << '\n' << headlessUsage() << '\n';
        return kExitUsage;
    }
    return Command(*cl, out, err).run();
}

}  // namespace velmora
