#include "downloader/manager.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <system_error>
#include <unordered_set>

#include "core/files.h"
#include "core/json_writer.h"
#include "downloader/options.h"

namespace velunor::downloader {

namespace fs = std::filesystem;

namespace {

std::string utc_stamp() {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

// Keeps the unreadable state file under a new name beside it, so that the save that
// follows a failed load does not destroy jobs nobody could read back. A hard link
// keeps the exact bytes without reading them and refuses to replace a kept copy; saves
// replace jobs.json by renaming a new file over it, so the link keeps the old bytes.
void keep_broken(const fs::path& file) {
    std::string base = file.string() + ".broken-" + utc_stamp();
    for (int n = 0; n < 1000; ++n) {
        fs::path kept = n == 0 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
        if (::link(file.c_str(), kept.c_str()) == 0) return;
        if (errno == EEXIST) continue;
        // A file system without hard links: a copy, which never overwrites either.
        std::error_code ec;
        if (fs::copy_file(file, kept, fs::copy_options::none, ec)) return;
        if (!fs::exists(kept, ec)) return;
    }
}

}  // namespace

Manager::Manager(fs::path state_file, QueueSettings settings)
    : state_file_(std::move(state_file)), settings_(std::move(settings)) {
    load();
    resolver_ = std::make_unique<ThreadPool>(4, "resolve");
    // Workers start only after loading, so interrupted jobs are picked up at once.
    for (int i = 0; i < settings_.parallel; ++i) {
        std::thread([this, i] { worker(i); }).detach();
    }
}

Manager::~Manager() {
    shutting_down_ = true;
    lifetime_->close();
}

std::size_t Manager::job_count() {
    std::lock_guard held(cond);
    return jobs.size();
}

void Manager::save() noexcept {
    try {
        nlohmann::ordered_json snapshot = nlohmann::ordered_json::array();
        std::uint64_t seq = 0;
        {
            std::lock_guard held(cond);
            seq = ++snapshot_seq_;
            for (const std::string& id : order) {
                auto it = jobs.find(id);
                if (it == jobs.end() || it->second->status == "cancelled") continue;
                snapshot.push_back(it->second->to_json());
            }
        }
        std::string text = write_json_line(snapshot);

        std::lock_guard writing(write_mutex_);
        if (seq < written_seq_) return;  // a newer snapshot is on disk already
        write_file_atomic(state_file_, text);
        written_seq_ = seq;
    } catch (...) {
        // The queue in memory is unaffected; the next save writes it again.
    }
}

void Manager::load() {
    std::error_code ec;
    if (!fs::exists(state_file_, ec)) return;

    std::optional<std::string> text = read_file(state_file_);
    nlohmann::ordered_json records;
    bool whole = text.has_value();
    if (whole) {
        records = nlohmann::ordered_json::parse(*text, nullptr, false);
        whole = records.is_array();
    }

    std::lock_guard held(cond);
    if (whole) {
        std::unordered_set<std::string> seen;
        for (const auto& record : records) {
            Job job;
            try {
                job = Job::from_json(record);
            } catch (const BadRecord&) {
                whole = false;
                break;
            }
            // A second record with a known id would break the table/order pairing.
            if (!seen.insert(job.id).second) {
                whole = false;
                break;
            }
            job.stop.reset();
            if (is_active(job.status)) {
                job.status = "queued";
            } else if (job.status == "resolving") {
                // Not resolved again: it downloads later from its link as it stands.
                job.status = job.hold ? "ready" : "queued";
            }
            std::string id = job.id;
            order.push_back(id);
            jobs.emplace(std::move(id), std::make_shared<Job>(std::move(job)));
        }
    }
    if (!whole) keep_broken(state_file_);
}

}  // namespace velunor::downloader
