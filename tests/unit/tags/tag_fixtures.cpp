/*
 * Makes small real audio files and pictures for the tag tests and reads files back without the tag
 * module under test. A family from the table supplies the encoder arguments and the file suffix;
 * the suffix later decides which TagLib class picture_labels opens. ffprobe reports tags and cover
 * streams, and ffmpeg decodes the audio to find damage. These probes and the Python helper start
 * their programs through one function with a sixty-second limit.
 */
#include "unit/tags/tag_fixtures.h"

#include <taglib/aifffile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "core/process.h"
#include "core/text.h"
#include "support/media.h"

namespace velunor::tags::testing {

namespace fs = std::filesystem;

const std::vector<Family>& families() {
    // Built on the first call and kept until the program ends, so the references handed out by
    // family() stay valid. The trailing flags go by position, mp4 before wma, which is why the wma
    // row has to spell out false first.
    static const std::vector<Family> all = {
        {"mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}},
        {"m4a", {"-c:a", "aac", "-b:a", "96k"}, true},
        {"flac", {"-c:a", "flac"}},
        {"ogg", {"-c:a", "libvorbis"}},
        {"opus", {"-c:a", "libopus", "-b:a", "64k"}},
        {"wav", {"-c:a", "pcm_s16le"}},
        {"aiff", {"-c:a", "pcm_s16be"}},
        {"wma", {"-c:a", "wmav2", "-b:a", "64k"}, false, true},
    };
    return all;
}

const Family& family(const std::string& name) {
    for (const Family& f : families()) {
        if (f.name == name) return f;
    }
    throw std::invalid_argument("no family " + name);
}

fs::path TagsTest::audio(const Family& family, const std::string& stem) {
    // A copy, because the shared table must not grow with each file. For mp3 the list becomes -c:a
    // libmp3lame -b:a 128k -map_metadata -1 -fflags +bitexact; the added options keep source
    // metadata and ffmpeg's own build-dependent marks out of the file.
    std::vector<std::string> args = family.codec;
    args.insert(args.end(), {"-map_metadata", "-1", "-fflags", "+bitexact"});
    return velunor::testing::make_tone(dir_ / (stem + "." + family.name), 1.0, args);
}

const std::string& TagsTest::jpeg() {
    // Encoded on first use and cached for this fixture object. The reference points into the
    // fixture and ends with it.
    if (jpeg_.empty()) {
        velunor::testing::ffmpeg({"-f", "lavfi", "-i", "color=red:s=32x32", "-frames:v", "1",
                                  (dir_ / "cover.jpg").string()});
        jpeg_ = file_bytes(dir_ / "cover.jpg");
    }
    return jpeg_;
}

const std::string& TagsTest::png() {
    if (png_.empty()) {
        velunor::testing::ffmpeg({"-f", "lavfi", "-i", "color=blue:s=32x32", "-frames:v", "1",
                                  (dir_ / "cover.png").string()});
        png_ = file_bytes(dir_ / "cover.png");
    }
    return png_;
}

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // An empty or unopenable file both give an empty string here, so a test that needs the
    // difference must check that the file exists.
    out << in.rdbuf();
    return out.str();
}

void write_bytes(const fs::path& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

namespace {

RunResult run(std::vector<std::string> argv) {
    SpawnOptions options;
    options.argv = std::move(argv);
    return run_process(options, std::chrono::seconds(60));
}

nlohmann::json probe(const fs::path& path, const std::string& entries) {
    RunResult r =
        run({"ffprobe", "-v", "error", "-show_entries", entries, "-of", "json", path.string()});
    // EXPECT, because ASSERT cannot be used in a function that returns a value. The code therefore
    // goes on after a failure, and empty output is replaced by {} so that parsing does not throw
    // on it.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return nlohmann::json::parse(r.out.empty() ? "{}" : r.out);
}

}  // namespace

std::map<std::string, std::string> probe_tags(const fs::path& path) {
    nlohmann::json info = probe(path, "format_tags:stream_tags");
    std::map<std::string, std::string> tags;
    auto take = [&](const nlohmann::json& object) {
        if (!object.contains("tags")) return;
        for (const auto& [key, value] : object["tags"].items()) {
            // emplace keeps the first value of a name. The container is taken before the streams,
            // so its title wins over a stream's TITLE once both are lower case.
            tags.emplace(to_lower_ascii(key), value.get<std::string>());
        }
    };
    if (info.contains("format")) take(info["format"]);
    for (const auto& stream : info.value("streams", nlohmann::json::array())) take(stream);
    return tags;
}

int probe_pictures(const fs::path& path) {
    nlohmann::json info = probe(path, "stream_disposition=attached_pic");
    int count = 0;
    for (const auto& stream : info.value("streams", nlohmann::json::array())) {
        if (stream.contains("disposition") && stream["disposition"].value("attached_pic", 0) == 1)
            ++count;
    }
    return count;
}

std::string decode_errors(const fs::path& path) {
    // Mapping only 0:a leaves cover streams out, and the null output decodes everything without
    // writing a file.
    RunResult r = run({"ffmpeg", "-v", "error", "-nostdin", "-i", path.string(), "-map", "0:a",
                       "-f", "null", "-"});
    // A failure without any message must not look like a clean decode, so the exit code becomes
    // the text.
    if (r.exit_code != 0 && r.err.empty()) return "ffmpeg exit " + std::to_string(r.exit_code);
    return r.err;
}

std::vector<std::string> picture_labels(const fs::path& path) {
    using namespace TagLib;
    std::vector<std::string> labels;
    auto id3 = [&](ID3v2::Tag* tag) {
        if (!tag) return;
        for (ID3v2::Frame* frame : tag->frameList("APIC")) {
            labels.push_back(static_cast<ID3v2::AttachedPictureFrame*>(frame)->mimeType().to8Bit());
        }
    };
    auto pictures = [&](const List<FLAC::Picture*>& list) {
        for (FLAC::Picture* p : list) labels.push_back(p->mimeType().to8Bit());
    };
    // The comparison includes the dot and is case-sensitive. Other suffixes, such as .wma, give an
    // empty list. Labels are copied as strings because the pictures belong to the file object,
    // which is gone at the end of its branch.
    std::string suffix = path.extension().string();
    if (suffix == ".mp3") {
        MPEG::File f(path.c_str());
        id3(f.ID3v2Tag());
    } else if (suffix == ".wav") {
        RIFF::WAV::File f(path.c_str());
        id3(f.ID3v2Tag());
    } else if (suffix == ".aiff") {
        RIFF::AIFF::File f(path.c_str());
        id3(f.tag());
    } else if (suffix == ".m4a") {
        MP4::File f(path.c_str());
        if (f.tag() && f.tag()->contains("covr")) {
            for (const MP4::CoverArt& art : f.tag()->item("covr").toCoverArtList()) {
                labels.push_back(art.format() == MP4::CoverArt::PNG    ? "image/png"
                                 : art.format() == MP4::CoverArt::JPEG ? "image/jpeg"
                                                                       : "other");
            }
        }
    } else if (suffix == ".flac") {
        FLAC::File f(path.c_str());
        pictures(f.pictureList());
    } else if (suffix == ".ogg") {
        Ogg::Vorbis::File f(path.c_str());
        if (f.tag()) pictures(f.tag()->pictureList());
    } else if (suffix == ".opus") {
        Ogg::Opus::File f(path.c_str());
        if (f.tag()) pictures(f.tag()->pictureList());
    }
    return labels;
}

void run_python(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = run(argv);
    // ASSERT leaves only this function; the calling test records the failure but continues with
    // its next statement.
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace velunor::tags::testing
