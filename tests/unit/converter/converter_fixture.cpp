/*
 * Builds the surroundings of the converter tests and looks at what they leave behind. Settings,
 * uploads and results share one temporary folder, so the paths used here have to agree with each
 * other. A test makes a source, copies it with upload, hands it to a Converter and polls until the
 * task ends. It can then inspect the result through ffprobe and count leftover processes through
 * /proc.
 */
#include "converter_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/files.h"
#include "core/ids.h"
#include "core/process.h"
#include "support/media.h"

namespace velunor::converter::testing {

namespace fs = std::filesystem;

ConverterSettings ConverterFixture::settings(int parallel) const {
    ConverterSettings s;
    s.parallel = parallel;
    s.work_dir = dir_ / "work";
    s.output_dir = dir_ / "out";
    s.data_dir = dir_ / "data";
    s.ffmpeg = which("ffmpeg");
    // A callable, so the search for soffice happens when it is called, whereas ffmpeg is looked up
    // once here.
    s.soffice = [] { return which("soffice"); };
    return s;
}

Catalogue ConverterFixture::catalogue(bool office) {
    // Static, so the installed ffmpeg is asked once per test process, however many catalogues are
    // built.
    static const EncoderSet encoders = probe_encoders(which("ffmpeg"));
    // Captured by value, because the callable outlives this function's parameter.
    return Catalogue(encoders, [office] { return office; });
}

fs::path ConverterFixture::upload(const fs::path& file, const std::string& name) const {
    // A new folder for each upload lets several tests' uploads share a name, and lets the folder
    // be deleted together with its file. The source itself stays for further copies.
    fs::path folder = dir_ / "work" / "conv" / new_id(32);
    fs::create_directories(folder);
    fs::path target = folder / (name.empty() ? file.filename().string() : name);
    fs::copy_file(file, target);
    return target;
}

Task wait_for_task(const Converter& conv, const std::string& client, const std::string& id,
                   const std::function<bool(const Task&)>& done, std::chrono::seconds limit) {
    // Real time, independent of a fake clock given to the converter.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        auto t = conv.get(client, id);
        if (!t) {
            ADD_FAILURE() << "task " << id << " is gone";
            return {};
        }
        // Tested before the deadline, so a task that is ready at the last poll still counts.
        if (done(*t)) return *t;
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "task " << id << " still " << status_name(t->status);
            return *t;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Task wait_until_ended(const Converter& conv, const std::string& client, const std::string& id) {
    return wait_for_task(conv, client, id, [](const Task& t) { return !t.active(); });
}

nlohmann::json probe(const fs::path& file) {
    SpawnOptions o;
    o.argv = {"ffprobe",
              "-v",
              "error",
              "-show_entries",
              "stream=codec_type,codec_name,width,height,bit_rate,pix_fmt,codec_tag_string:"
              "format=format_name,duration",
              "-of",
              "json",
              file.string()};
    RunResult r = run_process(o, std::chrono::seconds(30));
    EXPECT_EQ(r.exit_code, 0) << file << ": " << r.err;
    // Parsing without exceptions: unreadable output becomes an empty object, on which the callers'
    // lookups with defaults still work.
    auto parsed = nlohmann::json::parse(r.out, nullptr, false);
    return parsed.is_discarded() ? nlohmann::json::object() : parsed;
}

nlohmann::json stream_of(const nlohmann::json& probed, const std::string& type) {
    for (const auto& s : probed.value("streams", nlohmann::json::array())) {
        if (s.value("codec_type", "") == type) return s;
    }
    return nullptr;
}

fs::path make_clip(const fs::path& path, double seconds, int width, int height, bool sound) {
    std::string length = std::to_string(seconds);
    std::vector<std::string> args = {"-f", "lavfi", "-i",
                                     "testsrc2=size=" + std::to_string(width) + "x" +
                                         std::to_string(height) + ":rate=25:duration=" + length};
    // The tone is a second input, so it has to come before the codec options, which belong to the
    // output.
    if (sound)
        args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=330:duration=" + length});
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    if (sound) args.insert(args.end(), {"-c:a", "aac", "-shortest"});
    args.push_back(path.string());
    velunor::testing::ffmpeg(args);
    return path;
}

fs::path make_picture(const fs::path& path, int width, int height) {
    velunor::testing::ffmpeg(
        {"-f", "lavfi", "-i",
         "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height), "-frames:v", "1",
         path.string()});
    return path;
}

int programs_mentioning(const std::string& text) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string pid = entry.path().filename().string();
        // Entries whose names are not purely digits are not processes.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // The arguments are separated by zero bytes, so text is found only within a single
        // argument. A process that has gone by now reads as empty and is not counted.
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        if (content.str().find(text) != std::string::npos) ++count;
    }
    return count;
}

}  // namespace velunor::converter::testing
