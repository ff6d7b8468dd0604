#pragma once
// How long a project name may be: the server closes any request whose path,
// without its leading "/", holds more than kMaxStrippedTarget bytes, and a
// client asks for /gx/<percent-encoded UTF-8 name>/<key>. A name that does
// not fit with the longest key could be stored but never served, so the
// window and the project commands refuse it. Pure functions; any thread.
#include <cstddef>

#include "platform/text.h"

namespace velmora {

// Bytes of the name in the API path: its UTF-8 form, percent-encoded as the
// API's URLs write it. `gbkName` is the name as stored.
size_t encodedNameBytes(const Text& gbkName);
// The most a name may take there: kMaxStrippedTarget less "gx/", "/" and the
// longest key ("zxbbh").
size_t maxEncodedNameBytes();
bool nameFitsApiPath(const Text& gbkName);

// The window's refusal (GBK): "项目名称过长: ..." with the limit in bytes,
// in Chinese characters and in letters.
Text nameTooLongMessage(const Text& gbkName);

}  // namespace velmora
