/*
 * Serves media files and prepared pages from one loopback server running in a background thread.
 * The /media/ route is registered first because httplib takes the first pattern that matches, and
 * the second one matches every path. page, video_page and feed all end up in the same map. Test
 * and handlers share the maps and header logs under the mutex, which is not held while a body is
 * streamed or a delay runs.
 */
#include "support/fake_platform.h"

#include <chrono>
#include <fstream>

namespace velunor::testing {

namespace fs = std::filesystem;

FakePlatform::FakePlatform(fs::path media_dir) : media_dir_(std::move(media_dir)) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(16); };
    // One name without a slash: /media/a/b.mp3 does not match and goes to the page route.
    server_.Get(R"(/media/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        fs::path file = media_dir_ / req.matches[1].str();
        std::error_code ec;
        // The error_code form makes a missing file a 404 instead of an exception. Such requests
        // return before their Range and Cookie headers are recorded.
        if (!fs::is_regular_file(file, ec)) {
            res.status = 404;
            return;
        }
        {
            std::lock_guard lock(mutex_);
            if (req.has_header("Range")) ranges_.push_back(req.get_header_value("Range"));
            if (req.has_header("Cookie")) cookies_.push_back(req.get_header_value("Cookie"));
        }
        auto size = fs::file_size(file);
        std::string type = file.extension() == ".mp3"   ? "audio/mpeg"
                           : file.extension() == ".m4a" ? "audio/mp4"
                           : file.extension() == ".jpg" ? "image/jpeg"
                                                        : "video/mp4";
        res.set_header("Accept-Ranges", "bytes");
        // A download killed after its last byte but before the engine renamed the
        // .part file asks from the end: answered as real servers do, not with an empty
        // 206 (httplib's own answer), which the engine takes for a failure.
        if (!req.ranges.empty() && req.ranges[0].first >= 0 &&
            static_cast<std::uintmax_t>(req.ranges[0].first) >= size) {
            res.status = 416;
            res.set_header("Content-Range", "bytes */" + std::to_string(size));
            return;
        }
        // httplib calls this again with the next offset and the remaining length until the answer
        // is complete, and works out the offsets of a Range itself. Opening the file on each call
        // means no state has to be kept between calls.
        res.set_content_provider(
            size, type, [this, file](size_t offset, size_t length, httplib::DataSink& sink) {
                std::ifstream in(file, std::ios::binary);
                in.seekg(static_cast<std::streamoff>(offset));
                std::size_t chunk = 65536;
                // Bounded by length so that a range does not run past its end: "bytes=0-99" reads
                // 100 bytes.
                std::vector<char> buffer(std::min(chunk, length));
                in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                std::size_t got = static_cast<std::size_t>(in.gcount());
                // Nothing read, for instance because the file has shrunk or gone: false aborts the
                // answer, as true would bring the same offset again.
                if (got == 0) return false;
                // Read for each piece, so a test can change the speed during a download. 65536
                // bytes at 32768 per second wait 2 seconds.
                if (std::size_t rate = throttle_; rate > 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(got * 1000000 / rate));
                }
                return sink.write(buffer.data(), got);
            });
    });
    server_.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
        std::pair<std::string, std::string> page;
        std::chrono::milliseconds wait{0};
        {
            std::lock_guard lock(mutex_);
            // A page added with its query answers only that query; else the path counts.
            auto it = pages_.find(req.target);
            // target includes the query and path does not: "/watch?v=a" is looked up as such
            // first, then as "/watch".
            if (it == pages_.end()) it = pages_.find(req.path);
            if (it == pages_.end()) {
                res.status = 404;
                res.set_content("not here", "text/plain");
                return;
            }
            page = it->second;
            // Looked up by the key of the page that was found, so a delay set for "/watch" does
            // not hold back a page stored as "/watch?v=a".
            if (auto d = delays_.find(it->first); d != delays_.end()) wait = d->second;
        }
        // Sleeps on a copy with the mutex released, so only this request waits.
        std::this_thread::sleep_for(wait);
        res.set_content(page.second, page.first);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

FakePlatform::~FakePlatform() {
    server_.stop();
    thread_.join();
}

std::string FakePlatform::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FakePlatform::page(const std::string& path, const std::string& type, const std::string& body) {
    std::lock_guard lock(mutex_);
    pages_[path] = {type, body};
}

void FakePlatform::video_page(const std::string& path, const std::string& json_ld) {
    // json_ld is inserted as it is, so it must not contain "</script>", which would end the
    // element early.
    page(path, "text/html",
         "<html><head><title>Video</title><script type=\"application/ld+json\">" + json_ld +
             "</script></head><body></body></html>");
}

void FakePlatform::delay(const std::string& path, std::chrono::milliseconds wait) {
    std::lock_guard lock(mutex_);
    delays_[path] = wait;
}

void FakePlatform::feed(const std::string& path,
                        const std::vector<std::pair<std::string, std::string>>& items) {
    // Titles and file names go into the XML unescaped, so they must not contain characters such as
    // & or <.
    std::string rss = R"(<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0"><channel><title>Liste</title><link>)" +
                      url("/") + R"(</link><description>x</description>)";
    for (const auto& [title, file] : items) {
        std::error_code ec;
        // A file missing from the folder does not throw here; its length becomes file_size's error
        // value, 18446744073709551615.
        auto size = fs::file_size(media_dir_ / file, ec);
        rss += "<item><title>" + title + "</title><guid>" + file + "</guid><enclosure url=\"" +
               media_url(file) + "\" length=\"" + std::to_string(size) +
               "\" type=\"audio/mpeg\"/></item>";
    }
    rss += "</channel></rss>";
    page(path, "application/rss+xml", rss);
}

std::vector<std::string> FakePlatform::ranges_seen() const {
    std::lock_guard lock(mutex_);
    return ranges_;
}

std::vector<std::string> FakePlatform::cookies_seen() const {
    std::lock_guard lock(mutex_);
    return cookies_;
}

}  // namespace velunor::testing
