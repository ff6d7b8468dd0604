#include "platform/text_codec.h"

#include <cerrno>
#include <iconv.h>

namespace velmora {
namespace {

// One converter per direction and thread: iconv_t carries shift state and is
// not safe to share, and opening one per call is slow.
class Converter {
public:
    Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Converter() {
        if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // Converts `in`; with `lenient` each bad sequence becomes '?' and the
    // input resumes at the next byte, otherwise the first one fails the call.
    std::optional<std::string> run(std::string_view in, bool lenient) {
        if (cd_ == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        std::string out;
        out.resize(in.size() * 2 + 16);
        char* src = const_cast<char*>(in.data());
        size_t srcLeft = in.size();
        size_t used = 0;
        while (true) {
            char* dst = out.data() + used;
            size_t dstLeft = out.size() - used;
            size_t r = iconv(cd_, srcLeft ? &src : nullptr, &srcLeft, &dst, &dstLeft);
            used = out.size() - dstLeft;
            if (r != static_cast<size_t>(-1)) {
                if (srcLeft == 0) break;
                continue;
            }
            if (errno == E2BIG) {
                out.resize(out.size() * 2);
                continue;
            }
            // EILSEQ (bad or unmappable) or EINVAL (cut off at the end).
            if (!lenient) return std::nullopt;
            if (used + 1 > out.size()) out.resize(out.size() * 2);
            out[used++] = '?';
            ++src;
            --srcLeft;
            iconv(cd_, nullptr, nullptr, nullptr, nullptr);
            if (srcLeft == 0) break;
        }
        out.resize(used);
        return out;
    }

private:
    iconv_t cd_;
};

Converter& toUtf8() {
    thread_local Converter c("UTF-8", "GBK");
    return c;
}

Converter& toGbk() {
    thread_local Converter c("GBK", "UTF-8");
    return c;
}

bool isAscii(std::string_view s) {
    for (unsigned char ch : s)
        if (ch >= 0x80) return false;
    return true;
}

}  // namespace

std::optional<std::string> gbkToUtf8Strict(std::string_view gbk) {
    if (isAscii(gbk)) return std::string(gbk);
    return toUtf8().run(gbk, false);
}

std::optional<std::string> utf8ToGbkStrict(std::string_view utf8) {
    if (isAscii(utf8)) return std::string(utf8);
    return toGbk().run(utf8, false);
}

std::string gbkToUtf8(std::string_view gbk) {
    if (isAscii(gbk)) return std::string(gbk);
    return toUtf8().run(gbk, true).value_or(std::string());
}

std::string utf8ToGbk(std::string_view utf8) {
    if (isAscii(utf8)) return std::string(utf8);
    return toGbk().run(utf8, true).value_or(std::string());
}

}  // namespace velmora
