// Per-client stamps: a client's stamp moves only with its own items, and forgetting
// clients without items never lets an old tag pass as current.
#include "core/client_stamps.h"

#include <gtest/gtest.h>

#include <string>

namespace velunor {
namespace {

TEST(ClientStamps, EachClientMovesWithItsOwnItemsOnly) {
    ClientStamps stamps;
    stamps.entered("a", 1);
    stamps.entered("b", 2);
    stamps.mark("b", 3);
    EXPECT_EQ(stamps.of("a"), 1u);
    EXPECT_EQ(stamps.of("b"), 3u);
    stamps.left("a", 4);
    EXPECT_EQ(stamps.of("a"), 4u);
    EXPECT_EQ(stamps.of("nobody"), 0u);
}

TEST(ClientStamps, ForgottenClientsReadAsTheNewestStampForgotten) {
    ClientStamps stamps;
    std::uint64_t revision = 0;
    stamps.entered("keeps", ++revision);
    const std::uint64_t kept = revision;
    // Many visitors come and go: their entries are swept out, the one with an item stays.
    for (int i = 0; i < 10000; ++i) {
        std::string client = "c" + std::to_string(i);
        stamps.entered(client, ++revision);
        stamps.left(client, ++revision);
    }
    EXPECT_LT(stamps.size(), 5000u);
    EXPECT_EQ(stamps.of("keeps"), kept);
    // A forgotten client (last stamp 3, when its item left) never reads below that.
    EXPECT_GE(stamps.of("c0"), 3u);
    EXPECT_GT(stamps.of("never seen"), 0u);
    // It returns with a new item: its stamp moves past everything forgotten.
    stamps.entered("c0", ++revision);
    EXPECT_EQ(stamps.of("c0"), revision);
}

}  // namespace
}  // namespace velunor
