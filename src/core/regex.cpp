// Compiles a PCRE2 pattern once and uses it for replacing and searching. The compiled code is only
// read after construction, and search makes its match data anew for each call, so calls do not
// share changing state. The code unit width has to be defined before pcre2.h is included, since it
// selects the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/regex.h"

#include <pcre2.h>

#include <memory>
#include <stdexcept>

namespace velunor {

namespace {

pcre2_code* as_code(void* p) {
    return static_cast<pcre2_code*>(p);
}

// Sized from the pattern, so there is an offset pair for every group; freed even when building the
// result throws.
struct MatchData {
    pcre2_match_data* data;
    explicit MatchData(void* code)
        : data(pcre2_match_data_create_from_pattern(as_code(code), nullptr)) {}
    ~MatchData() { pcre2_match_data_free(data); }
};

}  // namespace

Regex::Regex(std::string_view pattern, Case letter_case) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // PCRE2_MATCH_INVALID_UTF lets a subject with broken UTF-8 be searched, its bad bytes matching
    // nothing, instead of failing as a whole.
    uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (letter_case == Case::Insensitive) options |= PCRE2_CASELESS;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                          &error, &offset, nullptr);
    if (!code_) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        throw std::invalid_argument(std::string("regex: ") + reinterpret_cast<char*>(message));
    }
    // The result may be ignored: without JIT support, matching falls back to the interpreter.
    pcre2_jit_compile(as_code(code_), PCRE2_JIT_COMPLETE);
}

Regex::~Regex() {
    pcre2_code_free(as_code(code_));
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
    // A first guess that spares most calls a second pass: 100 bytes of subject get 214.
    std::string out(subject.size() + subject.size() / 2 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        PCRE2_SIZE length = out.size();
        int rc = pcre2_substitute(
            as_code(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
            PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, nullptr,
            reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
            reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
        if (rc >= 0) {
            out.resize(length);
            return out;
        }
        if (rc != PCRE2_ERROR_NOMEMORY) throw std::runtime_error("regex replace failed");
        out.resize(length);  // the needed length, then try again
    }
    throw std::runtime_error("regex replace failed");
}

std::optional<std::vector<std::string>> Regex::search(std::string_view subject) const {
    MatchData match(code_);
    int rc = pcre2_match(as_code(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                         subject.size(), 0, 0, match.data, nullptr);
    // Errors such as an exceeded match limit are negative too and count as no match.
    if (rc < 0) return std::nullopt;
    PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.data);
    uint32_t groups = pcre2_get_ovector_count(match.data);
    std::vector<std::string> out;
    for (uint32_t i = 0; i < groups; ++i) {
        // An unset group still takes its place, so out[n] is group n: (a)|(b) on "b" gives "b",
        // "", "b".
        if (ovector[2 * i] == PCRE2_UNSET)
            out.emplace_back();
        else
            out.emplace_back(subject.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]));
    }
    return out;
}

}  // namespace velunor
