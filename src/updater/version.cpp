/*
 * Turns a version text into a list of digit runs and orders two such lists number by number. The
 * parser strips leading zeros, and the comparison relies on it: with none left, length and then
 * text order decide, so no run is converted to an integer that could overflow.
 */
#include "updater/version.h"

#include <algorithm>

namespace velunor::updater {

namespace {

// Both hold no leading zeros, so the longer number is the larger one.
std::strong_ordering compare_number(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() <=> b.size();
    int c = a.compare(b);
    return c < 0 ? std::strong_ordering::less
                 : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

}  // namespace

std::strong_ordering VersionKey::operator<=>(const VersionKey& other) const {
    return std::lexicographical_compare_three_way(numbers_.begin(), numbers_.end(),
                                                  other.numbers_.begin(), other.numbers_.end(),
                                                  compare_number);
}

VersionKey ver(std::optional<std::string_view> text) {
    // A text without digits is not the same as an empty one: "abc" yields an empty list, which
    // sorts below the "0" of an empty text.
    std::string_view t = text && !text->empty() ? *text : std::string_view("0");
    std::vector<std::string> numbers;
    std::size_t i = 0;
    while (i < t.size()) {
        if (t[i] < '0' || t[i] > '9') {
            ++i;
            continue;
        }
        std::size_t start = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        std::string_view run = t.substr(start, i - start);
        std::size_t first = run.find_first_not_of('0');
        // "08" becomes "8"; a run of zeros such as "00" has no other digit to start from and
        // becomes "0".
        numbers.emplace_back(first == std::string_view::npos ? "0" : run.substr(first));
    }
    return VersionKey(std::move(numbers));
}

}  // namespace velunor::updater
