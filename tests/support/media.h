#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velunor::testing {

/// Runs ffmpeg (quiet, overwriting) with `args` and fails the test when it fails.
/// Media for tests are made at test time this way, never stored in the tree.
void ffmpeg(const std::vector<std::string>& args);

/// A short sine tone in `path`, encoded by the container its extension names;
/// `extra` arguments go before the output (codec choices, tags).
std::filesystem::path make_tone(const std::filesystem::path& path, double seconds = 1.0,
                                const std::vector<std::string>& extra = {});

/// A WMA file of 238 bytes whose last object announces 65,535 attributes past the
/// end: TagLib makes every one of them, which costs it seconds and some 60 MB.
std::string costly_wma();

}  // namespace velunor::testing
