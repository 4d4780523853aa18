#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velunor::updater {

/// The order of engine versions: the runs of decimal digits of the text, each a whole
/// number of any length, compared from the left; a prefix is the smaller. Letters and
/// other characters play no part, so "2.10" > "2.9" and "1.0b" == "1.0".
class VersionKey {
  public:
    explicit VersionKey(std::vector<std::string> numbers) : numbers_(std::move(numbers)) {}

    /// The numbers without leading zeros ("0" for zero).
    const std::vector<std::string>& numbers() const { return numbers_; }

    std::strong_ordering operator<=>(const VersionKey& other) const;
    bool operator==(const VersionKey& other) const = default;

  private:
    std::vector<std::string> numbers_;
};

/// The key of a version text; absent or empty counts as "0".
VersionKey ver(std::optional<std::string_view> text);

}  // namespace velunor::updater
