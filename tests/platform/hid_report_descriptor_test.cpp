#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/hid_report_descriptor.h"

namespace mc {
namespace {

std::vector<uint8_t> fixture(const std::string& name) {
    std::ifstream in(std::string(MC_TEST_DATA_DIR) + "/hid/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Case {
    const char* file;
    HidUsage usage;
    size_t collectionEnd;  // bytes up to and including the first top-level collection item
};

class PrimaryUsage : public testing::TestWithParam<Case> {};

TEST_P(PrimaryUsage, OfRealDescriptorsAndOfEveryTruncation) {
    const Case& c = GetParam();
    const auto d = fixture(c.file);
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(hidPrimaryUsage(d), c.usage);
    // A descriptor cut anywhere is read in bounds; it has an answer once the collection is in.
    for (size_t n = 0; n <= d.size(); ++n) {
        auto got = hidPrimaryUsage(std::span<const uint8_t>(d.data(), n));
        if (n >= c.collectionEnd)
            EXPECT_EQ(got, c.usage) << n;
        else
            EXPECT_FALSE(got) << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PrimaryUsage,
                         testing::Values(Case{"mouse.bin", {0x0001, 0x0002}, 6},
                                         Case{"keyboard.bin", {0x0001, 0x0006}, 6},
                                         Case{"vendor_ff03.bin", {0xFF03, 0x0001}, 7},
                                         Case{"consumer_then_vendor.bin", {0x000C, 0x0001}, 6},
                                         Case{"vendor_extended.bin", {0xFF03, 0x0001}, 16}));

TEST(PrimaryUsageRules, CollectionsWithoutUsageAndLocalsEndingAtMainItems) {
    struct Rule {
        const char* what;
        std::vector<uint8_t> bytes;
        std::optional<HidUsage> usage;
    } rules[] = {
        {"no collection", {0x05, 0x01, 0x09, 0x02}, std::nullopt},
        {"first collection has no usage", {0x05, 0x01, 0xA1, 0x01, 0xC0, 0x09, 0x02, 0xA1, 0x01, 0xC0}, HidUsage{1, 2}},
        {"usage before an input item does not carry over",
         {0x05, 0x01, 0x09, 0x30, 0x81, 0x02, 0xA1, 0x01, 0xC0},
         std::nullopt},
        {"nested collection is not top level", {0xA1, 0x01, 0x05, 0x0C, 0x09, 0x01, 0xA1, 0x00, 0xC0, 0xC0}, std::nullopt},
        {"page set after the usage applies", {0x09, 0x01, 0x06, 0x03, 0xFF, 0xA1, 0x01, 0xC0}, HidUsage{0xFF03, 1}},
        {"pop with nothing pushed stops", {0xB4, 0x05, 0x01, 0x09, 0x02, 0xA1, 0x01}, std::nullopt},
        {"long item longer than the descriptor", {0xFE, 0xFF, 0x00, 0x05, 0x01, 0x09, 0x02, 0xA1, 0x01}, std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const auto& r : rules) EXPECT_EQ(hidPrimaryUsage(r.bytes), r.usage) << r.what;
}

}  // namespace
}  // namespace mc
