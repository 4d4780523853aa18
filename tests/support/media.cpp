#include "support/media.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/process.h"

namespace velunor::testing {

void ffmpeg(const std::vector<std::string>& args) {
    SpawnOptions options;
    options.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    RunResult r = run_process(options, std::chrono::seconds(120));
    ASSERT_EQ(r.exit_code, 0) << "ffmpeg failed: " << r.err;
}

std::filesystem::path make_tone(const std::filesystem::path& path, double seconds,
                                const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"-f", "lavfi", "-i",
                                     "sine=frequency=440:duration=" + std::to_string(seconds)};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(path.string());
    ffmpeg(args);
    return path;
}

}  // namespace velunor::testing
