#pragma once
// Error codes of the project store and their fixed messages.
#include <cstdint>

#include "platform/text.h"

namespace velmora {

enum StoreError : int32_t {
    kErrNone = 0,
    kErrNoSuchField = 1,        // "字段不存在。"
    kErrNotDatabase = 2,        // "非数据库文件。"
    kErrEmptyPassword = 3,      // "密码为空。"
    kErrBadPassword = 4,        // "密码错误或数据库文件不完整。"
    kErrCannotLoad = 5,         // "无法读入到数据库。"
    kErrCannotBuild = 6,        // "无法生成数据库数据。"
    kErrCannotWrite = 7,        // "无法写出数据库文件。"
    kErrNotCreated = 8,         // "数据库未创建。"
    kErrNoFieldOrRecord = 9,    // "字段或记录不存在。"
    kErrNoRecordData = 10,      // "记录数据为空或记录不存在。"
    kErrBadFieldName = 11,      // "字段名为空或字段不存在。"
    kErrEmptyStash = 12,        // "暂存为空。"
    kErrNoCurrentRecord = 13,   // "当前记录不存在或数据库未创建。"
    kErrRecordNotFound = 14,    // "找不到记录。"
};

// The GBK message of an error code; empty for 0 and for unknown codes.
Text storeErrorText(int32_t code);

}  // namespace velmora
