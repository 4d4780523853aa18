/*
 * Answers the questions the web interface asks at its start, reports the server's health, and
 * opens folders or pages on the user's machine. The configuration reply gathers settings, download
 * manager, converter catalogue and updater into one JSON object whose content depends on the mode:
 * limits and platforms are filled for the server, the output folder for the local program. Opening
 * is refused outside local mode before any input is looked at, and the target is checked before
 * the Opener is called.
 */
#include "api/core_endpoints.h"

#include "converter/catalogue.h"
#include "core/files.h"
#include "core/opener.h"
#include "core/text.h"
#include "core/user_error.h"
#include "downloader/manager.h"
#include "downloader/options.h"
#include "http/shared.h"
#include "security/limits.h"
#include "security/url_policy.h"
#include "updater/status.h"

namespace velunor::api {

namespace {

// Decides by content, not only by JSON booleans: 0, "", [], {} and null are false, while the text
// "false" is true because it is not empty.
bool truthy(const nlohmann::ordered_json& v) {
    switch (v.type()) {
        case nlohmann::ordered_json::value_t::boolean:
            return v.get<bool>();
        case nlohmann::ordered_json::value_t::number_integer:
        case nlohmann::ordered_json::value_t::number_unsigned:
        case nlohmann::ordered_json::value_t::number_float:
            return v.get<double>() != 0;
        case nlohmann::ordered_json::value_t::string:
        case nlohmann::ordered_json::value_t::array:
        case nlohmann::ordered_json::value_t::object:
            return !v.empty();
        default:
            return false;
    }
}

nlohmann::ordered_json version_or_null(const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json text_or_null(const std::string& text) {
    // A default-constructed JSON value is null.
    return text.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(text);
}

}  // namespace

// The stored block is returned whole only when it is switched on. If it is missing, empty, no
// object or switched off, the reply is just {"enabled": false}, and its other entries are not
// sent.
nlohmann::ordered_json ads_settings(const Config& config) {
    auto it = config.settings.find("ads");
    if (it != config.settings.end() && it->is_object() && !it->empty()) {
        auto enabled = it->find("enabled");
        if (enabled != it->end() && truthy(*enabled)) return *it;
    }
    return {{"enabled", false}};
}

http::Response ads_for_app(const Config& config) {
    return http::Response::json(ads_settings(config));
}

http::Response get_config(const StateSources& s) {
    const Config& c = s.config;
    nlohmann::ordered_json out;
    out["mode"] = c.mode_text;
    out["desktop"] = c.desktop;
    // Shows the last output folder, so the list must not be empty. Outside local mode the value is
    // null, which keeps the server's own paths out of the reply.
    out["output_dir"] = c.mode == Mode::Local
                            ? nlohmann::ordered_json(s.dl.output_folders().back().string())
                            : nlohmann::ordered_json();
    out["ffmpeg"] = c.ffmpeg.has_value();
    out["libreoffice"] = c.soffice().has_value();
    // In local mode ads are off whatever the settings say.
    out["ads"] =
        c.mode == Mode::Local ? nlohmann::ordered_json{{"enabled", false}} : ads_settings(c);
    out["download"] = {
        {"audio_formats", downloader::AUDIO_FORMATS},
        {"video_formats", downloader::VIDEO_FORMATS},
        {"audio_qualities", downloader::AUDIO_QUALITIES},
        {"video_qualities", downloader::VIDEO_QUALITIES},
    };
    out["convert"] = s.catalogue().format_table();
    out["max_upload_mb"] = c.max_upload_mb;
    // Both versions come from one snapshot, so they describe the same moment.
    auto update = s.update.snapshot();
    out["ytdlp"] = {{"active", version_or_null(update.active)},
                    {"pending", version_or_null(update.pending)}};
    // What the website allows, so its first view can say so; the local program has
    // none of these limits (null) and keeps finished files for good.
    const bool server = c.mode == Mode::Server;
    auto limit = [server](auto value) {
        return server ? nlohmann::ordered_json(value) : nlohmann::ordered_json();
    };
    // Durations are kept in seconds and sizes in bytes, but sent in minutes and units of 1024 *
    // 1024 bytes: a limit of 7200 seconds would appear as 120.
    out["limits"] = {
        // One add may open at most as many downloads as a visitor may have open.
        {"links_per_add", limit(MAX_ACTIVE_JOBS_PER_IP)},
        {"open_downloads", limit(MAX_ACTIVE_JOBS_PER_IP)},
        {"playlist_max", limit(MAX_PLAYLIST)},
        {"max_duration_minutes", limit(MAX_DURATION_S / 60)},
        {"max_filesize_mb", limit(MAX_FILESIZE / (1024 * 1024))},
        {"file_ttl_hours", limit(c.file_ttl_hours)},
    };
    out["platforms"] = server ? nlohmann::ordered_json(platform_names(c.services.allowed_hosts))
                              : nlohmann::ordered_json();
    out["imprint_url"] = text_or_null(c.imprint_url);
    out["privacy_url"] = text_or_null(c.privacy_url);
    out["download_program_url"] = text_or_null(c.download_program_url);
    return http::Response::json(out);
}

http::Response healthz(const StateSources& s) {
    nlohmann::ordered_json out;
    out["ok"] = true;
    out["jobs"] = s.dl.job_count();
    out["ytdlp"] = version_or_null(s.update.active());
    return http::Response::json(out);
}

http::Response open_folder(const http::Request& request, const Config& config, Opener& opener,
                           const std::vector<fs::path>& roots) {
    // A missing `path` becomes an empty text, which reveal takes as a request for the default
    // folder.
    return reveal(request.query("path").value_or(""), config, opener, roots);
}

http::Response reveal(const std::string& given, const Config& config, Opener& opener,
                      const std::vector<fs::path>& roots) {
    http::local_only(config.mode);
    fs::path target =
        given.empty() ? (roots.empty() ? config.output_dir : roots.back()) : fs::path(given);
    std::error_code ec;
    // Links and ".." are resolved before the comparison, so "out/../other" is judged as "other".
    // The weak form also accepts a path whose last parts do not exist.
    fs::path resolved = fs::weakly_canonical(fs::absolute(target, ec), ec);
    if (ec) throw UserError(ErrorKind::BadInput, "Ungültiger Pfad");
    bool inside = false;
    for (const fs::path& folder : roots) {
        // A root that cannot be resolved is passed over instead of ending the request; `ec` is set
        // anew for each one.
        fs::path root = fs::weakly_canonical(fs::absolute(folder, ec), ec);
        inside = inside || (!ec && is_within(resolved, root));
    }
    // The configured output folder counts even when `roots` is empty or does not list it.
    fs::path root = fs::weakly_canonical(fs::absolute(config.output_dir, ec), ec);
    inside = inside || (!ec && is_within(resolved, root));
    if (!inside) throw UserError(ErrorKind::BadInput, "Ungültiger Pfad");

#if defined(__APPLE__)
    // With -R the file is shown selected in the Finder; a plain `open` would start it in its
    // program.
    if (fs::is_regular_file(resolved, ec))
        opener.open({"open", "-R", resolved.string()});
    else
        opener.open({"open", resolved.string()});
#else
    // xdg-open on a file would start the program for it, so the folder around it is opened
    // instead.
    fs::path shown = fs::is_regular_file(resolved, ec) ? resolved.parent_path() : resolved;
    opener.open({"xdg-open", shown.string()});
#endif
    return http::Response::ok();
}

http::Response open_url(const http::Request& request, const Config& config, Opener& opener) {
    http::local_only(config.mode);
    nlohmann::json body = http::json_object_body(request);
    std::string url;
    // A missing or null `url` stays empty and is refused below as no web address; any other type
    // that is not a string is a validation error.
    if (auto it = body.find("url"); it != body.end() && !it->is_null()) {
        if (!it->is_string())
            throw http::ValidationError("body.url", "Input should be a valid string");
        url = it->get<std::string>();
    }
    // Only web pages go to the system opener: with the site's address checked at
    // start this holds already, and stays true should that check ever loosen.
    std::string lower = to_lower_ascii(url);
    bool web = starts_with(lower, "http://") || starts_with(lower, "https://");
    // The added slash ends the host name: without it, a longer host that merely begins with the
    // site's address would match. Only the scheme is compared without regard to case, and with no
    // public address set nothing is opened.
    if (!web || config.public_url.empty() || !starts_with(url, config.public_url + "/")) {
        throw UserError(ErrorKind::BadInput, "Adresse nicht erlaubt");
    }
#if defined(__APPLE__)
    opener.open({"open", url});
#else
    opener.open({"xdg-open", url});
#endif
    return http::Response::ok();
}

}  // namespace velunor::api
