#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "converter/catalogue.h"
#include "converter/task_run.h"
#include "core/children.h"

namespace velunor::converter {

/// Encoder settings of one conversion quality ("high", "medium", "small"; any other
/// name reads as "high"). Bit rates are ffmpeg option values.
struct QualitySettings {
    std::string_view mp3, aac, opus;
    int crf;  ///< H.264; VP9 uses crf + 12
    int mpeg4_quantiser;
    std::string_view wmv;
    int gif_width;
};
QualitySettings quality_settings(std::string_view quality);

/// The arguments between the input and the progress options for a target, quality
/// and input category. Throws ConversionError "Ziel {target} wird für {category}
/// nicht unterstützt" for a pair without a rule.
std::vector<std::string> ffmpeg_args(std::string_view target, std::string_view quality,
                                     std::string_view category, const EncoderSet& encoders);

/// The whole command line: program, input, target arguments, progress on standard
/// output, output path.
std::vector<std::string> ffmpeg_command(const std::filesystem::path& ffmpeg,
                                        const std::filesystem::path& source,
                                        const std::vector<std::string>& args,
                                        const std::filesystem::path& out);

/// The playing time in seconds from the "  Duration: 00:03:25.47, start: ..." line
/// that ffmpeg writes about its input; nullopt for other lines and for "N/A".
std::optional<double> duration_from_header(std::string_view line);

/// The percentage an `out_time_us=` progress line stands for, at most 99.0 and
/// rounded to one decimal; nullopt for other lines or without a known duration.
std::optional<double> progress_from_line(std::string_view line, double duration);

/// The last three non-empty lines of ffmpeg's error output, trimmed. Keeps no more
/// than it reports, however much ffmpeg writes.
class ErrorTail {
  public:
    void add(std::string_view line);
    /// "ffmpeg-Fehler: " and the kept lines joined by " | ".
    std::string failure() const;

  private:
    std::deque<std::string> lines_;
};

/// "Abgebrochen: länger als {minutes} Minuten – ..." for a limit in seconds.
std::string time_limit_text(long long limit_s);

/// Throws ConversionError when an image input's header states no size or one over
/// the picture bounds (`check_picture`), before ffmpeg could allocate for it.
void require_picture_fits(const std::filesystem::path& source);

/// What the ffmpeg runner needs of the configuration.
struct FfmpegSetup {
    std::optional<std::filesystem::path> ffmpeg;
    const EncoderSet* encoders = nullptr;
    /// The kill limit of server mode; none in local mode.
    std::optional<std::chrono::seconds> time_limit;
    /// The owner's set of children that ffmpeg enters while it runs.
    std::shared_ptr<ChildSet> children;
};

/// Converts audio, video and images with ffmpeg: writes `out`, or throws
/// ConversionError with the text for the user; returns normally when the task is
/// cancelled while it works (the caller discards the output).
void run_ffmpeg(TaskRun& run, std::string_view category, const std::filesystem::path& out,
                const FfmpegSetup& setup);

}  // namespace velunor::converter
