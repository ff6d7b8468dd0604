/*
 * Parses the server's command line into HeadlessArgs and holds the usage text. Each word is either
 * a bare flag (--headless, --help, -h) or an option whose value follows '=' or is the next word.
 * The option's name selects one destination, and that destination decides how the value is checked
 * and stored. The first bad word stops parsing with a message and nullopt. A repeated option
 * overwrites its earlier value, except --trusted-proxy, whose ranges add up.
 */
#include "app/headless_args.h"

#include "platform/text_codec.h"

namespace velmora {

// One raw string literal with static storage duration, so the pointer stays valid for the whole
// run and needs no freeing.
const char* headlessUsage() {
    return R"(usage:
  velmora-update-server --headless [--port N] [--default-port N] [--data-dir DIR] [--public-dir DIR]
                        [--metrics ADDRESS:PORT] [--access-log FILE] [--stats-interval SECONDS]
                        [--trusted-proxy ADDRESS[/BITS]]...
  velmora-update-server [--data-dir DIR] project list [--json]
  velmora-update-server [--data-dir DIR] project show NAME
  velmora-update-server [--data-dir DIR] project add NAME [--flag TEXT] [--version TEXT] [--address TEXT] [--file PATH]
  velmora-update-server [--data-dir DIR] project set NAME [--rename NEW] [--flag TEXT] [--version TEXT]
                        [--address TEXT] [--file PATH | --clear-file]
  velmora-update-server [--data-dir DIR] project remove NAME
  velmora-update-server [--data-dir DIR] project stats [NAME] [--days N] [--json]
  velmora-update-server [--data-dir DIR] project history NAME [--json]
  velmora-update-server [--data-dir DIR] project rollback NAME [--to VERSION]
  velmora-update-server [--data-dir DIR] project release NAME --percent P [--flag TEXT] [--version TEXT]
                        [--address TEXT] [--file PATH]
  velmora-update-server [--data-dir DIR] project release NAME --percent P | --complete | --abort
  velmora-update-server --help

Server:
  --headless          serve the update API without a window, until SIGINT or SIGTERM;
                      SIGHUP, or a replaced project table, reloads the projects
  --port N            listen on port N (overrides the stored setting)
  --default-port N    listen on port N when the settings hold no port
  --public-dir DIR    serve range requests from DIR (default: public/ beside the program)
  --metrics ADDRESS:PORT
                      answer GET /metrics (Prometheus text format) on this address,
                      e.g. 127.0.0.1:9464 or [::1]:9464; off without it, never the public port
  --access-log FILE   one line per answered request (Combined Log Format);
                      SIGUSR1 opens FILE again (after logrotate renamed it)
  --stats-interval S  save the statistics every S seconds (1 to 60, default 60) to
                      "update-stats.txt" beside the project table, and at stop
  --trusted-proxy ADDRESS[/BITS]
                      a proxy in front (repeatable; IPv4 or IPv6, e.g. 127.0.0.1 or
                      10.0.0.0/8): from it, the client's address is taken from
                      X-Forwarded-For (the rightmost address that is no trusted proxy),
                      else X-Real-IP; the access log writes it. Other peers' headers
                      are ignored

Both:
  --data-dir DIR      the data folder: settings "To configure/自动更新服务器/pz.ini.ini",
                      projects "To configure/自动更新服务器/sjk.dll", logs "log/"
                      (default: $XDG_DATA_HOME/velmora-update-server, else
                      ~/.local/share/velmora-update-server)
  -h, --help          print this text

Project commands (texts in UTF-8, stored as GBK; every change is saved at once,
and a running server picks it up within a second):
  list [--json]       every project: ID, name, update flag, version, address, data size
                      (--json: one object per project with the data's SHA-256)
  show NAME           one project
  add NAME            a new project; ID = largest ID + 1
    --flag TEXT       update flag (key sfgx)
    --version TEXT    latest version (key zxbbh)
    --address TEXT    update address (key gxdz)
    --file PATH       update data (key gxwj): the whole file
  set NAME            change only the columns named
    --rename NEW      a new name (not another project's)
    --clear-file      empty the update data
  remove NAME         delete the project
  stats [NAME]        checks and downloads per project (NAME alone: its daily counts and
                      the public files), from the statistics file (at most a minute old)
    --days N          the last N days (1 to 100, default 30)
    --json            exact JSON

Exit codes: 0 done, 1 refused or failed (nothing changed), 2 wrong usage.)";
}

namespace {

// 1..60 in plain decimal digits: the saver promises at most a minute's loss.
std::optional<int> parseSeconds(const std::string& text) {
    // At most two characters, so n cannot overflow; "060" is refused here, and "+5" is refused in
    // the loop below.
    if (text.empty() || text.size() > 2) return std::nullopt;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // For "45": 0*10+4 gives 4, then 4*10+5 gives 45.
        n = n * 10 + (c - '0');
    }
    // "0" and "00" pass the digit check and are refused only here.
    if (n < 1 || n > 60) return std::nullopt;
    return n;
}

}  // namespace

std::optional<HeadlessArgs> parseHeadlessArgs(const std::vector<std::string>& args, std::string* error) {
    HeadlessArgs out;
    // The body may advance i past a value word, so each word is read once.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--headless") {
            out.headless = true;
            continue;
        }
        if (a == "--help" || a == "-h") {
            out.help = true;
            continue;
        }
        // For "--port=8080", name is "--port" and the value comes from after '='; without '=',
        // npos makes name the whole word. "--headless=x" therefore matches no option and counts as
        // unknown.
        const size_t eq = a.find('=');
        const std::string name = a.substr(0, eq);
        // Exactly one of these five is set for a known option, and it chooses the branch that
        // checks the value below.
        std::optional<Text>* settingText = nullptr;
        std::optional<std::string>* path = nullptr;
        std::optional<std::string>* plain = nullptr;
        bool interval = false;
        bool proxy = false;
        if (name == "--port") {
            settingText = &out.port;
        } else if (name == "--default-port") {
            settingText = &out.defaultPort;
        } else if (name == "--data-dir") {
            path = &out.dataDir;
        } else if (name == "--public-dir") {
            path = &out.publicDir;
        } else if (name == "--access-log") {
            path = &out.accessLog;
        } else if (name == "--metrics") {
            plain = &out.metrics;
        } else if (name == "--stats-interval") {
            interval = true;
        } else if (name == "--trusted-proxy") {
            proxy = true;
        } else {
            *error = "unknown option: " + a;
            // Any other word is an error, including a stray value or a positional word such as
            // "project".
            return std::nullopt;
        }
        std::string value;
        // The value after '=' may be empty ("--port="). The separate form takes the next word
        // whatever it is, so "--port --headless" stores "--headless" as the port text.
        if (eq != std::string::npos) {
            value = a.substr(eq + 1);
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            *error = "missing value for " + name;
            return std::nullopt;
        }
        if (proxy) {
            std::string why;
            const std::optional<ProxyRange> range = parseProxyRange(value, &why);
            if (!range) {
                *error = "--trusted-proxy: " + why;
                return std::nullopt;
            }
            // Each valid range is appended in the order given, so repeated proxies accumulate.
            out.trustedProxies.add(*range);
        } else if (interval) {
            const std::optional<int> seconds = parseSeconds(value);
            if (!seconds) {
                *error = "--stats-interval takes whole seconds from 1 to 60: " + value;
                return std::nullopt;
            }
            out.statsIntervalSeconds = *seconds;
        } else if (plain) {
            *plain = value;
        } else if (path) {
            // Only the path options refuse an empty value; --metrics and the port texts keep it as
            // given.
            if (value.empty()) {
                *error = "empty path for " + name;
                return std::nullopt;
            }
            *path = value;
        } else {
            // The terminal speaks UTF-8; settings texts are GBK.
            *settingText = utf8ToGbk(value);
        }
    }
    // Options that were not given keep their defaults: an interval of 60, with headless and help
    // false.
    return out;
}

}  // namespace velmora
