/*
 * Implements the request and response values that handlers work with. Lookups on a request report
 * absence, while the body and query helpers throw `ValidationError` with a dotted location. The
 * response builders all go through `Response::json`, and `content_disposition` makes a file name
 * fit for a header.
 */
#include "http/message.h"

#include <fmt/format.h>

#include <cctype>

#include "core/text.h"

namespace velunor::http {

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        // The cast matters: `tolower` is undefined for negative values, which bytes above 0x7F can
        // be as plain `char`.
        int ca = std::tolower(static_cast<unsigned char>(a[i]));
        int cb = std::tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb) return ca < cb;
    }
    // When one name is a prefix of the other, the shorter sorts first: "Accept" before
    // "accept-ranges".
    return a.size() < b.size();
}

// An absent header and an empty one look the same here; `has_header` tells them apart.
std::string Request::header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

bool Request::has_header(std::string_view name) const {
    return headers.find(name) != headers.end();
}

std::optional<std::string> Request::query(std::string_view name) const {
    auto it = query_params.find(std::string(name));
    if (it == query_params.end()) return std::nullopt;
    return it->second;
}

Response Response::json(const nlohmann::ordered_json& value, int status) {
    Response r;
    r.status = status;
    // Invalid UTF-8 is replaced instead of making `dump` throw, so an error message with odd bytes
    // can still be sent.
    r.body = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return r;
}

Response Response::ok() {
    return json({{"ok", true}});
}

Response Response::error(int status, std::string_view message) {
    return json({{"error", std::string(message)}}, status);
}

void Response::set_header(std::string name, std::string value) {
    // Appends without replacing, so setting a name twice sends it twice.
    headers.emplace_back(std::move(name), std::move(value));
}

nlohmann::json json_object_body(const Request& request) {
    // Checked on the raw text, before the parser builds any nested values.
    if (!json_depth_within(request.body, MAX_JSON_DEPTH)) {
        throw ValidationError("body", "JSON nested too deeply");
    }
    // With exceptions off, bad JSON yields a discarded value, which is turned into a
    // `ValidationError` below.
    nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded()) throw ValidationError("body", "JSON decode error");
    if (!body.is_object()) throw ValidationError("body", "Input should be a valid dictionary");
    return body;
}

std::string required_query(const Request& request, std::string_view name) {
    auto value = request.query(name);
    // Only a missing parameter fails; one given with an empty value is returned as "".
    if (!value) throw ValidationError("query." + std::string(name), "Field required");
    return *value;
}

// For "é.txt", bytes C3 A9 2E ..., the fallback is "_.txt" and the encoded form "%C3%A9.txt".
// Quotes, backslashes and control characters never reach the quoted form, where they could end the
// string or the header line.
std::string content_disposition(std::string_view name) {
    bool plain = true;
    std::string fallback;
    std::string encoded;
    for (unsigned char c : name) {
        bool unreserved = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\' || c == '%' || c == ';') plain = false;
        // UTF-8 continuation bytes have the top bits 10 and are skipped.
        if ((c & 0xC0) != 0x80) {  // one stand-in per character, not per byte
            fallback +=
                (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '%') ? char(c) : '_';
        }
        static const char hex[] = "0123456789ABCDEF";
        if (unreserved) {
            encoded += char(c);
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 0xF];
        }
    }
    if (plain) return fmt::format("attachment; filename=\"{}\"", name);
    return fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", fallback, encoded);
}

}  // namespace velunor::http
