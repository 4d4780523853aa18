/*
 * Settles the kind first and then checks format and quality against the lists of that kind, so
 * unknown text in a request ends in a default instead of an error.
 */
#include "downloader/options.h"

#include <algorithm>

namespace velunor::downloader {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

std::string_view kind_name(MediaKind kind) {
    return kind == MediaKind::Video ? "video" : "audio";
}

MediaKind parse_kind(std::string_view text) {
    return text == "video" ? MediaKind::Video : MediaKind::Audio;
}

ValidOptions valid_options(std::string_view kind, std::string_view fmt, std::string_view quality) {
    ValidOptions out;
    out.kind = parse_kind(kind);
    if (out.kind == MediaKind::Audio) {
        out.fmt = contains(AUDIO_FORMATS, fmt) ? std::string(fmt) : "mp3";
        if (contains(AUDIO_QUALITIES, quality)) {
            out.quality = quality;
        } else {
            // Reached only when the quality is none of the listed bit rates: "mp3" with "best"
            // becomes "320", while "opus" with "best" stays "best".
            bool lossless_or_vbr = out.fmt == "flac" || out.fmt == "wav" || out.fmt == "opus";
            out.quality = lossless_or_vbr ? "best" : "320";
        }
    } else {
        out.fmt = contains(VIDEO_FORMATS, fmt) ? std::string(fmt) : "mp4";
        out.quality = contains(VIDEO_QUALITIES, quality) ? std::string(quality) : "1080";
    }
    return out;
}

}  // namespace velunor::downloader
