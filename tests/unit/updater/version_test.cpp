/*
 * Pins the order of version texts: their digit runs are compared as numbers from left to right,
 * and other characters only separate them.
 */
#include "updater/version.h"

#include <gtest/gtest.h>

namespace velunor::updater {
namespace {

TEST(UpdaterVersion, OrderOfDigitRuns) {
    struct Case {
        std::optional<std::string_view> older;
        std::optional<std::string_view> newer;
    };
    // 2.10 beats 2.9 because 10 exceeds 9. The last pair has runs too large for 64 bits.
    const Case newer_cases[] = {
        {"2.9", "2.10"},
        {"1.0", "1.0.1"},
        {"2026.12.06", "2026.12.7"},
        {"2025.10.22", "2026.01.02"},
        {std::nullopt, "2026.12.06"},
        {"", "0.1"},
        {"dev", "0"},
        {"99999999999999999999.1", "100000000000000000000"},
    };
    for (const Case& c : newer_cases) {
        EXPECT_LT(ver(c.older), ver(c.newer)) << c.older.value_or("null") << " < " << *c.newer;
        EXPECT_GT(ver(c.newer), ver(c.older));
    }
    // Null and empty text equal 0, while "dev" has no numbers at all and sorts below it.
    const Case equal_cases[] = {
        {"2026.12.06", "2026.12.6"}, {"1.0", "1.0b"}, {"v1-2", "1.2"},
        {std::nullopt, "0"},         {"", "000"},     {"dev", "nightly"},
    };
    for (const Case& c : equal_cases) {
        EXPECT_EQ(ver(c.older), ver(c.newer)) << c.older.value_or("null") << " == " << *c.newer;
    }
    EXPECT_EQ(ver("dev").numbers().size(), 0u);
    EXPECT_EQ(ver("2026.12.06").numbers(), (std::vector<std::string>{"2026", "12", "6"}));
}

}  // namespace
}  // namespace velunor::updater
