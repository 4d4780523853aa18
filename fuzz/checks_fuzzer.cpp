// The checks that stand between outside text and the program: link and host rules,
// the Host and Origin rules of the local server, address classes, file names, the
// nesting bound of JSON bodies and the hiding of server paths. Each must hold for
// any input: no crash, and the promises their callers rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/files.h"
#include "core/http_client.h"
#include "core/text.h"
#include "security/request_origin.h"
#include "security/url_policy.h"

namespace {

void check(bool promise) {
    if (!promise) std::abort();
}

/// Where the character that byte `at` belongs to starts: at a lead byte up to three
/// bytes back whose length reaches `at` over continuation bytes only. A byte that no
/// lead claims (stray continuation bytes too) starts a character of its own.
std::size_t character_start(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    for (std::size_t back = 0; back < 3 && back < at && (byte(at - back) & 0xC0) == 0x80; ++back) {
        unsigned char lead = byte(at - back - 1);
        std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
        if (length > back + 1) return at - back - 1;
    }
    return at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // Two texts from one input: before and after the first newline.
    std::size_t cut = input.find('\n');
    std::string_view first = input.substr(0, cut);
    std::string_view second = cut == std::string_view::npos ? "" : input.substr(cut + 1);

    using namespace velunor;
    bool allowed = allowed_url(input, Mode::Server, {"youtube.com", "youtu.be"});
    if (allowed) {
        auto parts = split_url(input);
        check(parts && (parts->scheme == "http" || parts->scheme == "https"));
        check(parts->host == "youtube.com" || parts->host == "youtu.be" ||
              ends_with(parts->host, ".youtube.com") || ends_with(parts->host, ".youtu.be"));
    }
    if (host_is_local(first)) {
        // Names an outside resolver could answer never pass.
        std::string host = to_lower_ascii(trim(first));
        check(host.find('/') == std::string::npos && host.find('@') == std::string::npos);
    }
    same_site_request("POST", first, second, "");
    if (same_site_request("POST", "127.0.0.1:1", first, second)) {
        check(second.empty() || second == "same-origin" || second == "none");
    }
    is_public_address(first);

    std::string name = safe_filename(input);
    check(!name.empty() && name.size() <= 200);
    check(name.find('/') == std::string::npos && name.find('\0') == std::string::npos);
    check(name != "." && name != "..");
    std::string head = cut_bytes(input, 200);
    check(head.size() <= 200 && input.substr(0, head.size()) == head);
    check(head.size() == (input.size() <= 200 ? input.size() : character_start(input, 200)));

    hide_paths(input);

    // A body within the bound is parsed and turned back into text without harm.
    if (json_depth_within(input, MAX_JSON_DEPTH)) {
        nlohmann::json parsed = nlohmann::json::parse(input, nullptr, false);
        if (!parsed.is_discarded()) {
            (void)parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
    }
    return 0;
}
