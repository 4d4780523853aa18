#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "converter/catalogue.h"
#include "converter/converter.h"
#include "support/temp_dir.h"

namespace velunor::converter::testing {

/// A conversion manager's surroundings in a temporary folder: work, output and data
/// folders, the real ffmpeg and ffprobe, and sources placed in upload folders of
/// their own as the upload endpoint does.
class ConverterFixture : public ::testing::Test {
  protected:
    ConverterSettings settings(int parallel = 2) const;
    /// The machine's encoders, with LibreOffice taken as present or not.
    static Catalogue catalogue(bool office = true);

    /// A copy of `file` alone in a fresh upload folder, under `name` when given.
    std::filesystem::path upload(const std::filesystem::path& file,
                                 const std::string& name = "") const;
    std::filesystem::path converted() const { return dir_ / "out" / "Konvertiert"; }

    velunor::testing::TempDir dir_;
};

/// Polls until `done` holds for the task (or the time is up) and returns it.
Task wait_for_task(const Converter& conv, const std::string& client, const std::string& id,
                   const std::function<bool(const Task&)>& done,
                   std::chrono::seconds limit = std::chrono::seconds(90));
/// Polls until the task is neither queued nor running.
Task wait_until_ended(const Converter& conv, const std::string& client, const std::string& id);

/// ffprobe's view of a file: `streams` (codec_type, codec_name, width, height,
/// bit_rate, pix_fmt, codec_tag_string) and `format` (format_name, duration).
nlohmann::json probe(const std::filesystem::path& file);
/// The first stream of a kind in a probe, or null.
nlohmann::json stream_of(const nlohmann::json& probed, const std::string& type);

/// A short test video: pattern, optionally with a tone, H.264 in MP4.
std::filesystem::path make_clip(const std::filesystem::path& path, double seconds, int width,
                                int height, bool sound = true);
/// A still picture of the test pattern.
std::filesystem::path make_picture(const std::filesystem::path& path, int width = 320,
                                   int height = 240);

/// Processes of this machine whose command line contains `text`.
int programs_mentioning(const std::string& text);

}  // namespace velunor::converter::testing
