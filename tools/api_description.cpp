#include "tools/api_description.h"

#include "platform/text_codec.h"
#include "tools/url_encode.h"

namespace velmora {

namespace {

constexpr std::array<const char*, 4> fieldKeys = {"sfgx", "zxbbh", "gxdz", "gxwj"};

Text apiBase(const Text& host, const Text& port, const Text& projectName) {
    // The name is percent-encoded, so "a b" becomes "a%20b", while host and port go in unchecked,
    // so a port of " 80" stays " 80".
    return "http://" + host + ":" + port + "/gx/" + urlEncode(projectName, true, true) + "/";
}

}  // namespace

Text apiDescription(const Text& projectName, const Text& port, const Text& ip) {
    // Each label is padded with blanks to 13 bytes (GBK), so the URLs line up.
    static const Text head = utf8ToGbk("\r\n请求方式  GET   返回编码统一GB2312\r\n");
    static const std::array<Text, 4> labels = {utf8ToGbk("是否更新:    "), utf8ToGbk("最新版本号:  "),
                                               utf8ToGbk("更新地址:    "), utf8ToGbk("更新文件:    ")};
    const Text base = apiBase(ip.empty() ? Text("127.0.0.1") : ip, port, projectName);
    Text text = head;
    for (std::size_t i = 0; i < fieldKeys.size(); ++i) text += labels[i] + base + fieldKeys[i] + "\r\n";
    return text;
}

std::array<Text, 4> apiTestUrls(const Text& projectName, const Text& port) {
    const Text base = apiBase("127.0.0.1", port, projectName);
    std::array<Text, 4> urls;
    for (std::size_t i = 0; i < fieldKeys.size(); ++i) urls[i] = base + fieldKeys[i];
    return urls;
}

}  // namespace velmora
