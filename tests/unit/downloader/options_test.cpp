#include "downloader/options.h"

#include <gtest/gtest.h>

namespace velunor::downloader {
namespace {

TEST(DownloaderOptions, InvalidValuesFallBackPerKind) {
    struct Case {
        const char* kind;
        const char* fmt;
        const char* quality;
        ValidOptions expected;
    };
    const Case cases[] = {
        {"image", "gif", "999", {"audio", "mp3", "320"}},
        {"", "", "", {"audio", "mp3", "320"}},
        {"audio", "flac", "999", {"audio", "flac", "best"}},
        {"audio", "wav", "", {"audio", "wav", "best"}},
        {"audio", "opus", "best", {"audio", "opus", "best"}},
        {"audio", "flac", "256", {"audio", "flac", "256"}},
        {"audio", "m4a", "128", {"audio", "m4a", "128"}},
        {"audio", "ogg", "best", {"audio", "mp3", "320"}},
        {"audio", "mp3", "1080", {"audio", "mp3", "320"}},
        // The fallback format decides the fallback quality.
        {"audio", "aiff", "x", {"audio", "mp3", "320"}},
        {"video", "avi", "999", {"video", "mp4", "1080"}},
        {"video", "mkv", "best", {"video", "mkv", "best"}},
        {"video", "webm", "360", {"video", "webm", "360"}},
        {"video", "mp3", "320", {"video", "mp4", "1080"}},
        {"Video", "mkv", "720", {"audio", "mp3", "320"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(valid_options(c.kind, c.fmt, c.quality), c.expected)
            << c.kind << "/" << c.fmt << "/" << c.quality;
    }
}

TEST(DownloaderOptions, StatusSets) {
    for (const char* s : {"running", "processing"}) {
        EXPECT_TRUE(is_active(s)) << s;
        EXPECT_TRUE(is_open(s)) << s;
    }
    for (const char* s : {"resolving", "ready", "queued", "paused"}) {
        EXPECT_FALSE(is_active(s)) << s;
        EXPECT_TRUE(is_open(s)) << s;
    }
    for (const char* s : {"done", "error", "cancelled"}) {
        EXPECT_FALSE(is_active(s)) << s;
        EXPECT_FALSE(is_open(s)) << s;
    }
}

}  // namespace
}  // namespace velunor::downloader
