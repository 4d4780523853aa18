/*
 * Checks typed values field by field and throws on the first one that breaks a rule. check_values
 * looks up the German label, trims the value and measures its length in UTF-16; years then go to
 * is_year, track and disc numbers to check_number_pair. Both parse digits through number, which
 * reports failure as an empty optional and leaves the wording of the error to its callers. Nothing
 * is returned, so coming back normally means that the known fields passed.
 */
#include "tags/field_check.h"

#include <charconv>

#include "core/user_error.h"

namespace velunor::tags {

namespace {

// A WMA text attribute stores its UTF-16 text with a closing zero in at most
// 65535 bytes; every other format takes more.
constexpr std::size_t MAX_UTF16_UNITS = 32766;
constexpr unsigned MAX_NUMBER = 65535;

// Counts without decoding, as each character has one byte that is not a continuation byte: é (two
// bytes) counts 1, a four-byte emoji counts 2.
std::size_t utf16_units(std::string_view utf8) {
    std::size_t units = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        units += c >= 0xF0 ? 2 : 1;        // four-byte sequences need a surrogate pair
    }
    return units;
}

std::optional<unsigned> number(std::string_view digits) {
    // Six digits always fit in unsigned, and from_chars accepts neither a sign nor leading spaces
    // here. 70000 thus parses and gets the range message of check_number_pair, while 1234567
    // counts as no number.
    if (digits.empty() || digits.size() > 6) return std::nullopt;
    unsigned value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

bool is_year(std::string_view v) {
    if (v.size() == 4) return number(v).has_value();
    if (v.size() != 10 || v[4] != '-' || v[7] != '-') return false;
    auto year = number(v.substr(0, 4)), month = number(v.substr(5, 2)),
         day = number(v.substr(8, 2));
    if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1) return false;
    static constexpr unsigned DAYS[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    // 2021-02-29 gives last = 28 and is refused; 2000-02-29 passes, since 2000 divides by 400.
    unsigned last = *month == 2 && !leap ? 28 : DAYS[*month - 1];
    return *day <= last;
}

void check_number_pair(std::string_view v, const char* label) {
    std::size_t slash = v.find('/');
    bool has_total = slash != std::string_view::npos;
    // Without a slash, find gives npos and substr takes the whole text. 3/12/1 fails because its
    // second part is 12/1, and 3/ because that part is empty.
    auto n = number(v.substr(0, slash));
    auto total = has_total ? number(v.substr(slash + 1)) : std::optional<unsigned>(1);
    if (!n || !total)
        throw UserError(ErrorKind::BadInput,
                        UserMessage::format("{} bitte als Zahl oder Zahl/Anzahl angeben "
                                            "(z. B. 3 oder 3/12).",
                                            label));
    // A lone number serves as its own total and so passes the comparison below; the 1 put in total
    // above only marks it as present.
    unsigned number_value = *n, total_value = has_total ? *total : *n;
    if (number_value < 1 || total_value < 1 || number_value > MAX_NUMBER ||
        total_value > MAX_NUMBER)
        throw UserError(
            ErrorKind::BadInput,
            UserMessage::format("{} muss zwischen 1 und {} liegen.", label, MAX_NUMBER));
    if (number_value > total_value)
        throw UserError(ErrorKind::BadInput,
                        UserMessage::format("{}: {} ist größer als die Anzahl {}.", label,
                                            number_value, total_value));
}

const char* label_of(std::string_view field) {
    static constexpr std::pair<std::string_view, const char*> LABELS[] = {
        {"title", "Titel"},        {"artist", "Interpret"},
        {"album", "Album"},        {"albumartist", "Album-Interpret"},
        {"year", "Jahr"},          {"genre", "Genre"},
        {"track", "Titelnummer"},  {"disc", "CD-Nummer"},
        {"composer", "Komponist"}, {"comment", "Kommentar"},
        {"lyrics", "Songtext"},
    };
    for (const auto& [name, label] : LABELS)
        if (name == field) return label;
    return nullptr;
}

}  // namespace

void check_values(const TagValues& values) {
    for (const auto& [field, raw] : values) {
        const char* label = label_of(field);
        if (!label) continue;  // not a field: ignored by the writer too
        std::string_view value = strip_space(raw);
        if (value.empty()) continue;
        if (utf16_units(value) > MAX_UTF16_UNITS)
            throw UserError(ErrorKind::BadInput,
                            UserMessage::format("{} ist zu lang (höchstens {} Zeichen).", label,
                                                MAX_UTF16_UNITS));
        if (field == "year" && !is_year(value))
            throw UserError(ErrorKind::BadInput,
                            "Jahr bitte als JJJJ oder JJJJ-MM-TT angeben (z. B. 2021 oder "
                            "2021-03-14).");
        if (field == "track" || field == "disc") check_number_pair(value, label);
    }
}

}  // namespace velunor::tags
