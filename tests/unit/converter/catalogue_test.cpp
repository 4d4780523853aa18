/*
 * Checks what the converter offers: the category of a file name, the target formats of a category,
 * and the argument that tells LibreOffice what to write. Targets depend on two inputs, the
 * encoders ffmpeg lists and a callback that says whether an office is installed. The encoders come
 * from a probe, tested here mostly with small shell scripts in place of ffmpeg, and from_config()
 * runs it in the background. Copies of a catalogue share that probe, so shutdown() on one ends it
 * for the others as well.
 */
#include "converter/catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace velunor::converter {
namespace {

namespace fs = std::filesystem;
using velunor::testing::TempDir;
using velunor::testing::write_text;
using List = std::vector<std::string>;

// Adds the owner's execute bit to the written file, without which it could not be started as a
// program. The path lies in dir and is gone with it.
fs::path script(const TempDir& dir, const std::string& name, const std::string& body) {
    fs::path p = dir / name;
    write_text(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_exec, fs::perm_options::add);
    return p;
}

TEST(ConverterCatalogue, CategoryByLastExtension) {
    struct Case {
        const char* name;
        std::optional<std::string> expected;
    };
    // Only the last dot of the last path component counts, in any letter case: "archive.tar.gz" is
    // judged by "gz" and the dot in "a.mp3/b" is ignored. A single leading dot starts a hidden
    // name and no extension, so ".mp3" has no category, while in "..mp3" the second dot does
    // separate one.
    const Case cases[] = {
        {"Song.MP3", "audio"},         {"clip.M2TS", "video"},
        {"scan.HEIC", "image"},        {"paper.pdf", "pdf"},
        {"notes.md", "document"},      {"table.numbers", "spreadsheet"},
        {"talk.Key", "presentation"},  {"archive.tar.gz", std::nullopt},
        {"README", std::nullopt},      {"name.", std::nullopt},
        {".mp3", std::nullopt},        {"..mp3", "audio"},
        {"a/b/c.docx", "document"},    {"a.mp3/b", std::nullopt},
        {"dir.v2/.mp3", std::nullopt}, {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(category(c.name), c.expected) << c.name;
}

TEST(ConverterCatalogue, TargetsDependOnOfficeAndWebpEncoders) {
    const EncoderSet webp = {"aac", "libwebp"};
    const EncoderSet webp_anim = {"libwebp_anim"};
    const EncoderSet none = {"aac", "libvorbis"};
    struct Case {
        std::optional<std::string> category;
        bool office;
        const EncoderSet* encoders;
        List expected;
    };
    // Either libwebp or libwebp_anim brings in "webp", and an office adds "pdf" at the end of the
    // image targets. Document kinds have no targets without an office. Unlike file extensions,
    // category names are case-sensitive, so "Audio" gives nothing, and neither does the table's
    // own key "_inputs".
    const Case cases[] = {
        {"image", false, &webp, {"jpg", "png", "webp", "bmp", "tiff", "gif", "ico"}},
        {"image", true, &webp_anim, {"jpg", "png", "webp", "bmp", "tiff", "gif", "ico", "pdf"}},
        {"image", false, &none, {"jpg", "png", "bmp", "tiff", "gif", "ico"}},
        {"image", true, &none, {"jpg", "png", "bmp", "tiff", "gif", "ico", "pdf"}},
        {"audio", false, &none, AUDIO_OUT},
        {"pdf", false, &webp, {}},
        {"document", false, &webp, {}},
        {"spreadsheet", false, &webp, {}},
        {"presentation", false, &webp, {}},
        {"pdf", true, &none, PDF_OUT},
        {"document", true, &none, DOC_OUT},
        {"spreadsheet", true, &none, SHEET_OUT},
        {"presentation", true, &none, SLIDE_OUT},
        {"Audio", true, &webp, {}},
        {"_inputs", true, &webp, {}},
        {std::nullopt, true, &webp, {}},
    };
    for (const Case& c : cases) {
        Catalogue catalogue(*c.encoders, [&] { return c.office; });
        EXPECT_EQ(catalogue.targets_for(c.category), c.expected)
            << c.category.value_or("null") << (c.office ? " with" : " without") << " office";
    }

    Catalogue catalogue(none, [] { return false; });
    List video = catalogue.targets_for("video");
    // Eight video formats followed by nine audio formats, since a video can also be turned into
    // sound alone.
    ASSERT_EQ(video.size(), 17u);
    EXPECT_EQ(List(video.begin(), video.begin() + 8), VIDEO_OUT);
    EXPECT_EQ(List(video.begin() + 8, video.end()), AUDIO_OUT);
}

TEST(ConverterCatalogue, FormatTableAsksForOfficeEachTime) {
    bool installed = false;
    Catalogue catalogue({"libwebp"}, [&] { return installed; });

    nlohmann::ordered_json table = catalogue.format_table();
    List keys;
    // The order of the keys is part of the expectation, which works because ordered_json keeps the
    // order of insertion.
    for (auto it = table.begin(); it != table.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (List{"audio", "video", "image", "pdf", "document", "spreadsheet",
                          "presentation", "_inputs"}));
    EXPECT_EQ(table["image"], (List{"jpg", "png", "webp", "bmp", "tiff", "gif", "ico"}));
    EXPECT_EQ(table["document"], List{});
    EXPECT_EQ(table["_inputs"].size(), 7u);
    EXPECT_EQ(table["_inputs"]["spreadsheet"],
              (List{"xls", "xlsx", "ods", "csv", "tsv", "numbers"}));
    EXPECT_EQ(table["_inputs"].begin().key(), "audio");

    // The callback refers to this variable, so the same catalogue must give new answers from here
    // on.
    installed = true;
    table = catalogue.format_table();
    EXPECT_EQ(table["document"], DOC_OUT);
    EXPECT_EQ(table["image"].back(), "pdf");
}

TEST(ConverterCatalogue, ConvertToArgument) {
    // Some targets need a filter named after a colon, while others, such as pdf and odp below,
    // pass as the bare extension.
    EXPECT_EQ(lo_convert_to("spreadsheet", "csv"), "csv:Text - txt - csv (StarCalc):44,34,76");
    EXPECT_EQ(lo_convert_to("pdf", "docx"), "docx:MS Word 2007 XML");
    EXPECT_EQ(lo_convert_to("document", "pdf"), "pdf");
    EXPECT_EQ(lo_convert_to("presentation", "odp"), "odp");
    EXPECT_EQ(LO_FILTERS.size(), 11u);
}

TEST(ConverterCatalogue, ProbeReadsTheListingWhateverTheExitStatus) {
    TempDir dir;
    fs::path fake = script(dir, "ffmpeg",
                           "cat <<'EOF'\n"
                           "Encoders:\n"
                           " V..... = Video\n"
                           " ------\n"
                           " V....D libwebp              libwebp WebP image (codec webp)\n"
                           " A....D aac                  AAC (Advanced Audio Coding)\n"
                           "A....D notindented           ignored\n"
                           " lonely\n"
                           "EOF\n"
                           "exit 1\n");
    // The second word of every indented line is taken, which lets in the "=" of the legend line.
    // The dashes and "lonely" have no second word, and lines without indentation are dropped. The
    // script's exit status of 1 changes nothing.
    EXPECT_EQ(probe_encoders(fake), (EncoderSet{"=", "libwebp", "aac"}));
}

TEST(ConverterCatalogue, ProbeOfTheRealFfmpeg) {
    std::optional<fs::path> ffmpeg = which("ffmpeg");
    ASSERT_TRUE(ffmpeg) << "ffmpeg is needed for the tests";
    EncoderSet encoders = probe_encoders(ffmpeg);
    EXPECT_TRUE(encoders.contains("aac"));
    // Builds of ffmpeg differ in which Vorbis encoder they carry, so either name will do.
    EXPECT_TRUE(encoders.contains("libvorbis") || encoders.contains("vorbis"));
    EXPECT_FALSE(encoders.contains("Encoders:"));
}

TEST(ConverterCatalogue, ProbeFailuresGiveTheEmptySet) {
    TempDir dir;
    EXPECT_TRUE(probe_encoders(std::nullopt).empty());
    EXPECT_TRUE(probe_encoders(dir / "no-such-ffmpeg").empty());
    // Prints a valid line before it hangs, so the empty result shows that output from a timed-out
    // probe is discarded. With exec, sleep takes over the shell's process instead of running as
    // its child.
    fs::path hanging = script(dir, "ffmpeg", "echo ' A....D aac  AAC'\nexec sleep 30\n");
    EXPECT_TRUE(probe_encoders(hanging, std::chrono::milliseconds(300)).empty());
}

TEST(ConverterCatalogue, BuiltFromTheConfigurationWithTheProbeInTheBackground) {
    TempDir dir;
    Config c;
    c.data_dir = dir.path();
    // The delay makes it likely that the probe is still running when from_config() returns;
    // encoders() then has to wait for the result instead of answering with an empty set.
    c.ffmpeg = script(dir, "ffmpeg", "sleep 0.2\necho ' V....D libwebp  WebP'\n");
    Catalogue probed = Catalogue::from_config(c);
    EXPECT_EQ(probed.encoders(), EncoderSet{"libwebp"});
    List image = probed.targets_for("image");
    EXPECT_NE(std::find(image.begin(), image.end(), "webp"), image.end());

    // Without an ffmpeg there is nothing to probe: the set stays empty and "webp" drops out of the
    // image targets.
    c.ffmpeg.reset();
    Catalogue without = Catalogue::from_config(c);
    EXPECT_TRUE(without.encoders().empty());
    image = without.targets_for("image");
    EXPECT_EQ(std::find(image.begin(), image.end(), "webp"), image.end());
}

TEST(ConverterCatalogue, ShutdownOfAnyCopyEndsTheProbeAndItsHalfListingCountsForNothing) {
    TempDir dir;
    Config c;
    c.data_dir = dir.path();
    // Lists one encoder, tells its pid and hangs far beyond the probe's bound.
    c.ffmpeg = script(dir, "ffmpeg",
                      "echo ' V....D libwebp  WebP'\n"
                      "echo $$ > \"$0.pid.tmp\" && mv \"$0.pid.tmp\" \"$0.pid\"\n"
                      "exec sleep 60\n");
    Catalogue catalogue = Catalogue::from_config(c);
    Catalogue copy = catalogue;  // as the converter holds it

    std::optional<std::string> pid;
    // Waits up to about 20 seconds for the script to be running. It writes its pid under another
    // name and then renames the file, so a half-written number is never read here.
    for (int i = 0; i < 1000 && !(pid = read_file(dir / "ffmpeg.pid")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(pid);
    copy.shutdown();
    // Asked through the original although the copy was shut down. The script had already printed
    // libwebp, but a probe that was cut short counts as empty.
    EXPECT_TRUE(catalogue.encoders().empty());
    // The probe reaps its ffmpeg before it answers.
    EXPECT_FALSE(velunor::testing::process_alive(std::stoi(*pid)));
    catalogue.shutdown();  // a second time changes nothing
}

}  // namespace
}  // namespace velunor::converter
