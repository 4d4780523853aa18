/*
 * Maps a request path to a file of the web folder, and supplies the HTML page for addresses that
 * lead nowhere.
 */
#include "http/static_files.h"

#include "core/files.h"
#include "core/text.h"

namespace velunor::http {

namespace fs = std::filesystem;

std::optional<fs::path> static_file(const fs::path& web_dir, std::string_view path) {
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string_view::npos)
        return std::nullopt;
    fs::path relative;
    for (const auto& part : fs::path(path.substr(1))) {
        if (part == ".." || part == ".") return std::nullopt;
        // A trailing slash yields an empty last part, which is dropped.
        if (!part.empty()) relative /= part;
    }
    std::error_code ec;
    fs::path root = fs::weakly_canonical(web_dir, ec);
    // The weak form accepts paths that do not exist; the regular-file check below refuses those.
    fs::path target = fs::weakly_canonical(root / relative, ec);
    if (ec || !is_within(target, root)) return std::nullopt;
    // The path / leaves relative empty, so target is the root and becomes its index.html.
    if (fs::is_directory(target, ec)) target /= "index.html";
    if (!fs::is_regular_file(target, ec)) return std::nullopt;
    return target;
}

std::optional<std::string> not_found_page(const fs::path& web_dir, std::string_view method,
                                          std::string_view path) {
    if (method != "GET" && method != "HEAD") return std::nullopt;
    // Only the prefix with its closing slash counts: /api alone still gets the page.
    if (starts_with(path, "/api/")) return std::nullopt;
    return read_file(web_dir / "404.html");
}

}  // namespace velunor::http
