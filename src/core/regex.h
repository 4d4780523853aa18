#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velunor {

/// A compiled PCRE2 pattern in UTF mode with Unicode properties: \w \d \s \b match
/// any script and caseless matching folds by Unicode. Owns its compiled code;
/// immutable after construction, so one object may serve many threads.
class Regex {
  public:
    enum class Case : bool { Sensitive, Insensitive };

    /// Throws std::invalid_argument for a pattern that does not compile.
    explicit Regex(std::string_view pattern, Case letter_case = Case::Sensitive);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    /// Every match replaced by `replacement` ($1 etc. name groups).
    std::string replace_all(std::string_view subject, std::string_view replacement) const;
    /// The first match's groups (0 the whole match); nullopt without a match. A group
    /// that did not take part is empty.
    std::optional<std::vector<std::string>> search(std::string_view subject) const;
    bool matches(std::string_view subject) const { return search(subject).has_value(); }

  private:
    void* code_;
};

}  // namespace velunor
