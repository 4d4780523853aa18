/*
 * Turns download settings, engine events and folder contents into job fields, engine options, file
 * choices and links. The functions hold no shared state; what they change is the job, option set
 * or list passed in, and on disk only the cleanup of the work folder deletes anything. Queue
 * changes take two steps: a client's new list is worked out first from its own ids, then written
 * into the common order at the places that client already holds. The cleanup and the search for
 * the result read the same work folder, so a half-written output left there could be picked as the
 * largest file.
 */
#include "downloader/rules.h"

#include <algorithm>
#include <cmath>

#include "core/ids.h"
#include "core/percent.h"
#include "core/regex.h"
#include "core/text.h"
#include "security/url_policy.h"

namespace velunor::downloader {

std::string strip_id(std::string_view name) {
    // Unicode word characters: the engine's names carry titles in any script.
    static const Regex id_part(R"(\s\[[\w-]+\](?=\.\w+$))");
    return id_part.replace_all(name, "");
}

fs::path unique_path(const fs::path& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link still counts as a taken name.
    if (!fs::exists(fs::symlink_status(path, ec))) return path;
    std::string stem = path.stem().string();
    // Just the last extension is split off: a taken "a.tar.gz" becomes "a.tar (2).gz".
    std::string ext = path.extension().string();
    for (int n = 2; n <= 999; ++n) {
        fs::path candidate = path.parent_path() / (stem + " (" + std::to_string(n) + ")" + ext);
        if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
    }
    return path.parent_path() / (stem + " " + new_id(6) + ext);
}

void apply_progress(Job& job, const Progress& p) {
    if (p.status == ProgressState::Downloading) {
        // An exact total wins over the estimate; 0 stands for an unknown size and also keeps the
        // division below from running.
        double total = p.total_bytes.value_or(p.total_bytes_estimate.value_or(0));
        double done = p.downloaded_bytes.value_or(0);
        job.downloaded = static_cast<long long>(done);
        job.total = static_cast<long long>(total);
        std::optional<double> progress;
        if (total != 0)
            progress = done / total * 100;
        else if (p.fragment_count && *p.fragment_count != 0) {
            progress = p.fragment_index.value_or(0) / *p.fragment_count * 100;
        }
        // With neither a size nor a fragment count, the job keeps its earlier progress. Otherwise
        // it is rounded to one decimal: 1 of 3 bytes gives 33.3, and 3 of 3 gives 99.9 because the
        // cap comes before the rounding.
        if (progress) job.progress = std::round(std::min(*progress, 99.9) * 10) / 10;
        job.speed = p.speed;
        job.eta = p.eta ? std::optional<long long>(static_cast<long long>(*p.eta)) : std::nullopt;
        bool picture = p.vcodec && *p.vcodec != "none";
        // A missing codec counts as no picture but as sound present. Events without codec data
        // therefore get the neutral label, and "Video" needs an explicit "none" for audio.
        bool sound = !(p.acodec && *p.acodec == "none");
        if (job.kind == MediaKind::Video && picture && !sound)
            job.phase = "Video";
        else if (job.kind == MediaKind::Video && p.vcodec && *p.vcodec == "none")
            job.phase = "Audio";
        else
            job.phase = "Lade";
    } else if (p.status == ProgressState::Finished) {
        job.phase = "Verarbeite";
    }
}

std::string postprocess_phase(std::string_view name) {
    if (name == "FFmpegExtractAudio" || name == "ExtractAudio") return "Konvertiere";
    if (name == "Merger" || name == "FFmpegMerger") return "Füge zusammen";
    if (name == "EmbedThumbnail") return "Cover";
    if (name == "FFmpegMetadata" || name == "Metadata") return "Metadaten";
    return "Verarbeite";
}

std::optional<fs::path> find_file(const nlohmann::json& info, const fs::path& work) {
    std::error_code ec;
    if (info.is_object()) {
        auto rd = info.find("requested_downloads");
        if (rd != info.end() && rd->is_array() && !rd->empty() && (*rd)[0].is_object()) {
            auto fp = (*rd)[0].find("filepath");
            // The type is checked before the read because get<std::string>() throws on any other
            // JSON type. A path that is no longer a regular file falls through to the folder scan.
            if (fp != (*rd)[0].end() && fp->is_string() &&
                fs::is_regular_file(fp->get<std::string>(), ec)) {
                return fs::path(fp->get<std::string>());
            }
        }
    }
    std::optional<fs::path> best;
    std::uintmax_t best_size = 0;
    // A missing or unreadable folder sets ec, which ends the loop without an exception.
    for (auto it = fs::directory_iterator(work, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        std::string name = it->path().filename().string();
        bool skip = false;
        for (const char* suffix : {".part", ".json", ".jpg", ".webp", ".png"}) {
            if (ends_with(name, suffix)) skip = true;
        }
        if (skip) continue;
        auto size = it->file_size(ec);
        // The test on best lets an empty file be chosen when it is the first candidate; on equal
        // sizes the earlier one stays.
        if (!best || size > best_size) {
            best = it->path();
            best_size = size;
        }
    }
    return best;
}

void add_kind_options(EngineOptions& o, const Job& job, Tagging tagging) {
    if (job.kind == MediaKind::Audio) {
        o.format = job.fmt == "m4a" ? "bestaudio[ext=m4a]/bestaudio/best" : "bestaudio/best";
        o.extract_audio_codec = job.fmt;
        // The chosen quality is passed on for mp3 and m4a alone; other audio formats get "0".
        o.extract_audio_quality = (job.fmt == "mp3" || job.fmt == "m4a") ? job.quality : "0";
        // With ByLookup these three options stay as the caller set them. The tagging choice has no
        // effect on videos, which return no earlier than the end of the function.
        if (tagging == Tagging::ByEngine) {
            o.write_thumbnail = job.fmt != "wav";
            o.add_metadata = true;
            o.embed_thumbnail = job.fmt != "wav";
        }
        return;
    }
    bool digits = !job.quality.empty() && std::all_of(job.quality.begin(), job.quality.end(),
                                                      [](char c) { return c >= '0' && c <= '9'; });
    // A purely numeric quality such as "1080" becomes "res:1080"; an empty one or a word gives
    // plain "res". Resolution comes first in the list, so the mp4 codec preferences added below
    // rank after it.
    o.format_sort = {digits ? "res:" + job.quality : "res"};
    if (job.fmt == "mp4") {
        o.format_sort.push_back("vcodec:h264");
        o.format_sort.push_back("acodec:aac");
    }
    o.format = "bv*+ba/b";
    o.merge_output_format = job.fmt;
    o.write_thumbnail = job.fmt != "webm";
    o.add_metadata = true;
    o.embed_thumbnail = job.fmt != "webm";
}

// With order a1, b1, a2 and own a2, a1, the result is a2, b1, a1. The own list should hold exactly
// the ids at the client's positions, as a shorter one leaves the later positions unchanged and
// could repeat an id.
void apply_own_order(std::vector<std::string>& order, const std::vector<std::string>& own,
                     const std::function<bool(const std::string&)>& is_own) {
    std::size_t next = 0;
    for (auto& id : order) {
        if (is_own(id) && next < own.size()) id = own[next++];
    }
}

std::vector<std::string> reordered(const std::vector<std::string>& own,
                                   const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    for (const auto& id : ids) {
        // Foreign ids and repeats are dropped: own a, b, c with ids c, x, c gives c, and the loop
        // below adds a and b.
        if (std::find(own.begin(), own.end(), id) != own.end() &&
            std::find(out.begin(), out.end(), id) == out.end()) {
            out.push_back(id);
        }
    }
    for (const auto& id : own) {
        if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    }
    return out;
}

std::vector<std::string> moved(std::vector<std::string> own, const std::string& id,
                               std::string_view target) {
    auto it = std::find(own.begin(), own.end(), id);
    if (it == own.end()) return own;
    // The index is taken before erase, which invalidates the iterator.
    long index = it - own.begin();
    own.erase(it);
    // Measured after the removal, so it is the last valid insert position. Moving b down in a, b,
    // c leaves a, c with index 1, and inserting at 2 gives a, c, b. An unknown target puts the id
    // back where it was.
    long size = static_cast<long>(own.size());
    long to = index;
    if (target == "top")
        to = 0;
    else if (target == "bottom")
        to = size;
    else if (target == "up")
        to = std::max(0L, index - 1);
    else if (target == "down")
        to = std::min(size, index + 1);
    own.insert(own.begin() + to, id);
    return own;
}

void remove_unfinished_outputs(const fs::path& work, const std::vector<std::string>& finished) {
    std::error_code ec;
    // Paths are collected first and deleted after the scan, because whether a running directory
    // iterator notices removals is unspecified.
    std::vector<fs::path> doomed;
    for (auto it = fs::directory_iterator(work, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        std::string name = it->path().filename().string();
        if (ends_with(name, ".part") || ends_with(name, ".ytdl") ||
            name.find(".part-Frag") != std::string::npos) {
            continue;
        }
        bool kept = false;
        for (const auto& f : finished) {
            // Just the file names are compared, so the folder part of a reported path does not
            // matter.
            if (fs::path(f).filename() == it->path().filename()) kept = true;
        }
        if (!kept) doomed.push_back(it->path());
    }
    for (const auto& p : doomed) fs::remove(p, ec);
}

std::string watch_url(const std::string& video_host, const std::string& id) {
    std::string host = video_host;
    // The setting may be a bare host or a base address.
    if (host.find("://") == std::string::npos) host = "https://" + host;
    while (!host.empty() && host.back() == '/') host.pop_back();
    // Encoding keeps characters such as & or # in the id from starting a new parameter or a
    // fragment.
    return host + "/watch?v=" + percent_encode(id);
}

std::optional<std::string> video_without_playlist(std::string_view link,
                                                  const std::string& video_host) {
    std::string base =
        video_host.find("://") == std::string::npos ? "https://" + video_host : video_host;
    auto platform = split_url(base);
    auto parts = split_url(link);
    if (!platform || !parts || platform->host.empty()) return std::nullopt;
    if (parts->scheme != "http" && parts->scheme != "https") return std::nullopt;
    std::string domain = platform->host;
    if (starts_with(domain, "www.")) domain.erase(0, 4);
    // The leading dot makes the suffix match whole labels: for example.com, m.example.com passes
    // and notexample.com does not.
    if (parts->host != domain && !ends_with(parts->host, "." + domain)) return std::nullopt;

    // scheme://authority/path?query#fragment, with the path exactly "/watch".
    std::size_t authority = link.find("//");
    if (authority == std::string_view::npos) return std::nullopt;
    std::size_t path = link.find_first_of("/?#", authority + 2);
    if (path == std::string_view::npos) return std::nullopt;
    std::size_t query = link.find_first_of("?#", path);
    // Without a query, the length wraps to a huge value that substr clips to the end of the link;
    // the next check then rejects it.
    if (link.substr(path, query - path) != "/watch") return std::nullopt;
    if (query == std::string_view::npos || link[query] != '?') return std::nullopt;
    std::size_t fragment = link.find('#', query);
    std::string_view params =
        link.substr(query + 1, fragment == std::string_view::npos ? std::string_view::npos
                                                                  : fragment - query - 1);
    bool video = false, playlist = false;
    std::string kept;
    std::size_t start = 0;
    // The bound includes the end so that a last, possibly empty, pair is still visited; start then
    // moves past the size and ends the loop.
    while (start <= params.size()) {
        std::size_t end = params.find('&', start);
        if (end == std::string_view::npos) end = params.size();
        std::string_view pair = params.substr(start, end - start);
        std::size_t eq = pair.find('=');
        std::string_view key = pair.substr(0, eq);
        // A bare "list" or "list=" does not count as naming a playlist, though it is still left
        // out of the kept parameters.
        bool has_value = eq != std::string_view::npos && eq + 1 < pair.size();
        if (key == "v" && has_value) video = true;
        if (key == "list" && has_value) playlist = true;
        // Pairs are copied as written and in order: "v=abc&list=P1&index=4&t=30" becomes
        // "v=abc&t=30". Empty pairs from a doubled & vanish.
        if (!pair.empty() && key != "list" && key != "index") {
            if (!kept.empty()) kept += '&';
            kept += pair;
        }
        start = end + 1;
    }
    if (!video || !playlist) return std::nullopt;
    std::string out(link.substr(0, query));
    out += '?';
    out += kept;
    // The fragment is taken from its # onward, so it returns unchanged after the shortened query.
    if (fragment != std::string_view::npos) out += link.substr(fragment);
    return out;
}

}  // namespace velunor::downloader
