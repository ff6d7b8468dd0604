#include "app/headless_args.h"

#include "platform/text_codec.h"

namespace velmora {

const char* headlessUsage() {
    return "usage: velmora-update-server --headless [--port N] [--default-port N]";
}

std::optional<HeadlessArgs> parseHeadlessArgs(const std::vector<std::string>& args, std::string* error) {
    HeadlessArgs out;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::optional<Text>* target = nullptr;
        std::string name;
        std::string value;
        bool hasValue = false;
        if (a == "--headless") {
            out.headless = true;
            continue;
        }
        if (a == "--help" || a == "-h") {
            out.help = true;
            continue;
        }
        size_t eq = a.find('=');
        name = a.substr(0, eq);
        if (eq != std::string::npos) {
            value = a.substr(eq + 1);
            hasValue = true;
        }
        if (name == "--port") {
            target = &out.port;
        } else if (name == "--default-port") {
            target = &out.defaultPort;
        } else {
            *error = "unknown option: " + a;
            return std::nullopt;
        }
        if (!hasValue) {
            if (i + 1 >= args.size()) {
                *error = "missing value for " + name;
                return std::nullopt;
            }
            value = args[++i];
        }
        // The terminal speaks UTF-8; settings texts are GBK.
        *target = utf8ToGbk(value);
    }
    return out;
}

}  // namespace velmora
