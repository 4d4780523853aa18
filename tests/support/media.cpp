/*
 * Produces test media either by running ffmpeg as a child process or by putting the bytes of a
 * small file together by hand. make_tone only builds the arguments and leaves running and checking
 * to ffmpeg().
 */
#include "support/media.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "core/process.h"

namespace velunor::testing {

void ffmpeg(const std::vector<std::string>& args) {
    SpawnOptions options;
    options.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    RunResult r = run_process(options, std::chrono::seconds(120));
    // ASSERT_EQ returns from this function only, which therefore has to be void. A caller such as
    // make_tone carries on and still returns its path.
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

std::string costly_wma() {
    // Lowest byte first: little(24, 8) is 0x18 followed by seven zero bytes.
    auto little = [](std::uint64_t value, int size) {
        std::string out;
        for (int i = 0; i < size; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
        return out;
    };
    // GUIDs hold zero bytes: each is taken with its length.
    auto guid = [](const char(&bytes)[17]) { return std::string(bytes, 16); };
    // The size field counts its own header, 16 bytes of id and 8 of size, so a body of 80 is
    // announced as 104.
    auto object = [&](const std::string& id, std::size_t body) {
        return id + little(24 + body, 8) + std::string(body, '\0');
    };
    std::string objects =
        object(guid("\xA1\xDC\xAB\x8C\x47\xA9\xCF\x11\x8E\xE4\x00\xC0\x0C\x20\x53\x65"), 80) +
        object(guid("\x91\x07\xDC\xB7\xB7\xA9\xCF\x11\x8E\xE6\x00\xC0\x0C\x20\x53\x65"), 54) +
        // The extended content description: 65,535 attributes, and no byte for them.
        guid("\x40\xA4\xD0\xD2\x07\xE3\xD2\x11\x97\xF0\x00\xA0\xC9\x5E\xA8\x50") + little(24, 8) +
        little(0xFFFF, 2);
    // The header is 16 + 8 + 4 + 2 = 30 bytes and the objects are 104 + 78 + 26 = 208, which gives
    // 238. The 3 is the number of objects.
    return guid("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C") +
           little(30 + objects.size(), 8) + little(3, 4) + "\x01\x02" + objects;
}

}  // namespace velunor::testing
