// Which clients get a staged release: about the asked share of many
// addresses, the same answer every time and on every instance, for every
// spelling of one address, raising the percent only adds clients, and
// another release chooses anew.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "service/release_choice.h"

namespace velmora {
namespace {

IpAddress ip(const std::string& text) {
    const std::optional<IpAddress> parsed = parseIpAddress(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(IpAddress{});
}

// 1,000 addresses as clients come: neighbours in a few networks, IPv6 too.
std::vector<std::string> clientAddresses() {
    std::vector<std::string> out;
    for (int i = 0; i < 400; ++i) out.push_back("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    for (int i = 0; i < 300; ++i) out.push_back("192.168." + std::to_string(1 + i / 250) + "." + std::to_string(i % 250));
    for (int i = 0; i < 200; ++i) out.push_back("203.0." + std::to_string(113 + i / 100) + "." + std::to_string(i % 100));
    for (int i = 0; i < 100; ++i) out.push_back("2001:db8::" + std::to_string(i + 1));
    return out;
}

std::set<std::string> chosen(const std::vector<std::string>& addresses, const std::string& project, uint64_t release,
                             int percent) {
    std::set<std::string> out;
    for (const std::string& a : addresses) {
        if (getsStagedRelease(ip(a), project, release, percent)) out.insert(a);
    }
    return out;
}

TEST(ReleaseChoiceTest, AboutTheAskedShareOfAThousandClients) {
    const std::vector<std::string> addresses = clientAddresses();
    ASSERT_EQ(std::set<std::string>(addresses.begin(), addresses.end()).size(), 1000u);
    struct Case {
        int percent;
        size_t low;
        size_t high;
    };
    // Binomial spread: 3 standard deviations either side.
    for (const Case& c : {Case{1, 1, 20}, Case{10, 72, 128}, Case{50, 452, 548}, Case{90, 872, 928},
                          Case{100, 1000, 1000}}) {
        for (uint64_t release : {1u, 2u, 77u}) {
            const size_t n = chosen(addresses, "demo", release, c.percent).size();
            EXPECT_GE(n, c.low) << c.percent << " % of release " << release;
            EXPECT_LE(n, c.high) << c.percent << " % of release " << release;
        }
    }
}

TEST(ReleaseChoiceTest, RaisingThePercentOnlyAddsClients) {
    const std::vector<std::string> addresses = clientAddresses();
    std::set<std::string> before;
    for (int percent = 1; percent <= 100; ++percent) {
        const std::set<std::string> now = chosen(addresses, "demo", 5, percent);
        for (const std::string& a : before) EXPECT_TRUE(now.count(a)) << a << " left at " << percent << " %";
        before = now;
    }
    EXPECT_EQ(before.size(), addresses.size());
}

TEST(ReleaseChoiceTest, AnotherReleaseOrProjectChoosesOtherClients) {
    const std::vector<std::string> addresses = clientAddresses();
    const std::set<std::string> first = chosen(addresses, "demo", 1, 50);
    for (const auto& [project, release] : std::vector<std::pair<std::string, uint64_t>>{{"demo", 2}, {"other", 1}}) {
        const std::set<std::string> second = chosen(addresses, project, release, 50);
        size_t both = 0;
        for (const std::string& a : first) both += second.count(a);
        // Independent halves share about a quarter of the clients.
        EXPECT_GT(both, 190u) << project << " " << release;
        EXPECT_LT(both, 310u) << project << " " << release;
    }
}

// Instances behind one balancer, and the next build, must choose the same
// clients: the buckets are fixed values, not this process's hash.
TEST(ReleaseChoiceTest, BucketsAreTheSameOnEveryInstanceAndBuild) {
    struct Case {
        const char* address;
        const char* project;
        uint64_t release;
        uint32_t bucket;
    };
    // Fixed once from this implementation; a change here re-deals every
    // staged release under way.
    const std::vector<Case> cases = {
        {"127.0.0.1", "demo", 1, 47},
        {"10.0.0.1", "demo", 1, 42},
        {"10.0.0.1", "demo", 2, 34},
        {"2001:db8::1", "\xb2\xe2\xca\xd4", 42, 58},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(clientBucket(ip(c.address), c.project, c.release), c.bucket) << c.address << " " << c.release;
    }
}

// The choice is made from the address's bytes: every way of writing one
// address is one client, and an IPv4 client seen through a dual-stack
// socket is the same IPv4 client.
TEST(ReleaseChoiceTest, EverySpellingOfAnAddressIsOneClient) {
    const std::vector<std::vector<std::string>> spellings = {
        {"2001:db8::1", "2001:0db8:0000:0000:0000:0000:0000:0001", "2001:DB8:0:0::1"},
        {"10.0.0.1", "::ffff:10.0.0.1"},
    };
    for (const std::vector<std::string>& same : spellings) {
        for (uint64_t release : {1u, 9u}) {
            const uint32_t first = clientBucket(ip(same[0]), "demo", release);
            for (const std::string& other : same)
                EXPECT_EQ(clientBucket(ip(other), "demo", release), first) << other << " " << release;
        }
    }
}

}  // namespace
}  // namespace velmora
