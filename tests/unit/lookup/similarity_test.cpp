// Similarity of names and titles, checked against Python's difflib and round().
#include "lookup/similarity.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "core/process.h"
#include "lookup/unicode.h"
#include "support/temp_dir.h"

namespace velunor::lookup {
namespace {

using velunor::testing::TempDir;

TEST(LookupSimilarity, NormLowerCasesAndDropsPunctuationAndFeatures) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"Don't Stop (feat. X)", "dont stop"},
        {"AC/DC", "ac dc"},
        {"Song ft. Someone Else", "song"},
        {"Song [Featuring Y & Z]", "song"},
        {"  Mr.   Brightside!  ", "mr brightside"},
        {"Rock’n´Roll `Baby`", "rocknroll baby"},
        {"ÄÖÜ Straße", "äöü straße"},
        // The dot of the capital İ lower-cases to a combining mark, which is no \w.
        {"İstanbul", "i stanbul"},
        {"ΟΔΟΣ", "οδος"},
        {"日本語 – テスト", "日本語 テスト"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(norm(c.in), c.out) << c.in;
}

TEST(LookupSimilarity, RatioEdgeCasesAndRoles) {
    EXPECT_EQ(ratio("", ""), 1.0);
    EXPECT_EQ(ratio("", "abc"), 0.0);
    EXPECT_EQ(ratio("abc", ""), 0.0);
    EXPECT_EQ(ratio("abcd", "bcda"), 0.75);
    EXPECT_EQ(ratio("abc", "abc"), 1.0);
    // Code points, not bytes: one of two letters matches.
    EXPECT_EQ(ratio("äb", "äc"), 0.5);
    // In a long candidate frequent letters cannot start a match; only the extension
    // of the empty run at the window's start finds the first "x". With the roles
    // swapped, the short candidate has no frequent letters: "x" and "y" both match.
    std::string long_b = std::string(150, 'x') + std::string(100, 'y');
    EXPECT_EQ(ratio("xy", long_b), 2.0 / 252);
    EXPECT_EQ(ratio(long_b, "xy"), 4.0 / 252);
}

TEST(LookupSimilarity, ScoreWeighsTitleAndArtistOrTheWhole) {
    EXPECT_EQ(score("Artist", "Song", "Artist", "Song"), 1.0);
    // Without a wanted artist the artist counts 0.6: a perfect title gives 0.84.
    EXPECT_DOUBLE_EQ(score("", "Song", "Anyone", "Song"), 0.6 + 0.4 * 0.6);
    // Artist and title swapped between the fields still match as a whole.
    double swapped = score("Song", "Artist", "Artist", "Song");
    EXPECT_EQ(swapped, ratio(std::string("song artist"), std::string("artist song")));
    EXPECT_GT(swapped, 0.6 * ratio(std::string("artist"), std::string("song")) +
                           0.4 * ratio(std::string("song"), std::string("artist")));
}

/// Random texts over a few alphabets: plain letters that repeat a lot, accented and
/// other scripts, characters outside the Basic Multilingual Plane, blanks.
class TextMaker {
  public:
    explicit TextMaker(unsigned seed) : random_(seed) {}

    std::u32string make(std::size_t length) {
        static const std::u32string alphabets[] = {
            U"abcde ",
            U"abcdefghijklmnopqrstuvwxyz ",
            U"aäoöuüßéèêç -",
            U"日本語テスト歌手 ",
            U"ab\U0001F3B5\U0001F600\U00010348 ",
            U"ΑΒΓαβγДЖЗдже ",
        };
        const std::u32string& alphabet = alphabets[pick(std::size(alphabets))];
        std::u32string out;
        for (std::size_t i = 0; i < length; ++i) out += alphabet[pick(alphabet.size())];
        return out;
    }
    /// Mostly a variation of `base`, so that long matches and ties are common.
    std::u32string vary(const std::u32string& base) {
        std::u32string out = base;
        int edits = static_cast<int>(pick(6));
        for (int e = 0; e < edits && !out.empty(); ++e) {
            std::size_t at = pick(out.size());
            switch (pick(3)) {
                case 0:
                    out.erase(at, 1);
                    break;
                case 1:
                    out.insert(at, 1, make(1)[0]);
                    break;
                default:
                    out[at] = make(1)[0];
            }
        }
        if (pick(4) == 0)
            std::rotate(out.begin(), out.begin() + static_cast<long>(pick(out.size() + 1)),
                        out.end());
        return out;
    }
    std::size_t pick(std::size_t n) {
        return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
    }
    double number() { return std::uniform_real_distribution<double>(0.0, 1.0)(random_); }

  private:
    std::mt19937 random_;
};

TEST(LookupSimilarity, RatioAndRoundMatchPython) {
    TextMaker maker(20261215);
    std::vector<std::pair<std::u32string, std::u32string>> pairs;
    for (int i = 0; i < 3000; ++i) {
        // Every tenth pair is long enough for the frequent-letter rule.
        bool long_pair = i % 10 == 0;
        std::size_t length = long_pair ? 200 + maker.pick(200) : maker.pick(40);
        std::u32string a = maker.make(length);
        std::u32string b = maker.pick(3) == 0
                               ? maker.make(long_pair ? 200 + maker.pick(200) : maker.pick(40))
                               : maker.vary(a);
        pairs.emplace_back(a, b);
    }
    std::vector<double> numbers;
    for (int i = 0; i < 2000; ++i) numbers.push_back(maker.number());
    // Exact halves of a thousandth and their neighbours: the tie rule shows here.
    for (int k = 0; k < 2000; ++k) {
        double half = (2 * k + 1) / 2000.0;
        numbers.push_back(half);
        numbers.push_back(std::nextafter(half, 0.0));
        numbers.push_back(std::nextafter(half, 1.0));
    }
    for (int sixteenth = 0; sixteenth <= 16; ++sixteenth) numbers.push_back(sixteenth / 16.0);

    TempDir dir;
    nlohmann::json input = {{"pairs", nlohmann::json::array()}, {"numbers", numbers}};
    for (const auto& [a, b] : pairs) input["pairs"].push_back({to_utf8(a), to_utf8(b)});
    {
        std::ofstream f(dir / "in.json");
        f << input.dump();
    }
    RunResult python =
        run_process({.argv = {"/usr/bin/python3", VELUNOR_PYTHON_REFERENCE,
                              (dir / "in.json").string(), (dir / "out.json").string()}},
                    std::chrono::seconds(120));
    ASSERT_EQ(python.exit_code, 0) << python.err;
    std::ifstream f(dir / "out.json");
    nlohmann::json reference = nlohmann::json::parse(f);

    int ratio_mismatches = 0, round_mismatches = 0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        double want = reference["ratios"][i].get<double>();
        double got = ratio(pairs[i].first, pairs[i].second);
        if (got != want && ++ratio_mismatches <= 5) {
            ADD_FAILURE() << "ratio of " << to_utf8(pairs[i].first) << " | "
                          << to_utf8(pairs[i].second) << ": " << got << " against Python's "
                          << want;
        }
        if (round_score(got) != reference["rounded_ratios"][i].get<double>()) ++round_mismatches;
    }
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        double want = reference["rounded"][i].get<double>();
        if (round_score(numbers[i]) != want && ++round_mismatches <= 5) {
            ADD_FAILURE() << "round of " << numbers[i] << ": " << round_score(numbers[i])
                          << " against " << want;
        }
    }
    EXPECT_EQ(ratio_mismatches, 0);
    EXPECT_EQ(round_mismatches, 0);
}

}  // namespace
}  // namespace velunor::lookup
