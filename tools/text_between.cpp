/*
 * Finds the text between two markers, with optional letter-case folding, and takes trimmed header
 * values. Folding lower-cases ASCII letters but copies each GBK double-byte character whole, and
 * it never changes the length. Because of that, an offset found in the folded copy indexes the
 * original text. Each marker first has every placeholder replaced by a double quote.
 */
#include "tools/text_between.h"

#include "platform/text_codec.h"

namespace velmora {

namespace {

// ASCII letters lower-cased; a GBK lead byte and its trail byte are copied
// as they are, so a trail byte in 'A'..'Z' never folds onto another character.
std::string foldCase(std::string_view text) {
    std::string out(text);
    for (std::size_t i = 0; i < out.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(out[i]);
        // A byte in 0x81..0xFE is a lead byte, and ++i skips its trail byte, even one in 'A'..'Z'.
        // A lead byte that is the last byte simply ends the loop.
        if (c >= 0x81 && c <= 0xFE) {
            ++i;
        } else if (c >= 'A' && c <= 'Z') {
            out[i] = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::string withQuotes(std::string_view marker) {
    static const std::string placeholder = utf8ToGbk("#引号");
    std::string out;
    std::size_t from = 0;
    // Each placeholder found becomes one '"', and the text between placeholders is copied
    // unchanged.
    for (std::size_t at = marker.find(placeholder); at != std::string_view::npos;
         at = marker.find(placeholder, from)) {
        out.append(marker.substr(from, at - from));
        out.push_back('"');
        from = at + placeholder.size();
    }
    out.append(marker.substr(from));
    return out;
}

}  // namespace

std::size_t findIgnoringCase(std::string_view haystack, std::string_view needle, std::size_t from) {
    if (from > haystack.size()) return std::string_view::npos;
    // Both sides are folded, so the match ignores case; the offset returned is valid in the
    // original haystack because folding keeps lengths.
    return foldCase(haystack).find(foldCase(needle), from);
}

std::string_view trimBlanks(std::string_view text) {
    std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    std::size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

Text textBetween(std::string_view text, std::string_view startMarker, std::string_view endMarker,
                 std::size_t startPos, bool exactCase) {
    const std::string start = withQuotes(startMarker);
    const std::string end = withQuotes(endMarker);
    // A startPos equal to the size is allowed and finds nothing unless the start marker is empty.
    if (startPos > text.size()) return {};
    std::string folded;
    std::string_view haystack = text;
    std::string foldedStart = start;
    std::string foldedEnd = end;
    if (!exactCase) {
        folded = foldCase(text);
        haystack = folded;
        foldedStart = foldCase(start);
        foldedEnd = foldCase(end);
    }
    std::size_t s = haystack.find(foldedStart, startPos);
    if (s == std::string_view::npos) return {};
    s += foldedStart.size();
    std::size_t e = haystack.find(foldedEnd, s);
    if (e == std::string_view::npos) return {};
    // The slice is cut from the original text, not the folded copy, so the result keeps its letter
    // case.
    return Text(text.substr(s, e - s));
}

Text headerValue(std::string_view line) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {};
    return Text(trimBlanks(line.substr(colon + 1)));
}

}  // namespace velmora
