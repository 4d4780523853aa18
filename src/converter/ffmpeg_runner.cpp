/*
 * Turns a conversion target, a quality name and an input category into an ffmpeg command line,
 * runs it and translates what the program prints into progress and error text. `run_ffmpeg` drives
 * the rest: it checks the input, has `ffmpeg_args` and `ffmpeg_command` build the arguments, and
 * starts the child. While the child works, its error output supplies the playing time and the last
 * lines for a failure message, and its standard output supplies the position that becomes a
 * percentage. No percentage can be worked out until the playing time has been read. Failures leave
 * as ConversionError, whereas a cancelled run returns normally.
 */
#include "converter/ffmpeg_runner.h"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/picture_size.h"
#include "core/process.h"
#include "core/text.h"

namespace velunor::converter {

namespace fs = std::filesystem;

namespace {

bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

ConversionError unsupported(std::string_view target, std::string_view category) {
    return ConversionError(fmt::format("Ziel {} wird für {} nicht unterstützt", target, category));
}

// An unlisted target gives an empty list, which `ffmpeg_args` does not treat as unsupported here:
// ffmpeg then picks the codec from the output's extension.
std::vector<std::string> audio_codec(std::string_view target, const QualitySettings& q,
                                     const EncoderSet& encoders) {
    auto rate = [](std::string_view codec, std::string_view bit_rate) {
        return std::vector<std::string>{"-c:a", std::string(codec), "-b:a", std::string(bit_rate)};
    };
    if (target == "mp3") return rate("libmp3lame", q.mp3);
    if (target == "m4a" || target == "aac") return rate("aac", q.aac);
    // WAV stores its samples little-endian and AIFF big-endian, hence the two PCM variants.
    if (target == "wav") return {"-c:a", "pcm_s16le"};
    if (target == "aiff") return {"-c:a", "pcm_s16be"};
    if (target == "flac") return {"-c:a", "flac"};
    if (target == "ogg") {
        // Without Vorbis the Ogg file carries Opus, which every Ogg player reads too.
        if (encoders.contains("libvorbis")) return {"-c:a", "libvorbis", "-q:a", "7"};
        return rate("libopus", "192k");
    }
    if (target == "opus") return rate("libopus", q.opus);
    if (target == "wma") return rate("wmav2", "192k");
    return {};
}

// The H.264 and AAC list is the shared base of mp4, m4v, mov and mkv; the other containers bring
// their own codecs. An empty result tells `ffmpeg_args` that the target has no rule.
std::vector<std::string> video_codec(std::string_view target, const QualitySettings& q) {
    const std::vector<std::string> h264 = {
        "-c:v",     "libx264", "-preset", "medium", "-crf", std::to_string(q.crf),
        "-pix_fmt", "yuv420p", "-c:a",    "aac",    "-b:a", "192k"};
    auto with = [&h264](std::initializer_list<std::string> extra) {
        std::vector<std::string> out = h264;
        out.insert(out.end(), extra);
        return out;
    };
    // `+faststart` moves the index to the front of the file, so playback can begin before all of
    // it has loaded.
    if (target == "mp4") return with({"-movflags", "+faststart"});
    if (target == "m4v") return with({"-movflags", "+faststart", "-f", "mp4"});
    if (target == "mov" || target == "mkv") return h264;
    if (target == "avi") {
        return {"-c:v",  "mpeg4", "-q:v", std::to_string(q.mpeg4_quantiser),
                "-vtag", "xvid",  "-c:a", "libmp3lame",
                "-b:a",  "192k"};
    }
    if (target == "wmv")
        return {"-c:v", "wmv2", "-b:v", std::string(q.wmv), "-c:a", "wmav2", "-b:a", "192k"};
    if (target == "webm") {
        // VP9's CRF scale differs from that of H.264, so the value is shifted: 18 becomes 30 for
        // "high", 28 becomes 40 for "small". `-b:v 0` is needed for pure constant quality; any
        // other bit rate would act as a cap.
        return {"-c:v", "libvpx-vp9", "-crf",    std::to_string(q.crf + 12),
                "-b:v", "0",          "-row-mt", "1",
                "-c:a", "libopus",    "-b:a",    "128k"};
    }
    return {};
}

std::vector<std::string> image_args(std::string_view target) {
    if (target == "jpg") return {"-frames:v", "1", "-q:v", "2", "-pix_fmt", "yuvj444p"};
    // Fits the picture into the 256 pixel square and keeps its proportions: 4000 × 2000 becomes
    // 256 × 128. Smaller pictures are scaled up as well.
    if (target == "ico")
        return {"-frames:v", "1", "-vf", "scale=256:256:force_original_aspect_ratio=decrease"};
    if (target == "webp") return {"-frames:v", "1", "-quality", "90"};
    if (target == "png" || target == "bmp" || target == "tiff") return {"-frames:v", "1"};
    return {};
}

}  // namespace

// The values are positional and must follow the field order of QualitySettings. For the CRF and
// the MPEG-4 quantiser a lower number means better quality, so they rise as the bit rates fall.
QualitySettings quality_settings(std::string_view quality) {
    if (quality == "medium") return {"192k", "192k", "128k", 23, 4, "4M", 480};
    if (quality == "small") return {"128k", "128k", "96k", 28, 7, "2M", 320};
    return {"320k", "256k", "192k", 18, 2, "8M", 640};
}

std::vector<std::string> ffmpeg_args(std::string_view target, std::string_view quality,
                                     std::string_view category, const EncoderSet& encoders) {
    const QualitySettings q = quality_settings(quality);
    const bool media = category == "audio" || category == "video";

    // Tested before the video branch, so that a video with an audio target yields its sound track.
    // `0:a:0` takes the first audio stream and makes ffmpeg fail if there is none; `-vn` drops
    // cover art and video.
    if (contains(AUDIO_OUT, target) && media) {
        std::vector<std::string> args = {"-map", "0:a:0", "-vn"};
        std::vector<std::string> codec = audio_codec(target, q, encoders);
        args.insert(args.end(), codec.begin(), codec.end());
        args.insert(args.end(), {"-map_metadata", "0"});
        return args;
    }
    if (target == "gif") {
        // Empty here means that ffmpeg's defaults suffice. The return has to come before the image
        // branch below, where an empty list counts as unsupported.
        if (category == "image") return {};
        if (category == "video") {
            // One filter graph does both palette passes: one copy of the frames yields the
            // palette, the other is drawn with it. The height follows the width, so 1920 × 1080
            // becomes 640 × 360 at "high". `-loop 0` repeats without end.
            return {"-vf",
                    fmt::format("fps=12,scale={}:-1:flags=lanczos,split[a][b];[a]palettegen[p];"
                                "[b][p]paletteuse",
                                q.gif_width),
                    "-loop", "0"};
        }
        throw unsupported(target, category);
    }
    if (category == "video") {
        std::vector<std::string> args = video_codec(target, q);
        if (args.empty()) throw unsupported(target, category);
        args.insert(args.end(), {"-map_metadata", "0"});
        return args;
    }
    if (category == "image") {
        std::vector<std::string> args = image_args(target);
        if (args.empty()) throw unsupported(target, category);
        return args;
    }
    throw unsupported(target, category);
}

// Order matters to ffmpeg: options after `-i` and its file apply to the output. `-nostdin` keeps
// it from waiting for keys, and `-nostats` keeps the running status line out of the error output
// that ErrorTail collects.
std::vector<std::string> ffmpeg_command(const fs::path& ffmpeg, const fs::path& source,
                                        const std::vector<std::string>& args, const fs::path& out) {
    std::vector<std::string> command = {ffmpeg.string(), "-hide_banner", "-nostdin", "-y", "-i",
                                        source.string()};
    command.insert(command.end(), args.begin(), args.end());
    command.insert(command.end(), {"-progress", "pipe:1", "-nostats", out.string()});
    return command;
}

// "Duration: 00:03:25.47, start: ..." is cut at the comma and gives 0 × 3600 + 3 × 60 + 25.47 =
// 205.47. "N/A" has no colon and fails in the first round.
std::optional<double> duration_from_header(std::string_view line) {
    std::string text = trim(line);
    constexpr std::string_view key = "Duration: ";
    if (!starts_with(text, key)) return std::nullopt;
    std::string_view rest = std::string_view(text).substr(key.size());
    rest = rest.substr(0, rest.find(','));
    // Hours, minutes and seconds, the seconds with their fraction.
    double parts[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        std::size_t cut = i < 2 ? rest.find(':') : rest.size();
        if (cut == std::string_view::npos || cut == 0) return std::nullopt;
        std::string_view field = rest.substr(0, cut);
        // Rejects signs, exponents and words such as "inf", which `from_chars` would accept. A
        // second dot passes here but stops the parser early, which the end check below catches.
        if (!std::all_of(field.begin(), field.end(),
                         [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
            return std::nullopt;
        }
        auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), parts[i]);
        if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
        rest.remove_prefix(i < 2 ? cut + 1 : cut);
    }
    double seconds = parts[0] * 3600 + parts[1] * 60 + parts[2];
    if (!std::isfinite(seconds) || seconds <= 0) return std::nullopt;
    return seconds;
}

// With a duration of 205.47, "out_time_us=51367500" gives 51.3675 / 205.47 = 25.0. The negated
// comparison also turns away NaN, and the digit check turns away "N/A" and negative times.
std::optional<double> progress_from_line(std::string_view line, double duration) {
    constexpr std::string_view key = "out_time_us=";
    if (!(duration > 0) || !starts_with(line, key)) return std::nullopt;
    std::string_view digits = line.substr(key.size());
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    double micros = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), micros);
    // The cap holds even when the output runs longer than the header announced.
    double percent = std::min(99.0, micros / 1e6 / duration * 100);
    return std::round(percent * 10) / 10;
}

void ErrorTail::add(std::string_view line) {
    std::string text = trim(line);
    if (text.empty()) return;
    lines_.push_back(std::move(text));
    if (lines_.size() > 3) lines_.pop_front();
}

std::string ErrorTail::failure() const {
    std::string text = "ffmpeg-Fehler: ";
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (i > 0) text += " | ";
        text += lines_[i];
    }
    return text;
}

// Whole minutes only: 1800 gives 30, and 90 gives 1.
std::string time_limit_text(long long limit_s) {
    return fmt::format(
        "Abgebrochen: länger als {} Minuten – große Dateien bitte mit dem Programm umwandeln",
        limit_s / 60);
}

void require_picture_fits(const fs::path& source) {
    // ffmpeg allocates what the header asks for: a small upload could take gigabytes.
    switch (check_picture_file(source)) {
        case PictureCheck::Fits:
            return;
        case PictureCheck::TooLarge:
            throw ConversionError("Bild zu groß (höchstens 8000 × 8000 Pixel und 40 Megapixel)");
        case PictureCheck::Unreadable:
            throw ConversionError("Bild nicht lesbar – die Datei ist beschädigt oder kein Bild");
    }
}

void run_ffmpeg(TaskRun& run, std::string_view category, const fs::path& out,
                const FfmpegSetup& setup) {
    if (!setup.ffmpeg) throw ConversionError("ffmpeg nicht gefunden");
    if (category == "image") require_picture_fits(run.source());
    // Stands in when the setup has no encoder set; an "ogg" target then gets Opus.
    static const EncoderSet no_encoders;
    std::vector<std::string> args = ffmpeg_args(run.target(), run.quality(), category,
                                                setup.encoders ? *setup.encoders : no_encoders);
    // ffmpeg names its input's playing time in the head of its error output, before
    // the first progress report: no second program has to read the file for it.
    std::optional<double> duration;
    SpawnOptions options;
    options.argv = ffmpeg_command(*setup.ffmpeg, run.source(), args, out);
    options.children = setup.children;
    Process process = Process::spawn(options);
    ProcessRegistration registration(run, process);
    // The child is already running at this point, so it has to be killed and reaped here before
    // the normal return.
    if (!registration.attached()) {
        process.kill_group(SIGKILL);
        process.wait();
        return;
    }

    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (setup.time_limit) deadline = std::chrono::steady_clock::now() + *setup.time_limit;

    // Both streams are read as they come: progress from standard output, and the error
    // output drained at the same time so that a full pipe never stalls ffmpeg.
    ErrorTail errors;
    // Both callbacks share `duration`: the error output sets it once, from the first line that
    // parses, and the progress callback reads it. Until then 0.0 makes `progress_from_line` return
    // nothing. Images never set it and so report no progress.
    bool ended = process.read_lines(
        [&](std::string_view line) {
            if (!starts_with(line, "out_time_us=")) return;
            if (auto percent = progress_from_line(line, duration.value_or(0.0)))
                run.set_progress(*percent);
        },
        [&](std::string_view line) {
            if (!duration && category != "image") duration = duration_from_header(line);
            errors.add(line);
        },
        deadline);

    // Ends the registration before the child is reaped below, since its process id can be reused
    // after that.
    registration.release();
    // The limit counts only when it stopped a program that was still running.
    bool limit_hit = false;
    // The zero wait only asks whether the program has already exited. One that finished right at
    // the deadline is judged by its exit code instead.
    if (!ended && !process.wait_for(std::chrono::milliseconds(0))) {
        process.kill_group(SIGKILL);
        limit_hit = true;
    }
    int code = process.wait();

    // Comes before the exit code check, because the kill also yields a failing code and would
    // otherwise be reported as an ffmpeg error.
    if (limit_hit) throw ConversionError(time_limit_text(setup.time_limit->count()));
    // A cancelled run is expected to end with a failing code, so it raises nothing.
    if (code != 0 && !run.cancelled()) throw ConversionError(errors.failure());
}

}  // namespace velunor::converter
