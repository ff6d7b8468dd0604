#include "app/project_name_limit.h"

#include <algorithm>
#include <string_view>

#include "platform/text_codec.h"
#include "service/api_urls.h"
#include "service/target_routing.h"

namespace velmora {
namespace {

// The update API's keys; a request for any of them must fit.
constexpr std::string_view kApiKeys[] = {"sfgx", "zxbbh", "gxdz", "gxwj"};

size_t longestKey() {
    size_t longest = 0;
    for (std::string_view key : kApiKeys) longest = std::max(longest, key.size());
    return longest;
}

}  // namespace

size_t encodedNameBytes(const Text& gbkName) { return percentEncode(gbkToUtf8(gbkName)).size(); }

size_t maxEncodedNameBytes() {
    // The path of an empty name, as the server strips it: "gx//zxbbh".
    const std::string emptyName = "/gx//" + std::string(longestKey(), 'k');
    return kMaxStrippedTarget - stripTarget(emptyName).size();
}

bool nameFitsApiPath(const Text& gbkName) { return encodedNameBytes(gbkName) <= maxEncodedNameBytes(); }

Text nameTooLongMessage(const Text& gbkName) {
    const size_t limit = maxEncodedNameBytes();
    // A Chinese character is 3 UTF-8 bytes, 9 once percent-encoded.
    return utf8ToGbk("项目名称过长:客户端访问的路径 /gx/名称/zxbbh 最多 " + std::to_string(kMaxStrippedTarget) +
                     " 字节,名称经 UTF8 的 URL编码后最多 " + std::to_string(limit) + " 字节(约 " +
                     std::to_string(limit / 9) + " 个汉字或 " + std::to_string(limit) + " 个英文字母),此名称为 " +
                     std::to_string(encodedNameBytes(gbkName)) + " 字节");
}

}  // namespace velmora
