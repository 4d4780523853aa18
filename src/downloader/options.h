#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velunor::downloader {

// The option vocabularies, in the order the user interface shows them. Qualities
// are text everywhere: in requests, in the job record and in jobs.json.
inline const std::vector<std::string> AUDIO_FORMATS = {"mp3", "m4a", "flac", "wav", "opus"};
inline const std::vector<std::string> VIDEO_FORMATS = {"mp4", "mkv", "webm"};
inline const std::vector<std::string> AUDIO_QUALITIES = {"320", "256", "192", "128"};
inline const std::vector<std::string> VIDEO_QUALITIES = {"best", "2160", "1440", "1080",
                                                         "720",  "480",  "360"};

/// What a download keeps: the sound alone, or the picture with it. Text ("audio",
/// "video") only in requests, answers and jobs.json.
enum class MediaKind { Audio, Video };
std::string_view kind_name(MediaKind kind);
/// "video" is a video; anything else asks for sound, as it always has.
MediaKind parse_kind(std::string_view text);

/// A kind, format and quality that belong together and come from the vocabularies.
struct ValidOptions {
    MediaKind kind = MediaKind::Audio;
    std::string fmt;
    std::string quality;

    bool operator==(const ValidOptions&) const = default;
};

/// Any requested combination made valid: unknown values fall back to the defaults
/// of their kind, and lossless audio formats get "best" instead of a bit rate.
ValidOptions valid_options(std::string_view kind, std::string_view fmt, std::string_view quality);

}  // namespace velunor::downloader
