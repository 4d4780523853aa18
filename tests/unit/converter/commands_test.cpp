// The command lines and the texts of the two runners, without running them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "converter/ffmpeg_runner.h"
#include "converter/libreoffice_runner.h"
#include "converter/task.h"
#include "core/files.h"
#include "core/process.h"
#include "support/media.h"
#include "support/temp_dir.h"

namespace velunor::converter {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using velunor::testing::TempDir;
using velunor::testing::write_text;

// Puts one space between arguments and none in front, so an empty list gives "". Where one
// argument ends is lost: "/w/in put.mp4" reads like two. The office test compares whole vectors
// for that reason.
std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
    return out;
}

TEST(FfmpegCommand, ArgumentsForEveryTargetAndQuality) {
    // The two sets differ in libvorbis alone, and that decides ogg: with it the row expects
    // libvorbis at -q:a 7, without it libopus at 192k.
    const EncoderSet with_vorbis = {"libvorbis", "libopus"};
    const EncoderSet without_vorbis = {"libopus"};
    // Rows that leave out the last field get a null encoders pointer, which the loop below reads
    // as with_vorbis. Just the ogg rows that need the fallback name a set of their own.
    struct Case {
        const char* target;
        const char* quality;
        const char* category;
        std::string expected;
        const EncoderSet* encoders = nullptr;
    };
    // The tail shared by the animated rows: the scaled frames are split in two, one copy yields
    // the palette p and the other is painted with it. It follows a comma because it continues the
    // -vf filter chain; -loop 0 is a separate option that makes the GIF repeat without end.
    const std::string gif_graph = "split[a][b];[a]palettegen[p];[b][p]paletteuse -loop 0";
    // Quality does not reach every target: wma at small still expects 192k, and ogg through
    // libopus expects 192k at both small and high. A gif made from an image expects no arguments
    // at all, while one made from a video needs the palette graph.
    const Case cases[] = {
        {"mp3", "high", "audio", "-map 0:a:0 -vn -c:a libmp3lame -b:a 320k -map_metadata 0"},
        {"mp3", "medium", "video", "-map 0:a:0 -vn -c:a libmp3lame -b:a 192k -map_metadata 0"},
        {"mp3", "small", "audio", "-map 0:a:0 -vn -c:a libmp3lame -b:a 128k -map_metadata 0"},
        {"m4a", "high", "audio", "-map 0:a:0 -vn -c:a aac -b:a 256k -map_metadata 0"},
        {"aac", "small", "audio", "-map 0:a:0 -vn -c:a aac -b:a 128k -map_metadata 0"},
        {"opus", "medium", "audio", "-map 0:a:0 -vn -c:a libopus -b:a 128k -map_metadata 0"},
        {"opus", "small", "audio", "-map 0:a:0 -vn -c:a libopus -b:a 96k -map_metadata 0"},
        {"wav", "small", "audio", "-map 0:a:0 -vn -c:a pcm_s16le -map_metadata 0"},
        {"aiff", "small", "audio", "-map 0:a:0 -vn -c:a pcm_s16be -map_metadata 0"},
        {"flac", "small", "audio", "-map 0:a:0 -vn -c:a flac -map_metadata 0"},
        {"wma", "small", "audio", "-map 0:a:0 -vn -c:a wmav2 -b:a 192k -map_metadata 0"},
        {"ogg", "small", "audio", "-map 0:a:0 -vn -c:a libvorbis -q:a 7 -map_metadata 0",
         &with_vorbis},
        {"ogg", "small", "audio", "-map 0:a:0 -vn -c:a libopus -b:a 192k -map_metadata 0",
         &without_vorbis},
        {"ogg", "high", "audio", "-map 0:a:0 -vn -c:a libopus -b:a 192k -map_metadata 0",
         &without_vorbis},
        {"gif", "high", "image", ""},
        {"gif", "high", "video", "-vf fps=12,scale=640:-1:flags=lanczos," + gif_graph},
        {"gif", "medium", "video", "-vf fps=12,scale=480:-1:flags=lanczos," + gif_graph},
        {"gif", "small", "video", "-vf fps=12,scale=320:-1:flags=lanczos," + gif_graph},
        {"mp4", "high", "video",
         "-c:v libx264 -preset medium -crf 18 -pix_fmt yuv420p -c:a aac -b:a 192k -movflags "
         "+faststart "
         "-map_metadata 0"},
        {"m4v", "small", "video",
         "-c:v libx264 -preset medium -crf 28 -pix_fmt yuv420p -c:a aac -b:a 192k -movflags "
         "+faststart "
         "-f mp4 -map_metadata 0"},
        {"mov", "medium", "video",
         "-c:v libx264 -preset medium -crf 23 -pix_fmt yuv420p -c:a aac -b:a 192k -map_metadata 0"},
        {"mkv", "high", "video",
         "-c:v libx264 -preset medium -crf 18 -pix_fmt yuv420p -c:a aac -b:a 192k -map_metadata 0"},
        {"avi", "medium", "video",
         "-c:v mpeg4 -q:v 4 -vtag xvid -c:a libmp3lame -b:a 192k -map_metadata 0"},
        {"avi", "small", "video",
         "-c:v mpeg4 -q:v 7 -vtag xvid -c:a libmp3lame -b:a 192k -map_metadata 0"},
        {"wmv", "high", "video", "-c:v wmv2 -b:v 8M -c:a wmav2 -b:a 192k -map_metadata 0"},
        {"wmv", "small", "video", "-c:v wmv2 -b:v 2M -c:a wmav2 -b:a 192k -map_metadata 0"},
        {"webm", "high", "video",
         "-c:v libvpx-vp9 -crf 30 -b:v 0 -row-mt 1 -c:a libopus -b:a 128k -map_metadata 0"},
        {"webm", "small", "video",
         "-c:v libvpx-vp9 -crf 40 -b:v 0 -row-mt 1 -c:a libopus -b:a 128k -map_metadata 0"},
        {"jpg", "small", "image", "-frames:v 1 -q:v 2 -pix_fmt yuvj444p"},
        {"ico", "high", "image",
         "-frames:v 1 -vf scale=256:256:force_original_aspect_ratio=decrease"},
        {"webp", "small", "image", "-frames:v 1 -quality 90"},
        {"png", "small", "image", "-frames:v 1"},
        {"bmp", "medium", "image", "-frames:v 1"},
        {"tiff", "high", "image", "-frames:v 1"},
        // A quality outside the three names reads as high.
        {"mp3", "ultra", "audio", "-map 0:a:0 -vn -c:a libmp3lame -b:a 320k -map_metadata 0"},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message, since every row shares the same expectation line.
        SCOPED_TRACE(std::string(c.target) + " " + c.quality + " " + c.category);
        const EncoderSet& encoders = c.encoders ? *c.encoders : with_vorbis;
        EXPECT_EQ(joined(ffmpeg_args(c.target, c.quality, c.category, encoders)), c.expected);
    }
}

// Each target here is paired with a category it has no rule for. The same target may be fine
// elsewhere: gif is accepted for image and video but refused for audio.
TEST(FfmpegCommand, PairsWithoutARuleAreRefused) {
    struct Case {
        const char* target;
        const char* category;
    } cases[] = {
        {"pdf", "image"}, {"mp4", "audio"}, {"gif", "audio"}, {"docx", "video"}, {"mp3", "image"}};
    for (const auto& c : cases) {
        // Caught by hand rather than with EXPECT_THROW so that the message can be compared too.
        // ADD_FAILURE covers the case where nothing is thrown; an exception of another type leaves
        // the handler and fails the test.
        try {
            ffmpeg_args(c.target, "high", c.category, {});
            ADD_FAILURE() << c.target << " for " << c.category << " was accepted";
        } catch (const ConversionError& e) {
            // Building a std::string on the right makes this a comparison of contents.
            EXPECT_EQ(e.what(), std::string("Ziel ") + c.target + " wird für " + c.category +
                                    " nicht unterstützt");
        }
    }
}

// Pins the order that ffmpeg depends on: general options, the input after -i, the conversion
// arguments, the progress options and the output last. An option placed before -i would apply to
// the input instead. Medium quality gives -crf 35, between the 30 and 40 of the table above.
TEST(FfmpegCommand, WholeCommandLineOfAWebmAtMediumQuality) {
    auto args = ffmpeg_args("webm", "medium", "video", {});
    EXPECT_EQ(joined(ffmpeg_command("/usr/bin/ffmpeg", "/w/in put.mp4", args, "/o/clip.webm")),
              "/usr/bin/ffmpeg -hide_banner -nostdin -y -i /w/in put.mp4 -c:v libvpx-vp9 -crf 35 "
              "-b:v 0 -row-mt 1 -c:a libopus -b:a 128k -map_metadata 0 -progress pipe:1 -nostats "
              "/o/clip.webm");
}

TEST(FfmpegCommand, TheInputsPlayingTimeComesFromItsHeaderLine) {
    // Hours, minutes and seconds are summed: 0 + 60 + 0.02 = 60.02, and below 3600 + 120 + 3.5 =
    // 3723.5. EXPECT_EQ compares doubles exactly, so even a small rounding difference would show.
    EXPECT_EQ(duration_from_header("  Duration: 00:01:00.02, start: 0.000000, bitrate: 2810 kb/s"),
              60.02);
    EXPECT_EQ(duration_from_header("  Duration: 01:02:03.50, start: 0.023021, bitrate: 128 kb/s"),
              3723.5);
    EXPECT_EQ(duration_from_header("Duration: 00:00:05.00"), 5.0);
    // None of these may yield a time: no value, a length of zero, a field that is not a number,
    // two fields instead of three, a lower-case metadata key, and the right words inside a file
    // name. Zero counts as unknown, which fits progress_from_line giving nothing for a duration of
    // 0.
    for (const char* line :
         {"  Duration: N/A, start: 0.000000, bitrate: N/A", "  Duration: 00:00:00.00, start: 0",
          "  Duration: 00:xx:05.00,", "  Duration: 00:05.00,", "    duration        : 300",
          "Input #0, mp3, from 'Duration: 00:01:00.00.mp3':", ""}) {
        EXPECT_EQ(duration_from_header(line), std::nullopt) << line;
    }
}

TEST(FfmpegCommand, ProgressLinesBecomeCappedPercentages) {
    // The value is in microseconds and the second argument in seconds: 5000000 is 5 s, half of 10
    // s. The next line gives 12.34567, which is rounded to one decimal, 12.3.
    EXPECT_EQ(progress_from_line("out_time_us=5000000", 10.0), 50.0);
    EXPECT_EQ(progress_from_line("out_time_us=1234567", 10.0), 12.3);
    // 99.99999 would round to 100, but the result is capped at 99, so a running conversion does
    // not look finished before its task is done.
    EXPECT_EQ(progress_from_line("out_time_us=9999999", 10.0), 99.0);
    EXPECT_EQ(progress_from_line("out_time_us=25000000", 10.0), 99.0);  // past the probed end
    EXPECT_EQ(progress_from_line("out_time_us=0", 10.0), 0.0);
    EXPECT_EQ(progress_from_line("out_time_us=N/A", 10.0), std::nullopt);
    // A negative time gives nothing, while the zero above is a valid 0 percent.
    EXPECT_EQ(progress_from_line("out_time_us=-5", 10.0), std::nullopt);
    EXPECT_EQ(progress_from_line("out_time_us=", 10.0), std::nullopt);
    // The key has to match exactly; a different one is ignored even though the number behind it
    // would parse.
    EXPECT_EQ(progress_from_line("out_time_ms=5000000", 10.0), std::nullopt);
    EXPECT_EQ(progress_from_line("out_time_us=5000000", 0.0), std::nullopt);  // duration unknown
}

TEST(FfmpegCommand, ErrorTextHoldsTheLastThreeNonEmptyLines) {
    // Seven calls, two of them blank. Blank lines take no place in the tail, so of one, two,
    // three, four and five the last three remain, each trimmed of spaces and tabs.
    ErrorTail five;
    for (const char* line : {"one", "  two  ", "", "three", "   ", "four\t", "five"})
        five.add(line);
    EXPECT_EQ(five.failure(), "ffmpeg-Fehler: three | four | five");
    ErrorTail two;
    two.add(" only ");
    two.add("second");
    EXPECT_EQ(two.failure(), "ffmpeg-Fehler: only | second");
    // With no line collected the prefix stands alone, including its trailing space.
    EXPECT_EQ(ErrorTail().failure(), "ffmpeg-Fehler: ");
    // The limit is given in seconds and shown in minutes: 14400 / 60 = 240.
    EXPECT_EQ(
        time_limit_text(14400),
        "Abgebrochen: länger als 240 Minuten – große Dateien bitte mit dem Programm umwandeln");
}

// The header line as the installed ffmpeg writes it.
TEST(FfmpegCommand, TheRealFfmpegsHeaderGivesThePlayingTime) {
    // Guards against a header format that the fixed strings in the tests above would not reveal.
    // The null output decodes the tone without writing a file, and the header is read from
    // standard error.
    TempDir dir;
    auto tone = velunor::testing::make_tone(dir / "tone.wav", 1.5);
    SpawnOptions o;
    o.argv = {"ffmpeg", "-hide_banner", "-nostdin", "-i", tone.string(), "-f", "null", "-"};
    RunResult r = run_process(o, std::chrono::seconds(30));
    std::optional<double> found;
    // A view into r.err, so r must stay alive and unchanged while the loop runs.
    std::string_view rest = r.err;
    // Goes line by line until one yields a duration or the text is used up.
    while (!found && !rest.empty()) {
        std::size_t cut = rest.find('\n');
        found = duration_from_header(rest.substr(0, cut));
        // The last line may have no newline, and then cut is npos. npos + 1 wraps to 0, which
        // would remove nothing and loop for ever, so the whole rest is dropped instead.
        rest.remove_prefix(cut == std::string_view::npos ? rest.size() : cut + 1);
    }
    // ASSERT rather than EXPECT, because the next line dereferences the value.
    ASSERT_TRUE(found) << r.err;
    // The header states hundredths of a second, hence the tolerance of 0.01.
    EXPECT_NEAR(*found, 1.5, 0.01);
}

// The small picture is a real one, while the vast one is a header alone, so it can be refused for
// its size just from what the header states. Its explicit length of 33 is needed because a string
// built from the literal would end at the first zero byte.
TEST(FfmpegCommand, ImageInputsAreJudgedByTheSizeTheirHeaderStates) {
    TempDir dir;
    velunor::testing::ffmpeg(
        {"-f", "lavfi", "-i", "color=s=64x48", "-frames:v", "1", (dir / "small.png").string()});
    EXPECT_NO_THROW(require_picture_fits(dir / "small.png"));
    // A PNG header of 16000 × 16000 (with its checksum) and no pixels behind it.
    write_text(dir / "vast.png", std::string("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR\0\0\x3E\x80\0\0\x3E"
                                             "\x80\x08\0\0\0\0\x64\x15\x80\x02",
                                             33));
    // Plain text under a .png name: the content decides, not the extension.
    write_text(dir / "text.png", "no picture at all");
    // Turns the outcome into a string, so an accepted file shows up as an ordinary mismatch
    // against the expected message.
    auto failure = [](const fs::path& file) {
        try {
            require_picture_fits(file);
        } catch (const ConversionError& e) {
            return std::string(e.what());
        }
        return std::string("<accepted>");
    };
    // 16000 × 16000 breaks both limits at once: the side is twice 8000, and the area is 256
    // megapixels.
    EXPECT_EQ(failure(dir / "vast.png"),
              "Bild zu groß (höchstens 8000 × 8000 Pixel und 40 Megapixel)");
    EXPECT_EQ(failure(dir / "text.png"),
              "Bild nicht lesbar – die Datei ist beschädigt oder kein Bild");
}

// A PDF gets the import filter for text targets (docx, txt, html) but not for jpg and png. Other
// categories go without it, even when the target is pdf.
TEST(OfficeCommand, FiltersAndThePdfImportFilter) {
    struct Case {
        const char* category;
        const char* target;
        std::vector<std::string> middle;  // between --norestore and --outdir
    } cases[] = {
        {"pdf", "docx", {"--infilter=writer_pdf_import", "--convert-to", "docx:MS Word 2007 XML"}},
        {"pdf", "txt", {"--infilter=writer_pdf_import", "--convert-to", "txt:Text (encoded):UTF8"}},
        {"pdf", "html", {"--infilter=writer_pdf_import", "--convert-to", "html"}},
        {"pdf", "jpg", {"--convert-to", "jpg"}},
        {"pdf", "png", {"--convert-to", "png"}},
        {"document", "pdf", {"--convert-to", "pdf"}},
        {"spreadsheet", "csv", {"--convert-to", "csv:Text - txt - csv (StarCalc):44,34,76"}},
        {"presentation", "pptx", {"--convert-to", "pptx:Impress MS PowerPoint 2007 XML"}},
        {"image", "pdf", {"--convert-to", "pdf"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.category) + " " + c.target);
        // The fixed head of the command; the row's middle part and then the output folder and the
        // input follow, in that order.
        std::vector<std::string> expected = {"/usr/bin/soffice",
                                             "-env:UserInstallation=file:///data/lo-profile",
                                             "--headless", "--norestore"};
        expected.insert(expected.end(), c.middle.begin(), c.middle.end());
        expected.insert(expected.end(), {"--outdir", "/w/up/out", "/w/up/in.x"});
        // Compared as vectors because a filter such as "docx:MS Word 2007 XML" holds spaces and
        // must stay one argument.
        EXPECT_EQ(libreoffice_command("/usr/bin/soffice", "/data/lo-profile", c.category, c.target,
                                      "/w/up/out", "/w/up/in.x"),
                  expected);
    }
}

TEST(OfficeCommand, ProfileAddressAndFailureText) {
    // Bytes are escaped one at a time, so ä becomes the two UTF-8 bytes %C3%A4, while slashes
    // stay. Below, the percent sign is escaped as well, and # and ? too, as they would otherwise
    // begin a fragment or a query.
    EXPECT_EQ(file_uri("/home/a b/Dätä/lo-profile"),
              "file:///home/a%20b/D%C3%A4t%C3%A4/lo-profile");
    EXPECT_EQ(file_uri("/x/100%#?"), "file:///x/100%25%23%3F");
    // Output that is empty or blank adds no colon and no detail.
    EXPECT_EQ(office_failure(""), "Konvertierung fehlgeschlagen");
    EXPECT_EQ(office_failure(" \n\t "), "Konvertierung fehlgeschlagen");
    EXPECT_EQ(office_failure("\n  Error: source file could not be loaded \n"),
              "Konvertierung fehlgeschlagen: Error: source file could not be loaded");
    // 150 x, 100 y and three umlauts of two bytes make 256 bytes. The first 200 are kept, which is
    // 150 x and 50 y, so the cut falls well before the umlauts.
    std::string long_text(150, 'x');
    long_text += std::string(100, 'y') + "äöü";
    EXPECT_EQ(office_failure(long_text),
              "Konvertierung fehlgeschlagen: " + std::string(150, 'x') + std::string(50, 'y'));
}

TEST(TaskRecord, PublicViewHasNineKeysInOrderAndItsActions) {
    // Quality and error are left at their defaults and appear below as "high" and "". Client,
    // address, paths and finish time are set so that the comparison would show them if they leaked
    // into the public view.
    Task t;
    t.client = "owner-1234";
    t.src_name = "Lied.wav";
    t.src_path = "/w/conv/abc/Lied.wav";
    t.target = "mp3";
    t.id = "0123456789ab";
    t.status = TaskStatus::Done;
    t.progress = 100;
    t.filename = "Lied.mp3";
    t.filepath = "/o/Lied.mp3";
    t.created = 1700000000.5;
    t.finished = 1700000001.0;
    t.ip = "10.0.0.1";
    // Comparing the dumped text rather than the parsed object pins the key order as well, and
    // shows that progress is written as 100.0.
    EXPECT_EQ(
        t.public_view().dump(),
        R"({"id":"0123456789ab","src_name":"Lied.wav","target":"mp3","quality":"high",)"
        R"("status":"done","progress":100.0,"filename":"Lied.mp3","error":"","created":1700000000.5,)"
        R"("actions":["file","remove","reveal","clear"]})");
    // The public website shows no folder; what is still running can be cancelled.
    EXPECT_EQ(t.public_view(Mode::Server)["actions"],
              nlohmann::ordered_json::parse(R"(["file","remove","clear"])"));
    // The same record is reused with its file name and progress still set, so the actions must
    // follow the status.
    t.status = TaskStatus::Running;
    EXPECT_EQ(t.public_view()["actions"], nlohmann::ordered_json::parse(R"(["cancel","remove"])"));
    t.status = TaskStatus::Error;
    EXPECT_EQ(t.public_view()["actions"], nlohmann::ordered_json::parse(R"(["remove"])"));
    // Only a failure whose upload was kept can run again.
    t.upload_kept = true;
    // With the upload kept, retry comes in front of remove.
    EXPECT_EQ(t.public_view()["actions"], nlohmann::ordered_json::parse(R"(["retry","remove"])"));
}

}  // namespace
}  // namespace velunor::converter
