#include "lookup/similarity.h"

#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/regex.h"
#include "lookup/unicode.h"

namespace velunor::lookup {

namespace {

/// Finds the matching blocks of two code-point sequences window by window and adds
/// up their lengths.
class BlockMatcher {
  public:
    BlockMatcher(std::u32string_view a, std::u32string_view b) : a_(a), b_(b) {
        // A long candidate's frequent code points are left out of the run search;
        // they only join a run when it is extended.
        if (b.size() >= 200) {
            std::size_t limit = b.size() / 100 + 1;
            std::unordered_map<char32_t, std::size_t> counts;
            for (char32_t c : b) ++counts[c];
            for (const auto& [c, n] : counts) {
                if (n > limit) popular_.insert(c);
            }
        }
        usable_.resize(b.size());
        for (std::size_t j = 0; j < b.size(); ++j) usable_[j] = !popular_.contains(b[j]);
        previous_.assign(b.size() + 1, 0);
        current_.assign(b.size() + 1, 0);
    }

    std::size_t matched() {
        std::size_t total = 0;
        std::vector<Window> pending{{0, a_.size(), 0, b_.size()}};
        while (!pending.empty()) {
            Window w = pending.back();
            pending.pop_back();
            auto [i, j, k] = longest(w);
            if (k == 0) continue;
            total += k;
            if (w.alo < i && w.blo < j) pending.push_back({w.alo, i, w.blo, j});
            if (i + k < w.ahi && j + k < w.bhi) pending.push_back({i + k, w.ahi, j + k, w.bhi});
        }
        return total;
    }

  private:
    struct Window {
        std::size_t alo, ahi, blo, bhi;
    };
    struct Run {
        std::size_t i, j, k;
    };

    Run longest(const Window& w) {
        std::size_t best_i = w.alo, best_j = w.blo, best_k = 0;
        // current_[j + 1] is the length of the run of usable matches ending at
        // a[i], b[j]; rows go by i, so the first longest run found has the
        // smallest i and, within it, the smallest j.
        std::fill(previous_.begin() + static_cast<long>(w.blo),
                  previous_.begin() + static_cast<long>(w.bhi) + 1, 0);
        for (std::size_t i = w.alo; i < w.ahi; ++i) {
            current_[w.blo] = 0;
            for (std::size_t j = w.blo; j < w.bhi; ++j) {
                std::size_t k = (a_[i] == b_[j] && usable_[j]) ? previous_[j] + 1 : 0;
                current_[j + 1] = k;
                if (k > best_k) {
                    best_i = i + 1 - k;
                    best_j = j + 1 - k;
                    best_k = k;
                }
            }
            std::swap(previous_, current_);
        }
        while (best_i > w.alo && best_j > w.blo && a_[best_i - 1] == b_[best_j - 1]) {
            --best_i;
            --best_j;
            ++best_k;
        }
        while (best_i + best_k < w.ahi && best_j + best_k < w.bhi &&
               a_[best_i + best_k] == b_[best_j + best_k]) {
            ++best_k;
        }
        return {best_i, best_j, best_k};
    }

    std::u32string_view a_, b_;
    std::unordered_set<char32_t> popular_;
    std::vector<bool> usable_;
    std::vector<std::size_t> previous_, current_;
};

}  // namespace

std::string norm(std::string_view text) {
    static const Regex feat(R"(\s*[\(\[]?\b(feat\.?|ft\.?|featuring)\s+[^\)\]]+[\)\]]?)",
                            Regex::Case::Insensitive);
    static const Regex apostrophes("['\u2019`\u00B4.]");
    static const Regex other(R"([^\w\s])");
    static const Regex blanks(R"(\s+)");
    std::string s = lower(text);
    s = feat.replace_all(s, "");
    s = apostrophes.replace_all(s, "");
    s = other.replace_all(s, " ");
    s = blanks.replace_all(s, " ");
    return strip_code_points(s, U" ");
}

double ratio(std::u32string_view a, std::u32string_view b) {
    std::size_t length = a.size() + b.size();
    if (length == 0) return 1.0;
    std::size_t matched = BlockMatcher(a, b).matched();
    return 2.0 * static_cast<double>(matched) / static_cast<double>(length);
}

double ratio(std::string_view a, std::string_view b) {
    return ratio(to_code_points(a), to_code_points(b));
}

double score(std::string_view want_artist, std::string_view want_title, std::string_view artist,
             std::string_view title) {
    double ta = ratio(norm(want_title), norm(title));
    double aa = want_artist.empty() ? 0.6 : ratio(norm(want_artist), norm(artist));
    std::string want_whole = std::string(want_artist) + " " + std::string(want_title);
    std::string whole_text = std::string(artist) + " " + std::string(title);
    double whole = ratio(norm(want_whole), norm(whole_text));
    double weighted = 0.6 * ta;
    weighted += 0.4 * aa;
    return weighted >= whole ? weighted : whole;
}

double round_score(double x) {
    // printf rounds the exact binary value and breaks exact ties to even, which is
    // what Python's correctly rounded round(x, 3) does; reading the text back gives
    // the nearest double, as Python's result is.
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", x);
    return std::strtod(text, nullptr);
}

}  // namespace velunor::lookup
