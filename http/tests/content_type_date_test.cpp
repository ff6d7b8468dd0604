/*
 * Checks the HTTP helpers against fixed expectations: Content-Type lines from file extensions,
 * extensions from MIME types, HTTP and cookie dates in UTC shifted by minutes and hours, and
 * listen-address normalisation. Only the time-zone test changes process state, and it puts TZ
 * back.
 */
#include <gtest/gtest.h>

#include "http/http_date.h"
#include "http/http_server.h"
#include "http/mime_types.h"

namespace velmora {
namespace {

TEST(ContentTypeLine, LooksUpLowerCasedExtensions) {
    struct Case {
        const char* extension;
        bool gb;
        const char* line;
    };
    // Upper-case, empty, unknown and overlong extensions all land on a known row or on
    // application/octet-stream; the gb flag adds the gb2312 charset to html but leaves txt plain.
    const Case cases[] = {
        {"PNG", false, "Content-Type: image/png"},
        {"", false, "Content-Type: application/octet-stream"},
        {"xyz", false, "Content-Type: application/octet-stream"},
        {"html", true, "Content-Type: text/html;charset=gb2312"},
        {"HTM", true, "Content-Type: text/html;charset=gb2312"},
        {"html", false, "Content-Type: text/html"},
        {"rm", false, "Content-Type: audio/x-pn-realaudio"},
        {"txt", true, "Content-Type: text/plain"},
        {"apk", false, "Content-Type: application/vnd.android.package-archive"},
        {"mxu", false, "Content-Type: video/vnd.mpegurl"},
        {"t", false, "Content-Type: application/x-troff"},
        {"wmlsc", false, "Content-Type: application/vnd.wap.wmlc"},
        {"averyveryverylongextension", false, "Content-Type: application/octet-stream"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ContentTypeLine(std::string_view(c.extension), c.gb), c.line) << c.extension;
    }
}

// The extension is passed as a Text the call lower-cases in place, so the caller's "JpEg" reads
// "jpeg" afterwards.
TEST(ContentTypeLine, ReplacesTheCallersTextByItsLowerCase) {
    Text extension = "JpEg";
    EXPECT_EQ(ContentTypeLine(extension, false), "Content-Type: image/jpeg");
    EXPECT_EQ(extension, "jpeg");
}

TEST(ExtensionForType, ComparesExactly) {
    // Matching is case-sensitive, so "Text/HTML" gets the same fallback extension as an empty
    // type.
    const std::pair<const char*, const char*> cases[] = {
        {"image/jpeg", "jpg"},   {"text/plain", "text"},  {"audio/mpeg", "mpga"},
        {"Text/HTML", "vrpt"},   {"/", "*"},              {"", "vrpt"},
        {"application/xml", "xml"}, {"chemical/x-xyz", "rm"}, {"application/zip", "zip"},
        {"video/vnd.mpegurl", "mxu"},
    };
    for (const auto& [type, extension] : cases) EXPECT_EQ(ExtensionForType(type), extension) << type;
}

// 2024-03-05 07:08:09 on a host at UTC+8 is 2024-03-04 23:08:09 UTC.
constexpr std::time_t kExampleUtc = 1709593689;

// The third argument adds whole hours: 23:08:09 plus 8 is 07:08:09 on Tuesday; minus 1440 minutes
// steps back to Sunday.
TEST(HttpDates, AreUtcPlusMinutesPlusOffsetHours) {
    EXPECT_EQ(httpDate(kExampleUtc, 0, 0), "Mon, 04 Mar 2024 23:08:09 GMT");
    EXPECT_EQ(cookieDate(kExampleUtc, 30, 0), "Mon, 04-Mar-2024 23:38:09 GMT");
    EXPECT_EQ(httpDate(kExampleUtc, 0, 8), "Tue, 05 Mar 2024 07:08:09 GMT");
    EXPECT_EQ(httpDate(0, 0, 0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(cookieDate(kExampleUtc, -24 * 60, 0), "Sun, 03-Mar-2024 23:08:09 GMT");
}

TEST(HttpDates, DoNotDependOnTheHostTimeZone) {
    const char* old = getenv("TZ");
    const std::string saved = old ? old : "";
    setenv("TZ", "America/New_York", 1);
    tzset();
    const Text there = httpDate(kExampleUtc, 0, 0);
    Text cached;
    appendHttpDateCached(cached, kExampleUtc, 0);
    // TZ is restored before any check, so later tests run under the host's own zone whatever these
    // results are.
    if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
    tzset();
    EXPECT_EQ(there, "Mon, 04 Mar 2024 23:08:09 GMT");
    EXPECT_EQ(cached, there);
}

TEST(ListenAddress, SpacesGoNamesResolveEmptyMeansAll) {
    EXPECT_EQ(normaliseListenAddress(" 127.0.0.1 "), "127.0.0.1");
    EXPECT_EQ(normaliseListenAddress("1 0.0.0.1"), "10.0.0.1");
    EXPECT_EQ(normaliseListenAddress(""), "0.0.0.0");
    EXPECT_EQ(normaliseListenAddress("   "), "0.0.0.0");
    EXPECT_EQ(normaliseListenAddress("localhost"), "127.0.0.1");
}

}  // namespace
}  // namespace velmora
