/*
 * Builds one spdlog logger on first use and hands out that same one afterwards; `setup_logging`
 * merely forces the first use early. Time, level, logger name and message are laid out by a
 * pattern formatter, whose level text comes from a custom flag instead of spdlog's own level
 * names.
 */
#include "core/logging.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <mutex>

namespace velunor {

namespace {

/// The level name in capitals, as INFO, WARNING, ERROR.
class LevelName : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
            case spdlog::level::trace:
                name = "TRACE";
                break;
            case spdlog::level::debug:
                name = "DEBUG";
                break;
            case spdlog::level::info:
                name = "INFO";
                break;
            case spdlog::level::warn:
                name = "WARNING";
                break;
            case spdlog::level::err:
                name = "ERROR";
                break;
            case spdlog::level::critical:
                name = "CRITICAL";
                break;
            default:
                name = "NOTSET";
        }
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        // spdlog clones a formatter together with its custom flags; this one has no state, so a
        // new object is a full copy.
        return std::make_unique<LevelName>();
    }
};

std::shared_ptr<spdlog::logger> make_logger() {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto logger = std::make_shared<spdlog::logger>("korvant", sink);
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // The flag has to be registered before `set_pattern`, which looks up `%*` while it compiles
    // the pattern.
    formatter->add_flag<LevelName>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e %* %n: %v");
    logger->set_formatter(std::move(formatter));
    logger->set_level(spdlog::level::info);
    // Equal to the logger's level, so each line that is let through is flushed at once.
    logger->flush_on(spdlog::level::info);
    return logger;
}

}  // namespace

void setup_logging() {
    (void)log();
}

spdlog::logger& log() {
    // C++ runs this initialisation once, even when several threads make the first call together.
    static std::shared_ptr<spdlog::logger> logger = make_logger();
    return *logger;
}

}  // namespace velunor
