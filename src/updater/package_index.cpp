/*
 * Reads release documents from the package index's JSON API into plain structs and judges what
 * they contain: which archive to take, which solver version is pinned, and whether a name may
 * become a path. `parse_release` comes first; its `urls` go to `pure_wheel` and its
 * `requires_dist` to `solver_pin`. The parts keep no state between calls, apart from `Sha256`,
 * which wraps one running OpenSSL digest that is fed with `add` and closed with `hex`. Failures of
 * parsing or hashing are thrown as std::runtime_error, while "not found" is nullopt.
 */
#include "updater/package_index.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/text.h"

namespace velunor::updater {

namespace {

using nlohmann::json;

// A member that is missing and one that is JSON null give the same nullptr. The pointer leads into
// `object`, so the document must outlive it.
const json* member(const json& object, const char* name) {
    auto it = object.find(name);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::string text_member(const json& object, const char* name) {
    const json* value = member(object, name);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

// Plain range comparisons keep the answer independent of the locale and well defined for negative
// `char` values, so bytes of UTF-8 sequences are refused.
bool ascii_word(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

ReleaseDocument parse_release(std::string_view body, Version version) {
    // The last argument turns parse exceptions off: broken text comes back as a discarded value
    // and ends in the same message as a body that is no object.
    json doc = json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        throw std::runtime_error("Antwort des Paketindex ist kein JSON-Objekt");
    }
    ReleaseDocument release;
    const json* info = member(doc, "info");
    if (info && !info->is_object()) throw std::runtime_error("'info' ist kein Objekt");
    if (info) {
        // This `version` hides the parameter until the block ends; the test for Version::Required
        // stands after the block and sees the parameter again.
        const json* version = member(*info, "version");
        if (version && version->is_string()) release.version = version->get<std::string>();
        if (const json* deps = member(*info, "requires_dist")) {
            if (!deps->is_array()) throw std::runtime_error("'requires_dist' ist keine Liste");
            for (const json& d : *deps) {
                if (d.is_string()) release.requires_dist.push_back(d.get<std::string>());
            }
        }
    }
    if (version == Version::Required && release.version.empty()) {
        throw std::runtime_error("Paketindex nennt keine Version");
    }
    if (const json* urls = member(doc, "urls")) {
        if (!urls->is_array()) throw std::runtime_error("'urls' ist keine Liste");
        for (const json& u : *urls) {
            if (!u.is_object()) continue;
            ReleaseFile f;
            f.packagetype = text_member(u, "packagetype");
            f.filename = text_member(u, "filename");
            f.url = text_member(u, "url");
            if (const json* digests = member(u, "digests"); digests && digests->is_object()) {
                f.sha256 = text_member(*digests, "sha256");
            }
            // A negative number, a fraction or a text leaves `size` empty instead of failing the
            // document.
            if (const json* size = member(u, "size"); size && size->is_number_unsigned()) {
                f.size = size->get<std::uint64_t>();
            }
            release.urls.push_back(std::move(f));
        }
    }
    return release;
}

std::optional<ReleaseFile> pure_wheel(const std::vector<ReleaseFile>& urls) {
    for (const ReleaseFile& f : urls) {
        // "py3-none-any" also ends the tag of archives made for "py2.py3".
        if (f.packagetype == "bdist_wheel" && f.filename.ends_with("py3-none-any.whl")) return f;
    }
    return std::nullopt;
}

std::optional<std::string> solver_pin(const std::vector<std::string>& requires_dist,
                                      std::string_view project) {
    if (project.empty()) return std::nullopt;
    for (const std::string& dep : requires_dist) {
        if (!dep.starts_with(project)) continue;
        // Only the first text naming the package counts, pinned or not.
        for (std::size_t at = dep.find(project); at != std::string::npos;
             at = dep.find(project, at + 1)) {
            // With project "solver" and the text "solver == 1.2.0; x", `at` is 0 and `i` goes from
            // 6 over the blank to 7, where "==" stands; the version starts at 10 and ends before
            // the semicolon, giving "1.2.0".
            std::size_t i = at + project.size();
            while (i < dep.size() && blank(dep[i])) ++i;
            // `i` is at most dep.size(), which `compare` accepts; a tail that is too short just
            // compares unequal.
            if (dep.compare(i, 2, "==") != 0) continue;
            i += 2;
            while (i < dep.size() && blank(dep[i])) ++i;
            std::size_t start = i;
            while (i < dep.size() && (ascii_word(dep[i]) || dep[i] == '.')) ++i;
            if (i > start) return dep.substr(start, i - start);
        }
        return std::nullopt;
    }
    return std::nullopt;
}

bool safe_store_name(std::string_view text) {
    // Refusing a leading dot also refuses "." and "..". At 200 bytes, the five that a staging name
    // adds ("." and ".tmp") still fit the usual limit of 255.
    if (text.empty() || text.front() == '.' || text.size() > 200) return false;
    for (char c : text) {
        if (!ascii_word(c) && c != '.' && c != '-' && c != '+') return false;
    }
    return true;
}

std::string sha256_hex(std::string_view data) {
    Sha256 digest;
    digest.add(data);
    return digest.hex();
}

// Defined here so that the header needs no OpenSSL; the destructor of Sha256 stands below it
// because unique_ptr needs the complete type. Freeing a null context is allowed, so a failed
// allocation can wait for the constructor's check.
struct Sha256::Context {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    if (!context_->context || EVP_DigestInit_ex(context_->context, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 nicht berechenbar");
    }
}

Sha256::~Sha256() = default;

void Sha256::add(std::string_view piece) {
    if (EVP_DigestUpdate(context_->context, piece.data(), piece.size()) != 1) {
        throw std::runtime_error("SHA-256 nicht berechenbar");
    }
}

std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context_->context, digest, &size) != 1) {
        throw std::runtime_error("SHA-256 nicht berechenbar");
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        // High half first: the byte 0xA7 gives "a" for 10, then "7". The 32 bytes of SHA-256
        // become 64 characters.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

}  // namespace velunor::updater
