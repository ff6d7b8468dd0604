/*
 * Looks up the message for a store error code. The fixed UTF-8 message table is converted to GBK
 * once, on first use, and each call returns an entry of that converted table.
 */
#include "store/store_error.h"

#include <array>

#include "platform/text_codec.h"

namespace velmora {

Text storeErrorText(int32_t code) {
    // Converted once; the messages are GBK like every other text of the store.
    static const std::array<Text, 15> messages = [] {
        const char* utf8[15] = {
            "",
            "字段不存在。",
            "非数据库文件。",
            "密码为空。",
            "密码错误或数据库文件不完整。",
            "无法读入到数据库。",
            "无法生成数据库数据。",
            "无法写出数据库文件。",
            "数据库未创建。",
            "字段或记录不存在。",
            "记录数据为空或记录不存在。",
            "字段名为空或字段不存在。",
            "暂存为空。",
            "当前记录不存在或数据库未创建。",
            "找不到记录。",
        };
        std::array<Text, 15> gbk;
        for (size_t i = 0; i < gbk.size(); ++i) gbk[i] = utf8ToGbk(utf8[i]);
        return gbk;
    }();
    // Negative codes and codes of 15 or more, past the end of the array, return empty text instead
    // of indexing outside the table.
    if (code < 0 || code >= static_cast<int32_t>(messages.size())) return {};
    return messages[static_cast<size_t>(code)];
}

}  // namespace velmora
