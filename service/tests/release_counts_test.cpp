// Counts per release: the file's text form keeps any name and refuses a cut
// or damaged file; counting goes on from what a restart read; only the
// releases that the history keeps (and the staged ones) are kept and shown.
#include <gtest/gtest.h>

#include "service/release_counts.h"

namespace velmora {
namespace {

TEST(ReleaseCountsTest, TheFileFormKeepsAnyNameAndRefusesDamage) {
    const std::vector<ReleaseCountRow> rows = {
        {"demo", 3, 120, 7}, {std::string("\xb2\xe2 \n\0", 5), 1, 0, 18446744073709551615ull}, {"", 9, 1, 1}};
    const std::string text = serializeReleaseCounts(rows);
    EXPECT_EQ(parseReleaseCounts(text), rows);
    for (const std::string& bad : {std::string(), text.substr(0, text.size() - 4), std::string("64656d6f 1 2\nend\n"),
                                   std::string("64656d6f 1 2 3 4\nend\n"), std::string("6 1 2 3\nend\n"),
                                   std::string("64656d6f x 2 3\nend\n"), text + "64656d6f 1 2 3\n"}) {
        EXPECT_FALSE(parseReleaseCounts(bad)) << bad;
    }
}

TEST(ReleaseCountsTest, CountingGoesOnFromWhatWasSavedForKeptReleasesOnly) {
    ReleaseCounts counts;
    counts.load({{"demo", 1, 10, 2}, {"demo", 2, 5, 0}, {"gone", 1, 99, 99}});
    ReleaseCounter* current = counts.counterFor("demo", 2);
    ReleaseCounter* staged = counts.counterFor("demo", 3);
    current->checks.fetch_add(1);
    staged->checks.fetch_add(2);
    staged->downloads.fetch_add(1);
    counts.keepOnly({{"demo", 1}, {"demo", 2}, {"demo", 3}});
    EXPECT_EQ(counts.snapshot(), (std::vector<ReleaseCountRow>{{"demo", 1, 10, 2}, {"demo", 2, 6, 0}, {"demo", 3, 2, 1}}));
    // A counter stays the same object however often it is asked for, so a
    // query that holds it counts where the next set counts.
    EXPECT_EQ(counts.counterFor("demo", 3), staged);
    // A release the history no longer keeps is no longer shown.
    counts.keepOnly({{"demo", 3}});
    EXPECT_EQ(counts.snapshot(), (std::vector<ReleaseCountRow>{{"demo", 3, 2, 1}}));
}

TEST(ReleaseCountsTest, MetricsNameEveryReleaseWithEscapedLabels) {
    const std::string page = releaseMetrics({{"de\"mo\\", 4, 12, 3}});
    EXPECT_NE(page.find("velmora_release_checks_total{project=\"de\\\"mo\\\\\",release=\"4\"} 12\n"), std::string::npos)
        << page;
    EXPECT_NE(page.find("velmora_release_downloads_total{project=\"de\\\"mo\\\\\",release=\"4\"} 3\n"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("# TYPE velmora_release_checks_total counter"), std::string::npos);
}

}  // namespace
}  // namespace velmora
