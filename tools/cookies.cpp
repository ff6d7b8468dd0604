/*
 * Merges cookie lists by splitting both on ';' into views, keeping every new item and appending
 * each old item whose name no new item carries. It then joins them with "; " and drops items
 * ending in "=deleted". The views point into the two blank-stripped inputs, so the join must
 * finish before cookies is overwritten.
 */
#include "tools/cookies.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "tools/text_between.h"

namespace velmora {

namespace {

void removeBlanks(Text& text) {
    std::erase_if(text, [](char c) { return c == ' ' || c == '\t'; });
}

// Empty items (from "a=1;" or an empty list) are no cookies and are skipped.
std::vector<std::string_view> splitItems(std::string_view text) {
    std::vector<std::string_view> items;
    std::size_t from = 0;
    // Using '<=' lets the text after the last ';' count as an item, so "a=1;b=2" yields "a=1" and
    // "b=2". The loop ends once from passes the size.
    while (from <= text.size()) {
        std::size_t semi = text.find(';', from);
        if (semi == std::string_view::npos) semi = text.size();
        if (semi > from) items.push_back(text.substr(from, semi - from));
        from = semi + 1;
    }
    return items;
}

std::string_view nameOf(std::string_view item) {
    return trimBlanks(item.substr(0, item.find('=')));
}

}  // namespace

void mergeCookies(Text& cookies, Text& newCookies) {
    removeBlanks(cookies);
    removeBlanks(newCookies);
    std::vector<std::string_view> merged = splitItems(newCookies);
    for (std::string_view old : splitItems(cookies)) {
        std::string_view name = nameOf(old);
        bool known = std::any_of(merged.begin(), merged.end(),
                                 [&](std::string_view item) { return nameOf(item) == name; });
        if (!known) merged.push_back(old);
    }
    Text joined;
    for (std::string_view item : merged) {
        if (item.ends_with("=deleted")) continue;
        if (!joined.empty()) joined += "; ";
        joined.append(item);
    }
    cookies = std::move(joined);
}

}  // namespace velmora
