#include "downloader/name_pattern.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/user_error.h"
#include "downloader/auto_tag.h"

namespace velunor::downloader {

namespace {

constexpr std::size_t MAX_PATTERN = 200;

struct Token {
    bool field = false;
    std::string text;  ///< the literal, or the field's name
};

/// "{a}, {b} und {c}", as the refusal of an unknown field lists what is allowed.
std::string field_list(std::span<const std::string_view> fields) {
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out += i + 1 == fields.size() ? " und " : ", ";
        out += "{" + std::string(fields[i]) + "}";
    }
    return out;
}

/// The pattern's pieces; nothing when a brace is left open or closes nothing.
/// An unknown field is kept as a field, for the caller to name it.
std::optional<std::vector<Token>> tokens_of(std::string_view pattern) {
    std::vector<Token> out;
    std::string literal;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '}') return std::nullopt;
        if (c != '{') {
            literal += c;
            continue;
        }
        std::size_t close = pattern.find_first_of("{}", i + 1);
        if (close == std::string_view::npos || pattern[close] != '}') return std::nullopt;
        if (!literal.empty()) out.push_back({false, std::move(literal)});
        literal.clear();
        out.push_back({true, std::string(pattern.substr(i + 1, close - i - 1))});
        i = close;
    }
    if (!literal.empty()) out.push_back({false, std::move(literal)});
    return out;
}

/// True when making `text` safe would leave nothing of it.
bool nothing_left(std::string_view text) {
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || std::string_view("\\/:*?\"<>| .").find(c) != std::string_view::npos)
            continue;
        return false;
    }
    return true;
}

std::string render(const std::vector<Token>& tokens, const NameFields& fields) {
    auto empty_field = [&](std::size_t i) {
        if (i >= tokens.size() || !tokens[i].field) return false;
        auto it = fields.find(tokens[i].text);
        return it == fields.end() || it->second.empty();
    };
    std::string out;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const Token& t = tokens[i];
        if (t.field) {
            if (!empty_field(i)) out += fields.find(t.text)->second;
        } else if (!(i > 0 && empty_field(i - 1)) && !empty_field(i + 1)) {
            out += t.text;
        }
    }
    return out;
}

}  // namespace

void check_name_pattern(std::string_view pattern) {
    check_name_pattern(pattern, NAME_FIELDS);
}

void check_name_pattern(std::string_view pattern, std::span<const std::string_view> allowed) {
    if (pattern.size() > MAX_PATTERN)
        throw UserError(ErrorKind::BadInput,
                        "Das Namensmuster ist zu lang (höchstens 200 Zeichen).");
    auto tokens = tokens_of(pattern);
    if (!tokens)
        throw UserError(ErrorKind::BadInput,
                        "Im Namensmuster ist eine geschweifte Klammer nicht geschlossen oder "
                        "ohne Gegenstück.");
    bool any = false;
    for (const Token& t : *tokens) {
        if (!t.field) continue;
        if (std::find(allowed.begin(), allowed.end(), t.text) == allowed.end()) {
            std::string shown = t.text.substr(0, 40);
            throw UserError(ErrorKind::BadInput,
                            UserMessage::format("Unbekanntes Feld im Namensmuster: {{{}}}. Erlaubt "
                                                "sind {}.",
                                                shown, field_list(allowed)));
        }
        any = true;
    }
    if (!any)
        throw UserError(ErrorKind::BadInput,
                        "Das Namensmuster braucht mindestens ein Feld, zum Beispiel {title}.");
    // Every field filled: whatever the pattern keeps must survive being made safe.
    NameFields sample;
    for (std::string_view f : allowed) sample.emplace(std::string(f), "x");
    std::string rendered = render(*tokens, sample);
    if (nothing_left(rendered))
        throw UserError(ErrorKind::BadInput, "Das Namensmuster ergibt einen leeren Dateinamen.");
}

std::string name_from_pattern(std::string_view pattern, const NameFields& fields) {
    auto tokens = tokens_of(pattern);
    if (!tokens) return {};
    std::string rendered = render(*tokens, fields);
    // `safe_name` stands in "download" for nothing; the caller has a better fallback.
    if (nothing_left(rendered)) return {};
    return safe_name(rendered);
}

}  // namespace velunor::downloader
