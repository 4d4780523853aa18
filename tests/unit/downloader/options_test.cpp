/*
 * Checks how user-supplied option strings become typed values, using two tables and a few direct
 * calls. valid_options has to return a usable triple for whatever text it gets, settling the kind
 * first, then the format within that kind, then the quality for the resulting format. The status
 * table sends names through parse_status and back through status_name, then checks which group the
 * status belongs to.
 */
#include "downloader/options.h"

#include <gtest/gtest.h>

#include "downloader/job.h"

namespace velunor::downloader {
namespace {

TEST(DownloaderOptions, InvalidValuesFallBackPerKind) {
    struct Case {
        const char* kind;
        const char* fmt;
        const char* quality;
        ValidOptions expected;
    };
    // A bad quality falls back by format: "1080" becomes "320" for mp3, while "999" becomes "best"
    // for flac. For {"video", "mp3", "320"} the kind holds, mp3 gives way to mp4, and 320 then
    // gives way to 1080. "Video" with a capital is an unknown kind, so even its valid mkv and 720
    // are dropped.
    const Case cases[] = {
        {"image", "gif", "999", {MediaKind::Audio, "mp3", "320"}},
        {"", "", "", {MediaKind::Audio, "mp3", "320"}},
        {"audio", "flac", "999", {MediaKind::Audio, "flac", "best"}},
        {"audio", "wav", "", {MediaKind::Audio, "wav", "best"}},
        {"audio", "opus", "best", {MediaKind::Audio, "opus", "best"}},
        {"audio", "flac", "256", {MediaKind::Audio, "flac", "256"}},
        {"audio", "m4a", "128", {MediaKind::Audio, "m4a", "128"}},
        {"audio", "ogg", "best", {MediaKind::Audio, "mp3", "320"}},
        {"audio", "mp3", "1080", {MediaKind::Audio, "mp3", "320"}},
        // The fallback format decides the fallback quality.
        {"audio", "aiff", "x", {MediaKind::Audio, "mp3", "320"}},
        {"video", "avi", "999", {MediaKind::Video, "mp4", "1080"}},
        {"video", "mkv", "best", {MediaKind::Video, "mkv", "best"}},
        {"video", "webm", "360", {MediaKind::Video, "webm", "360"}},
        {"video", "mp3", "320", {MediaKind::Video, "mp4", "1080"}},
        {"Video", "mkv", "720", {MediaKind::Audio, "mp3", "320"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(valid_options(c.kind, c.fmt, c.quality), c.expected)
            << c.kind << "/" << c.fmt << "/" << c.quality;
    }
}

TEST(DownloaderOptions, StatusSetsAndNames) {
    struct Case {
        const char* name;
        bool active, open;
    } cases[] = {{"running", true, true}, {"processing", true, true}, {"resolving", false, true},
                 {"ready", false, true},  {"queued", false, true},    {"paused", false, true},
                 {"done", false, false},  {"error", false, false},    {"cancelled", false, false}};
    // In this table the active statuses are a subset of the open ones: resolving, ready, queued
    // and paused are open without being active.
    for (const auto& k : cases) {
        auto status = parse_status(k.name);
        ASSERT_TRUE(status) << k.name;
        EXPECT_EQ(status_name(*status), k.name);
        EXPECT_EQ(is_active(*status), k.active) << k.name;
        EXPECT_EQ(is_open(*status), k.open) << k.name;
    }
    EXPECT_FALSE(parse_status("Running"));
    EXPECT_EQ(parse_stop("pause"), StopRequest::Pause);
    EXPECT_EQ(parse_stop("cancel"), StopRequest::Cancel);
    EXPECT_FALSE(parse_stop("halt"));
}

}  // namespace
}  // namespace velunor::downloader
