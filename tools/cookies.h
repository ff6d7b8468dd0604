#pragma once
// Cookie lists as the HTTP client keeps them: name=value items joined by
// "; ".
#include "platform/text.h"

namespace velmora {

// Merges the cookies a response set (`newCookies`) into the request's
// cookies (`cookies`). Every blank is removed from both texts, and both keep
// that blank-free form. The merged list holds the new items, then each old
// item whose name (text before '=') no new item has; items ending in
// "=deleted" are dropped; the result, joined by "; ", replaces `cookies`.
void mergeCookies(Text& cookies, Text& newCookies);

}  // namespace velmora
