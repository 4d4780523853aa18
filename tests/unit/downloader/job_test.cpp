/*
 * Checks the forms a job takes: a new object, the record written by to_json(), the record read
 * back by from_json(), and the view given to clients. Key order matters throughout, so keys()
 * lists the names as they stand in the ordered JSON object. The expected view is built from the
 * record itself, which ties the two together: a field added to the record must show in the view or
 * be named among the hidden ones. The choice of a thumbnail is checked apart, on bare information
 * records.
 */
#include "downloader/job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/json_writer.h"
#include "support/temp_dir.h"

namespace velunor::downloader {
namespace {

using Json = nlohmann::ordered_json;

std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
}

// A new id has twelve lowercase hex digits and differs between two jobs. The lower bound on
// `created` catches a time left at zero, and `meta` must start as an empty object, not as null.
TEST(DownloaderJob, NewJobStartsWithCreationValues) {
    Job a, b;
    EXPECT_EQ(a.id.size(), 12u);
    EXPECT_EQ(a.id.find_first_not_of("0123456789abcdef"), std::string::npos) << a.id;
    EXPECT_NE(a.id, b.id);
    EXPECT_GT(a.created, 1.7e9);
    EXPECT_EQ(write_json_line(Json{{"x", a.meta}}), R"({"x": {}})");

    // The list fixes the sequence as well as the names; `hint` is not among them, so it is not
    // stored.
    const std::vector<std::string> expected = {
        "url",        "client",   "kind",   "fmt",      "quality",   "auto_meta", "hold",
        "ip",         "id",       "status", "phase",    "progress",  "speed",     "eta",
        "downloaded", "total",    "title",  "uploader", "thumbnail", "duration",  "site",
        "filename",   "filepath", "error",  "meta",     "created",   "finished",  "stop"};
    EXPECT_EQ(keys(a.to_json()), expected);
}

TEST(DownloaderJob, ReadsExactlyTheRecordsKeys) {
    // The integer 5 must be read into the floating-point progress, and null is allowed for speed,
    // which then stays unset.
    Json record = {{"client", "c-1"}, {"url", "https://a.test/x"}, {"title", "T"},
                   {"eta", 12},       {"speed", nullptr},          {"progress", 5}};
    Job job = Job::from_json(record);
    EXPECT_EQ(job.url, "https://a.test/x");
    EXPECT_EQ(job.client, "c-1");
    EXPECT_EQ(job.title, "T");
    EXPECT_EQ(job.eta, 12);
    EXPECT_FALSE(job.speed);
    EXPECT_DOUBLE_EQ(job.progress, 5.0);
    // Keys the record lacks keep the values of a new job.
    EXPECT_EQ(job.status, JobStatus::Resolving);
    EXPECT_EQ(job.kind, MediaKind::Audio);
    EXPECT_EQ(job.quality, "320");
    EXPECT_TRUE(job.auto_meta);
    EXPECT_EQ(job.id.size(), 12u);

    // Each record breaks one rule: an unknown key, a missing url or client, a value of the wrong
    // type, an unknown status or stop name, or no object at all. Null is refused for progress
    // although speed accepts it.
    const Json bad_records[] = {
        {{"url", "u"}, {"client", "c"}, {"colour", "red"}},
        {{"url", "u"}},
        {{"client", "c"}},
        {{"url", "u"}, {"client", "c"}, {"hold", "yes"}},
        {{"url", "u"}, {"client", 7}},
        {{"url", "u"}, {"client", "c"}, {"meta", "none"}},
        {{"url", "u"}, {"client", "c"}, {"progress", nullptr}},
        {{"url", "u"}, {"client", "c"}, {"status", "sleeping"}},
        {{"url", "u"}, {"client", "c"}, {"stop", "halt"}},
        Json::array({"url", "client"}),
        "just text",
    };
    for (const Json& record : bad_records) {
        EXPECT_THROW(Job::from_json(record), BadRecord) << record.dump();
    }
}

TEST(DownloaderJob, PublicViewHidesOwnerPathsAndStop) {
    velunor::testing::TempDir dir;
    velunor::testing::write_text(dir / "song.mp3", "x");

    Job job;
    job.client = "secret-client";
    job.ip = "10.0.0.1";
    job.stop = StopRequest::Pause;
    job.meta = {{"source", "itunes"}};

    struct Case {
        const char* status;
        std::string filepath;
        bool missing;
    };
    // Only a done job can count as missing, and an empty path counts as a missing file. The failed
    // job's path leads nowhere either, yet its flag stays false.
    const Case cases[] = {
        {"done", (dir / "song.mp3").string(), false},
        {"done", (dir / "gone.mp3").string(), true},
        {"done", "", true},
        {"error", (dir / "gone.mp3").string(), false},
        {"paused", "", false},
    };
    for (const Case& c : cases) {
        // The optional is dereferenced unchecked, so the names in the cases must be ones
        // parse_status() knows.
        job.status = *parse_status(c.status);
        job.filepath = c.filepath;
        Json view = job.public_view();
        EXPECT_EQ(view["missing"], c.missing) << c.status << " " << c.filepath;
        std::vector<std::string> expected = keys(job.to_json());
        std::erase_if(expected, [](const std::string& k) {
            return k == "client" || k == "filepath" || k == "stop" || k == "ip";
        });
        // The hint stands beside the error it explains, and only in the view.
        expected.insert(std::find(expected.begin(), expected.end(), "error") + 1, "hint");
        expected.push_back("missing");
        expected.push_back("actions");
        EXPECT_EQ(keys(view), expected);
    }
}

TEST(DownloaderJob, ThumbnailOfAnInformationRecord) {
    struct Case {
        const char* info;
        const char* expected;
    };
    // A non-empty `thumbnail` wins; otherwise the last list entry is taken, so "a" and "b" give
    // "b". If that last entry has no url, the result is empty and the search does not go back to
    // "a".
    const Case cases[] = {
        {R"({"thumbnail": "https://i.test/a.jpg", "thumbnails": [{"url": "b"}]})",
         "https://i.test/a.jpg"},
        {R"({"thumbnail": "", "thumbnails": [{"url": "a"}, {"url": "b"}]})", "b"},
        {R"({"thumbnail": null, "thumbnails": [{"url": "a"}, {"id": "2"}]})", ""},
        {R"({"thumbnails": []})", ""},
        {R"({"thumbnails": null})", ""},
        {R"({"title": "x"})", ""},
    };
    for (const Case& c : cases) {
        // The plain and the ordered JSON object are different types, and thumb() has to give the
        // same answer for both.
        EXPECT_EQ(thumb(nlohmann::json::parse(c.info)), c.expected) << c.info;
        EXPECT_EQ(thumb(nlohmann::ordered_json::parse(c.info)), c.expected) << c.info;
    }
}

}  // namespace
}  // namespace velunor::downloader
