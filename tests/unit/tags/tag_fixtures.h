#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/media.h"
#include "support/temp_dir.h"

namespace velunor::tags::testing {

using velunor::testing::costly_wma;

/// One container family as the tests make it with ffmpeg.
struct Family {
    std::string name;  ///< also the file suffix
    std::vector<std::string> codec;
    bool mp4 = false;  ///< number pairs and the MP4 cover rule
    bool wma = false;  ///< no disc, no cover
};

/// Test names and failure messages show the family by its name.
inline void PrintTo(const Family& family, std::ostream* out) {
    *out << family.name;
}

/// mp3, m4a, flac, ogg (Vorbis), opus, wav, aiff, wma.
const std::vector<Family>& families();
const Family& family(const std::string& name);

/// Test fixture with a temporary folder and real media made in it.
class TagsTest : public ::testing::Test {
  protected:
    /// A one-second tone without tags in the family's container.
    std::filesystem::path audio(const Family& family, const std::string& stem = "song");
    std::filesystem::path audio(const std::string& family_name, const std::string& stem = "song") {
        return audio(family(family_name), stem);
    }
    /// Small real pictures made by ffmpeg.
    const std::string& jpeg();
    const std::string& png();

    velunor::testing::TempDir dir_;

  private:
    std::string jpeg_, png_;
};

std::string file_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const std::string& data);

/// The tags that ffprobe sees (container and stream tags; names in lower case).
std::map<std::string, std::string> probe_tags(const std::filesystem::path& path);
/// The number of attached-picture streams that ffprobe sees.
int probe_pictures(const std::filesystem::path& path);
/// ffmpeg's complaints when decoding the whole audio stream; empty when clean.
std::string decode_errors(const std::filesystem::path& path);

/// The MIME labels of all pictures stored in the file, in stored order, as TagLib
/// sees them (MP4: the cover-art type mapped to a MIME type).
std::vector<std::string> picture_labels(const std::filesystem::path& path);

/// Runs Debian's python3 with `script` and `args`; fails the test on an error.
void run_python(const std::string& script, const std::vector<std::string>& args);

}  // namespace velunor::tags::testing
