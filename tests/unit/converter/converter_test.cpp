// The conversion manager with the real ffmpeg: refusals and caps, results checked
// with ffprobe, names, cancelling and removing, failures and expiry.
#include "converter/converter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "converter/ffmpeg_runner.h"
#include "converter_fixture.h"
#include "core/files.h"
#include "core/user_error.h"
#include "support/fake_clock.h"
#include "support/media.h"
#include "tags/tags.h"

namespace velunor::converter::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using velunor::testing::make_tone;
using velunor::testing::write_text;

// The client behind most tasks here. Tests of ownership use a different id to stand for a
// stranger.
const std::string CLIENT = "client-0001";

// Returns the refusal's text, or a marker when the task was accepted, so callers compare a single
// string. A UserError of any other kind fails the check but still returns its text.
std::string refusal(Converter& conv, const std::string& name, const fs::path& src,
                    const std::string& target, const std::string& ip = "") {
    try {
        conv.add(CLIENT, name, src, target, "high", ip);
    } catch (const UserError& e) {
        EXPECT_TRUE(e.kind() == ErrorKind::NotSupported || e.kind() == ErrorKind::LimitReached)
            << e.what();
        return e.what();
    }
    return "<accepted>";
}

std::set<std::string> files_in(const fs::path& folder) {
    std::set<std::string> names;
    // With the error code a missing folder gives an empty set instead of an exception, so an
    // expectation of emptiness also holds when the folder was not created.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        names.insert(e.path().filename().string());
    return names;
}

class ConverterTest : public ConverterFixture {};

TEST_F(ConverterTest, RefusesTargetsTheCatalogueDoesNotOfferAndKeepsNothing) {
    // No pool threads and no LibreOffice: the verdict has to come from add itself.
    Converter conv(settings(0), catalogue(false));
    // One upload serves every row, since a refusal leaves it in place. It is a tone whatever name
    // is sent, so the expected messages depend on the name and the target.
    fs::path src = upload(make_tone(dir_ / "t.wav", 0.2));
    struct Case {
        std::string name, target, message;
    } cases[] = {
        {"notes.xyz", "mp3", ".xyz → mp3 wird nicht unterstützt"},
        {"notes.XYZ", "mp3", ".XYZ → mp3 wird nicht unterstützt"},
        {"README", "pdf", "Datei → pdf wird nicht unterstützt"},
        {"a.b/name.", "pdf", "Datei → pdf wird nicht unterstützt"},
        {"Song.MP3", "docx", ".MP3 → docx wird nicht unterstützt"},
        {"Song.mp3", "MP3", ".mp3 → MP3 wird nicht unterstützt"},      // targets arrive lower-cased
        {"report.docx", "pdf", ".docx → pdf wird nicht unterstützt"},  // no LibreOffice
        {"scan.png", "pdf", ".png → pdf wird nicht unterstützt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal(conv, c.name, src, c.target), c.message) << c.name;
    // No refused row may leave an entry in the task list.
    EXPECT_TRUE(conv.tasks().empty());
    EXPECT_TRUE(fs::exists(src));  // the caller keeps its upload
}

TEST_F(ConverterTest, ServerModeCapsOpenConversionsPerClientKey) {
    // Declared before conv so that it outlives it, because the callback holds a reference. Atomic,
    // as the callback may be called from another thread.
    std::atomic<bool> disk{true};
    ConverterSettings s = settings(0);  // no pool: tasks stay queued
    s.mode = Mode::Server;
    s.disk_ok = [&disk] { return disk.load(); };
    Converter conv(std::move(s), catalogue());
    fs::path tone = make_tone(dir_ / "t.wav", 0.2);
    const std::string cap =
        "Auf der Website laufen höchstens 5 Konvertierungen gleichzeitig – bitte warten, bis eine "
        "fertig ist.";

    // Kept so that one of these tasks can be cancelled later with the client id it was created
    // under.
    std::vector<Task> open;
    for (int i = 0; i < 5; ++i) {
        // Different client ids, one client key.
        open.push_back(conv.add("client-000" + std::to_string(i), "t.wav", upload(tone), "mp3",
                                "high", "10.0.0.1"));
    }
    // CLIENT has no task yet and is still refused, because the count goes by the address. The next
    // call has the same client with another address and is accepted.
    EXPECT_EQ(refusal(conv, "t.wav", upload(tone), "mp3", "10.0.0.1"), cap);
    EXPECT_EQ(conv.add(CLIENT, "t.wav", upload(tone), "mp3", "high", "10.0.0.2").status,
              TaskStatus::Queued);

    // With the disk check failing, an address at its cap still gets the cap message, and one
    // without tasks gets the server message.
    disk = false;
    EXPECT_EQ(refusal(conv, "t.wav", upload(tone), "mp3", "10.0.0.1"),
              cap);  // the cap is tested first
    EXPECT_EQ(refusal(conv, "t.wav", upload(tone), "mp3", "10.0.0.3"),
              "Der Server ist gerade ausgelastet – bitte später erneut versuchen.");
    disk = true;

    conv.cancel(open[0].client, open[0].id);  // a task that has ended frees its slot
    EXPECT_EQ(conv.add(CLIENT, "t.wav", upload(tone), "mp3", "high", "10.0.0.1").status,
              TaskStatus::Queued);
    // One was freed and one added, so this address is back at five.
    EXPECT_EQ(refusal(conv, "t.wav", upload(tone), "mp3", "10.0.0.1"), cap);
    // Five at first, one from the second address and one after the cancel. The cancelled task
    // stays listed and is counted, while the refused ones are not.
    EXPECT_EQ(conv.tasks().size(), 7u);
    // Queued tasks alone make the manager busy.
    EXPECT_TRUE(conv.busy());
}

TEST_F(ConverterTest, LocalModeHasNoCaps) {
    ConverterSettings s = settings(0);
    // A failing disk check must not matter in local mode.
    s.disk_ok = [] { return false; };
    Converter conv(std::move(s), catalogue());
    fs::path tone = make_tone(dir_ / "t.wav", 0.2);
    // Seven from one address, two more than server mode would allow.
    for (int i = 0; i < 7; ++i) conv.add(CLIENT, "t.wav", upload(tone), "mp3", "high", "10.0.0.1");
    EXPECT_EQ(conv.list(CLIENT).size(), 7u);
}

TEST_F(ConverterTest, AudioTargetsAtEachQuality) {
    Converter conv(settings(), catalogue());
    fs::path tone = make_tone(dir_ / "tone.wav", 2.0, {"-ac", "2"});
    struct Case {
        std::string target, quality, codec;
        long bit_rate;  // 0: not checked
    };
    // Lossless targets and ogg have a rate of 0 because no fixed rate is expected of them. The
    // codec for ogg depends on whether this machine's ffmpeg has libvorbis.
    std::vector<Case> cases = {
        {"mp3", "high", "mp3", 320000},
        {"mp3", "medium", "mp3", 192000},
        {"mp3", "small", "mp3", 128000},
        {"m4a", "high", "aac", 256000},
        {"m4a", "medium", "aac", 192000},
        {"aac", "small", "aac", 128000},
        {"opus", "high", "opus", 192000},
        {"opus", "medium", "opus", 128000},
        {"opus", "small", "opus", 96000},
        {"wav", "small", "pcm_s16le", 0},
        {"aiff", "small", "pcm_s16be", 0},
        {"flac", "medium", "flac", 0},
        {"wma", "high", "wmav2", 192000},
        {"ogg", "small", catalogue().encoders().contains("libvorbis") ? "vorbis" : "opus", 0},
    };
    // Everything is queued first and awaited afterwards, so the two pool threads overlap and the
    // results must not mix.
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        // The quality is part of the name, which keeps the three mp3 and the three opus results
        // apart; otherwise they would be numbered and the exact names below would not match.
        ids.push_back(
            conv.add(CLIENT, "tone " + c.quality + ".wav", upload(tone), c.target, c.quality).id);
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.target + " " + c.quality);
        Task t = wait_until_ended(conv, CLIENT, ids[i]);
        ASSERT_EQ(t.status, TaskStatus::Done) << t.error;
        EXPECT_EQ(t.progress, 100);
        EXPECT_EQ(t.filename, "tone " + c.quality + "." + c.target);
        // In local mode results go to the shared output folder, not to one per client.
        EXPECT_EQ(t.filepath, converted() / t.filename);
        nlohmann::json p = probe(t.filepath);
        nlohmann::json audio = stream_of(p, "audio");
        ASSERT_TRUE(audio.is_object()) << p.dump();
        EXPECT_EQ(audio["codec_name"], c.codec);
        // An audio target must carry no picture stream.
        EXPECT_TRUE(stream_of(p, "video").is_null());
        // ffprobe writes the duration as a string, so it is converted before the comparison.
        EXPECT_NEAR(std::stod(p["format"]["duration"].get<std::string>()), 2.0, 0.1);
        if (c.bit_rate != 0) {
            // Opus in Ogg has no stream rate; the container's holds it with some overhead.
            std::string rate = audio.value("bit_rate", p["format"].value("bit_rate", "0"));
            if (c.codec == "opus") rate = p["format"].value("bit_rate", "0");
            // Without a rate in the container there is nothing to compare for opus.
            if (c.codec == "opus" && rate == "0") continue;
            // Encoders do not hit the rate exactly. For 128000 the 15 percent allow 108800 to
            // 147200.
            EXPECT_NEAR(std::stol(rate), c.bit_rate, c.bit_rate * 0.15) << p.dump();
        }
    }
    // Holds just after the loop, once every task has been awaited.
    EXPECT_TRUE(files_in(dir_ / "work" / "conv").empty());  // every upload folder is gone
    EXPECT_FALSE(conv.busy());
}

TEST_F(ConverterTest, VideoGifAndImageTargets) {
    Converter conv(settings(), catalogue());
    fs::path clip = make_clip(dir_ / "clip.mp4", 1.0, 320, 240);
    fs::path picture = make_picture(dir_ / "pic.png", 320, 240);
    struct Case {
        fs::path source;
        std::string target, quality, video_codec, audio_codec;
        int width = 0;      // 0: not checked
        std::string extra;  // a byte string the encoder leaves in the file
    };
    // The gif widths follow the quality and not the source: the 320 pixel clip is enlarged to 640
    // and 480. The icon shrinks the 320 × 240 picture to fit 256 × 256, so its width is 256. The
    // crf strings show that the chosen quality really reached the x264 encoder.
    std::vector<Case> cases = {
        {clip, "mp4", "high", "h264", "aac", 320, "crf=18.0"},
        {clip, "mkv", "medium", "h264", "aac", 320, "crf=23.0"},
        {clip, "mov", "small", "h264", "aac", 320, "crf=28.0"},
        {clip, "m4v", "small", "h264", "aac", 320, "crf=28.0"},
        {clip, "avi", "medium", "mpeg4", "mp3", 320, ""},
        {clip, "wmv", "medium", "wmv2", "wmav2", 320, ""},
        {clip, "webm", "small", "vp9", "opus", 320, ""},
        {clip, "gif", "high", "gif", "", 640, ""},
        {clip, "gif", "medium", "gif", "", 480, ""},
        {clip, "gif", "small", "gif", "", 320, ""},
        {clip, "mp3", "small", "", "mp3", 0, ""},
        {picture, "jpg", "high", "mjpeg", "", 320, ""},
        {picture, "png", "high", "png", "", 320, ""},
        {picture, "bmp", "high", "bmp", "", 320, ""},
        {picture, "tiff", "high", "tiff", "", 320, ""},
        {picture, "gif", "small", "gif", "", 320, ""},
        {picture, "ico", "high", "bmp", "", 256, ""},
    };
    // Added only where the local ffmpeg has the encoder, so the test also passes on a machine
    // without it.
    if (catalogue().encoders().contains("libwebp"))
        cases.push_back({picture, "webp", "small", "webp", "", 320, ""});
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        std::string name =
            c.source.stem().string() + "-" + c.quality + c.source.extension().string();
        // The upload is stored under the same name that is sent.
        ids.push_back(conv.add(CLIENT, name, upload(c.source, name), c.target, c.quality).id);
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.source.filename().string() + " -> " + c.target + " " + c.quality);
        Task t = wait_until_ended(conv, CLIENT, ids[i]);
        ASSERT_EQ(t.status, TaskStatus::Done) << t.error;
        nlohmann::json p = probe(t.filepath);
        nlohmann::json video = stream_of(p, "video"), audio = stream_of(p, "audio");
        // An empty codec means the stream must be missing, as video is in an mp3 taken from a clip
        // and audio is in a gif.
        if (c.video_codec.empty()) {
            EXPECT_TRUE(video.is_null()) << p.dump();
        } else {
            ASSERT_TRUE(video.is_object()) << p.dump();
            EXPECT_EQ(video["codec_name"], c.video_codec);
            if (c.width) {
                EXPECT_EQ(video["width"], c.width);
            }
        }
        if (c.audio_codec.empty()) {
            EXPECT_TRUE(audio.is_null()) << p.dump();
        } else {
            ASSERT_TRUE(audio.is_object()) << p.dump();
            EXPECT_EQ(audio["codec_name"], c.audio_codec);
        }
        // The codec name alone would not show the tag that the avi arguments ask for.
        if (c.target == "avi") {
            EXPECT_EQ(video["codec_tag_string"], "xvid");
        }
        // Shows that the colour is kept at full resolution.
        if (c.target == "jpg") {
            EXPECT_EQ(video["pix_fmt"], "yuvj444p");
        }
        // Pictures have no length to compare. The tolerance is wide because frame rates and audio
        // frames shift the end of so short a clip.
        if (c.source == clip) {
            EXPECT_NEAR(std::stod(p["format"].value("duration", "0")), 1.0, 0.2);
        }
        if (!c.extra.empty()) {
            // Searches the raw bytes, because ffprobe's fields do not include the quality setting.
            auto bytes = read_file(t.filepath);
            ASSERT_TRUE(bytes);
            EXPECT_NE(bytes->find(c.extra), std::string::npos) << c.extra;
        }
    }
}

TEST_F(ConverterTest, TagsAndCoverCarryOverToConvertedAudio) {
    Converter conv(settings(), catalogue());
    fs::path song = make_tone(dir_ / "song.mp3", 1.0);
    fs::path cover = make_picture(dir_ / "cover.jpg", 64, 64);
    // The cover's exact bytes, used both for writing and for the comparison at the end.
    std::string picture = *read_file(cover);
    tags::write(song, {{"title", "Straßenlied"}, {"artist", "Die Ärzte"}, {"track", "3/12"}},
                picture);
    fs::path clip = make_clip(dir_ / "clip.mp4", 0.5, 64, 64);

    // An mp3 goes into two formats that store tags differently, and a clip that was given no tags
    // goes along as the case with nothing to copy.
    std::vector<std::string> ids = {conv.add(CLIENT, "song.mp3", upload(song), "m4a", "high").id,
                                    conv.add(CLIENT, "song.mp3", upload(song), "flac", "high").id,
                                    conv.add(CLIENT, "clip.mp4", upload(clip), "wav", "high").id};
    for (const auto& id : ids) {
        Task t = wait_until_ended(conv, CLIENT, id);
        ASSERT_EQ(t.status, TaskStatus::Done) << t.error;
        if (t.src_name == "clip.mp4") continue;  // nothing to carry; the run still succeeds
        SCOPED_TRACE(t.filename);
        tags::ReadResult r = tags::read(t.filepath);
        EXPECT_EQ(r.tags["title"], "Straßenlied");
        EXPECT_EQ(r.tags["artist"], "Die Ärzte");
        EXPECT_EQ(r.tags["track"], "3/12");
        ASSERT_TRUE(r.cover);
        // Equal byte for byte, so the cover is carried over and not encoded again.
        EXPECT_EQ(*r.cover, picture);
    }
}

TEST_F(ConverterTest, OutputNamesAreFreeAndNeverShared) {
    Converter conv(settings(2), catalogue());
    // Made beforehand so that a file of the user's can already be waiting there.
    fs::create_directories(converted());
    write_text(converted() / "keep.mp3", "the user's own file");
    fs::path tone = make_tone(dir_ / "t.wav", 1.0);
    fs::path flac = make_tone(dir_ / "t.flac", 1.0);

    // Two of the same stem run at once; a third comes after an existing file.
    std::vector<std::string> ids = {
        conv.add(CLIENT, "song.wav", upload(tone), "mp3", "small").id,
        conv.add(CLIENT, "dir/song.flac", upload(flac), "mp3", "small").id,
        conv.add(CLIENT, "keep.wav", upload(tone), "mp3", "small").id};
    // A set, because either of the two songs may finish or claim its name first; only the names
    // together are certain.
    std::set<std::string> names;
    for (const auto& id : ids) {
        Task t = wait_until_ended(conv, CLIENT, id);
        ASSERT_EQ(t.status, TaskStatus::Done) << t.error;
        names.insert(t.filename);
    }
    // "dir/song.flac" counts as "song", so the folder part of a sent name does not reach the
    // output. The keep file is left as it was and its rival is numbered.
    EXPECT_EQ(names, (std::set<std::string>{"song.mp3", "song (2).mp3", "keep (2).mp3"}));
    EXPECT_EQ(*read_file(converted() / "keep.mp3"), "the user's own file");

    // Both earlier names are taken by now, so the count goes on to 3.
    Task third = wait_until_ended(conv, CLIENT,
                                  conv.add(CLIENT, "song.wav", upload(tone), "mp3", "small").id);
    EXPECT_EQ(third.filename, "song (3).mp3");
}

TEST_F(ConverterTest, OutputNamesCarryNoControlsAndFitTheFileSystem) {
    Converter conv(settings(2), catalogue());
    fs::path tone = make_tone(dir_ / "t.wav", 1.0);
    // Each ä takes two bytes in UTF-8, so a limit in bytes can fall in the middle of a character.
    std::string long_stem;
    for (int i = 0; i < 126; ++i) long_stem += "ä";  // 252 bytes
    // The first name is written as two literals because a hex escape would otherwise swallow the b
    // after it. The long rows show a limit of 196 bytes for the stem: 98 umlauts fit exactly, but
    // with an x in front the cut would split one, so 1 + 194 = 195 bytes remain.
    struct Case {
        std::string sent, expected;
    } cases[] = {
        {"a\x01"
         "b\nc\td\x7f.wav",
         "a_b_c_d_.mp3"},
        {"neu:er*Name?.wav", "neu_er_Name_.mp3"},
        {long_stem + ".wav", long_stem.substr(0, 196) + ".mp3"},
        {"x" + long_stem + ".wav", "x" + long_stem.substr(0, 194) + ".mp3"},
    };
    for (const auto& c : cases) {
        Task t = wait_until_ended(conv, CLIENT,
                                  conv.add(CLIENT, c.sent, upload(tone), "mp3", "small").id);
        ASSERT_EQ(t.status, TaskStatus::Done) << t.error;
        EXPECT_EQ(t.filename, c.expected);
        EXPECT_TRUE(fs::exists(converted() / c.expected));
    }
    // A second result of the same long name still fits.
    Task again = wait_until_ended(
        conv, CLIENT, conv.add(CLIENT, long_stem + ".wav", upload(tone), "mp3", "small").id);
    ASSERT_EQ(again.status, TaskStatus::Done) << again.error;
    // The number is added after the shortening: 196 + 8 = 204 bytes, below the 255 that common
    // Linux file systems allow.
    EXPECT_EQ(again.filename, long_stem.substr(0, 196) + " (2).mp3");
}

TEST_F(ConverterTest, ServerModeWritesIntoTheClientsOwnFolder) {
    ConverterSettings s = settings();
    s.mode = Mode::Server;
    Converter conv(std::move(s), catalogue());
    Task t = wait_until_ended(
        conv, CLIENT,
        conv.add(CLIENT, "t.wav", upload(make_tone(dir_ / "t.wav", 0.3)), "flac", "high", "1.2.3.4")
            .id);
    ASSERT_EQ(t.status, TaskStatus::Done) << t.error;
    // The client id names the folder, in place of the shared one that local mode uses.
    EXPECT_EQ(t.filepath, dir_ / "out" / CLIENT / "t.flac");
    EXPECT_TRUE(fs::exists(t.filepath));
}

TEST_F(ConverterTest, RunFailuresBecomeTheTaskError) {
    // Without a sound track the audio arguments' -map 0:a:0 matches nothing, so ffmpeg itself
    // fails.
    fs::path silent = make_clip(dir_ / "silent.mp4", 0.5, 64, 64, false);
    fs::path tone = make_tone(dir_ / "t.wav", 0.3);
    {
        Converter conv(settings(), catalogue());
        Task t = wait_until_ended(conv, CLIENT,
                                  conv.add(CLIENT, "silent.mp4", upload(silent), "mp3", "high").id);
        EXPECT_EQ(t.status, TaskStatus::Error);
        EXPECT_THAT(t.error, StartsWith("ffmpeg-Fehler: "));
        // Something of ffmpeg's own output must follow the prefix.
        EXPECT_GT(t.error.size(), std::string("ffmpeg-Fehler: ").size());
        EXPECT_LE(t.error.size(), 400u * 4);
        EXPECT_EQ(t.filename, "");
        EXPECT_TRUE(files_in(converted()).empty());  // the partial output is gone
    }
    {
        ConverterSettings s = settings();
        // The task is still accepted; the missing program shows up when it runs.
        s.ffmpeg.reset();
        Converter conv(std::move(s), catalogue());
        Task t = wait_until_ended(conv, CLIENT,
                                  conv.add(CLIENT, "t.wav", upload(tone), "mp3", "high").id);
        EXPECT_EQ(t.status, TaskStatus::Error);
        EXPECT_EQ(t.error, "ffmpeg nicht gefunden");
    }
    {
        // The output folder cannot be made: the task ends, it does not stay running.
        write_text(dir_ / "blocked", "a file where the output folder should be");
        ConverterSettings s = settings();
        // A regular file stands where the folder should be, so no folder can be made below it.
        s.output_dir = dir_ / "blocked";
        Converter conv(std::move(s), catalogue());
        fs::path src = upload(tone);
        Task t = wait_until_ended(conv, CLIENT, conv.add(CLIENT, "t.wav", src, "mp3", "high").id);
        EXPECT_EQ(t.status, TaskStatus::Error);
        EXPECT_EQ(t.error, "Ausgabeordner kann nicht angelegt werden");
        EXPECT_TRUE(fs::exists(src));  // kept for a retry; the stop of the manager removes it
        EXPECT_FALSE(conv.busy());
        // The pool thread survived and goes on with the next task.
        Task next = wait_until_ended(conv, CLIENT,
                                     conv.add(CLIENT, "t.wav", upload(tone), "wav", "high").id);
        // It fails for the same reason as the first, but reaching an end at all shows that a
        // thread took it up.
        EXPECT_EQ(next.status, TaskStatus::Error);
    }
    // Checked after the blocks, when each manager has been destroyed.
    EXPECT_TRUE(files_in(dir_ / "work" / "conv").empty());
}

/// A conversion that runs for many seconds: VP9 of a 640x360 clip.
class SlowConversionTest : public ConverterFixture {
  protected:
    // Runs before each test of this class, so every test has a fresh clip in its own folder.
    void SetUp() override { slow_ = make_clip(dir_ / "slow.mp4", 10.0, 640, 360); }
    fs::path slow_;
};

TEST_F(SlowConversionTest, CancelAndRemoveStopProgramsAndLeaveNothing) {
    // A single pool thread makes the order certain: one task runs and the others wait.
    Converter conv(settings(1), catalogue());
    fs::path tone = make_tone(dir_ / "t.wav", 0.3);
    // Each upload path is unique, so searching command lines for it finds the ffmpeg of that task
    // alone.
    fs::path running_src = upload(slow_, "running.mp4");
    fs::path removed_src = upload(slow_, "removed.mp4");
    fs::path queued_src = upload(tone, "queued.wav");
    fs::path dropped_src = upload(tone, "dropped.wav");
    Task running = conv.add(CLIENT, "running.mp4", running_src, "webm", "high");
    Task queued = conv.add(CLIENT, "queued.wav", queued_src, "mp3", "high");
    Task dropped = conv.add(CLIENT, "dropped.wav", dropped_src, "mp3", "high");
    // Added last, so that it starts only after the running task has ended and the two between have
    // been dealt with.
    Task removed = conv.add(CLIENT, "removed.mp4", removed_src, "webm", "high");

    // Progress moves while ffmpeg works.
    Task first =
        wait_for_task(conv, CLIENT, running.id, [](const Task& t) { return t.progress > 0; });
    // The second wait needs a higher value than the first, which shows progress moving and not
    // merely set once.
    Task later = wait_for_task(conv, CLIENT, running.id,
                               [&first](const Task& t) { return t.progress > first.progress; });
    EXPECT_LE(later.progress, 99.0);
    EXPECT_EQ(later.status, TaskStatus::Running);
    EXPECT_EQ(programs_mentioning(running_src.string()), 1);

    // Another client's word reaches nothing, as if the tasks did not exist.
    conv.cancel("client-0002", running.id);
    conv.remove("client-0002", queued.id);
    EXPECT_EQ(conv.get(CLIENT, running.id)->status, TaskStatus::Running);
    EXPECT_EQ(conv.get(CLIENT, queued.id)->status, TaskStatus::Queued);

    // A queued task is cancelled on the spot, but its upload folder is checked further down, after
    // the pool has passed it.
    conv.cancel(CLIENT, queued.id);
    EXPECT_EQ(conv.get(CLIENT, queued.id)->status, TaskStatus::Cancelled);
    conv.remove(CLIENT, dropped.id);
    EXPECT_FALSE(conv.get(CLIENT, dropped.id));
    EXPECT_FALSE(fs::exists(dropped_src.parent_path()));  // at once

    // The status changes within the call; the end of the program is checked later.
    conv.cancel(CLIENT, running.id);
    EXPECT_EQ(conv.get(CLIENT, running.id)->status, TaskStatus::Cancelled);
    conv.cancel(CLIENT, running.id);  // twice changes nothing

    // The next task to run is the last slow one; remove it while it runs.
    wait_for_task(conv, CLIENT, removed.id, [](const Task& t) { return t.progress > 0; });
    EXPECT_EQ(programs_mentioning(running_src.string()), 0);
    EXPECT_FALSE(fs::exists(running_src.parent_path()));
    EXPECT_FALSE(fs::exists(queued_src.parent_path()));  // the pool has passed it
    // Removing a running task takes away its entry and its upload before the call returns.
    conv.remove(CLIENT, removed.id);
    EXPECT_FALSE(conv.get(CLIENT, removed.id));
    EXPECT_FALSE(fs::exists(removed_src.parent_path()));
    // The two cancelled tasks stay listed, while the two removed ones are gone.
    EXPECT_THAT(conv.list(CLIENT), ::testing::SizeIs(2));

    // The pool goes on: a new task runs once the removed one's run has ended.
    Task after = wait_until_ended(conv, CLIENT,
                                  conv.add(CLIENT, "after.wav", upload(tone), "flac", "high").id);
    EXPECT_EQ(after.status, TaskStatus::Done);
    EXPECT_EQ(programs_mentioning(removed_src.string()), 0);
    EXPECT_EQ(files_in(converted()), std::set<std::string>{"after.flac"});  // no partial output
    // Cancelling kills ffmpeg, but that must not be reported as a failure.
    EXPECT_EQ(conv.get(CLIENT, running.id)->error, "");
}

TEST_F(SlowConversionTest, ServerModeTimeLimitKillsTheRun) {
    ConverterSettings s = settings(1);
    s.mode = Mode::Server;
    // Far shorter than the conversion takes, so the limit is certain to strike.
    s.max_convert = std::chrono::seconds(1);
    Converter conv(std::move(s), catalogue());
    fs::path src = upload(slow_);
    Task t = wait_until_ended(conv, CLIENT,
                              conv.add(CLIENT, "slow.mp4", src, "webm", "high", "1.1.1.1").id);
    EXPECT_EQ(t.status, TaskStatus::Error);
    // Compared through the same function that makes the text, which keeps the rounding to minutes
    // out of this test.
    EXPECT_EQ(t.error, time_limit_text(1));
    // By the time the task counts as ended its program must be gone too.
    EXPECT_EQ(programs_mentioning(src.string()), 0);
    EXPECT_TRUE(files_in(dir_ / "out" / CLIENT).empty());
}

TEST_F(ConverterTest, CancellingOrRemovingFinishedTasksKeepsTheirResults) {
    Converter conv(settings(), catalogue());
    fs::path tone = make_tone(dir_ / "t.wav", 0.3);
    Task a =
        wait_until_ended(conv, CLIENT, conv.add(CLIENT, "a.wav", upload(tone), "mp3", "high").id);
    Task b =
        wait_until_ended(conv, CLIENT, conv.add(CLIENT, "b.wav", upload(tone), "mp3", "high").id);
    // A finished task keeps its status when cancelled.
    conv.cancel(CLIENT, a.id);
    EXPECT_EQ(conv.get(CLIENT, a.id)->status, TaskStatus::Done);
    conv.remove(CLIENT, b.id);
    EXPECT_FALSE(conv.get(CLIENT, b.id));
    // Removing b dropped its entry but left its result in the folder.
    EXPECT_EQ(files_in(converted()), (std::set<std::string>{"a.mp3", "b.mp3"}));
    EXPECT_FALSE(conv.get("client-0002", a.id));  // another client's task is no task
}

TEST_F(SlowConversionTest, CleanupExpiresByFinishOrCreationTime) {
    // Shared with the manager, so the test can move time while tasks are waiting or running.
    // Conversions and polling still take real time.
    auto clock = std::make_shared<velunor::testing::FakeClock>();
    ConverterSettings s = settings(1);
    s.clock = clock;
    Converter conv(std::move(s), catalogue());
    fs::path tone = make_tone(dir_ / "t.wav", 0.3);
    fs::path silent = make_clip(dir_ / "silent.mp4", 0.3, 64, 64, false);

    fs::path failed_src = upload(silent);
    // Fails at fake time zero, so its age later equals the time the clock has advanced.
    Task failed = wait_until_ended(conv, CLIENT,
                                   conv.add(CLIENT, "silent.mp4", failed_src, "mp3", "high").id);
    ASSERT_EQ(failed.status, TaskStatus::Error);
    EXPECT_TRUE(fs::exists(failed_src));  // kept for a retry
    // Occupies the only thread, so the next two tasks stay queued while the clock moves and are
    // created long before they run.
    Task blocker = conv.add(CLIENT, "slow.mp4", upload(slow_), "webm", "high");
    Task late = conv.add(CLIENT, "late.wav", upload(tone), "mp3", "high");
    Task long_running = conv.add(CLIENT, "long.mp4", upload(slow_), "webm", "high");
    wait_for_task(conv, CLIENT, blocker.id,
                  [](const Task& t) { return t.status == TaskStatus::Running; });

    using std::chrono::hours;
    using std::chrono::minutes;
    // Six hours and 59 minutes: the late task will finish at this point, although it was created
    // at zero.
    clock->advance(hours(7) - minutes(1));
    conv.cancel(CLIENT, blocker.id);  // ends without a finish time
    Task done = wait_until_ended(conv, CLIENT, late.id);
    ASSERT_EQ(done.status, TaskStatus::Done);
    // Exact, because the fake clock stands still until it is moved.
    EXPECT_EQ(done.finished, clock->wall());
    wait_for_task(conv, CLIENT, long_running.id,
                  [](const Task& t) { return t.status == TaskStatus::Running; });

    // A step of the system clock neither expires anything nor keeps anything longer.
    clock->step(hours(48));
    clock->advance(minutes(1));
    // The limit is six hours. The failed task finished 7 hours ago and the cancelled blocker,
    // judged by its creation, is as old, so both go. The late task finished one minute ago and
    // stays, and so does the long one, which is still running.
    conv.cleanup(6 * 3600);
    std::set<std::string> left;
    for (const Task& t : conv.list(CLIENT)) left.insert(t.src_name);
    EXPECT_EQ(left, (std::set<std::string>{"late.wav", "long.mp4"}));
    EXPECT_TRUE(fs::exists(done.filepath));
    EXPECT_FALSE(fs::exists(failed_src.parent_path()));  // its upload went with the task

    // The late task is now 7 hours and one minute old. Judged by the stepped clock it would seem
    // to finish in the future and would be kept.
    clock->step(-hours(100));
    clock->advance(hours(7));
    conv.cleanup(6 * 3600);
    ASSERT_EQ(conv.list(CLIENT).size(), 1u);
    EXPECT_EQ(conv.list(CLIENT)[0].src_name, "long.mp4");  // running tasks never expire
    // Expiry deletes the result as well, unlike a removal by the client.
    EXPECT_FALSE(fs::exists(done.filepath));
    // Stops the conversion still under way, as its result is of no use to the test.
    conv.cancel(CLIENT, long_running.id);
}

}  // namespace
}  // namespace velunor::converter::testing
