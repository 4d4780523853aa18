// The operations through which users steer their downloads.
#include <fmt/format.h>

#include <algorithm>

#include "core/files.h"
#include "core/text.h"
#include "core/user_error.h"
#include "downloader/manager.h"
#include "downloader/options.h"
#include "downloader/rules.h"
#include "security/limits.h"
#include "security/url_policy.h"

namespace velunor::downloader {

namespace fs = std::filesystem;
using Held = std::unique_lock<QueueLock>;

const std::string& Manager::owner(const Job& job) { return job.ip.empty() ? job.client : job.ip; }

nlohmann::ordered_json Manager::list(const std::string& client) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    Held held(cond);
    for (const auto& id : order) {
        const Job& job = *jobs.at(id);
        if (job.client == client) out.push_back(job.public_view());
    }
    return out;
}

Manager::JobPtr Manager::get(const std::string& client, const std::string& id) {
    Held held(cond);
    auto it = jobs.find(id);
    if (it == jobs.end() || it->second->client != client) return nullptr;
    return it->second;
}

nlohmann::ordered_json Manager::add(const std::string& client, const std::vector<std::string>& urls,
                                    const std::string& kind, const std::string& fmt, const std::string& quality,
                                    bool auto_meta, bool hold, const std::string& ip) {
    ValidOptions valid = valid_options(kind, fmt, quality);
    std::vector<std::string> links;
    for (const auto& raw : urls) {
        std::string link = trim(raw);
        if (starts_with(link, "http://") || starts_with(link, "https://")) links.push_back(link);
    }
    for (const auto& link : links) {
        if (!allowed_url(link, settings_.server, settings_.allowed_hosts)) {
            throw UserError(400,
                            "Auf der Website gehen nur Links von YouTube, SoundCloud, Instagram und TikTok. Für "
                            "andere Seiten gibt es das Programm zum Download.");
        }
    }
    if (!disk_ok(settings_.server, settings_.data_dir)) {
        throw UserError(400, "Der Server ist gerade ausgelastet – bitte später erneut versuchen.");
    }

    std::vector<JobPtr> created;
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    {
        Held held(cond);
        if (settings_.server) {
            int open_total = 0, open_visitor = 0;
            for (const auto& [id, job] : jobs) {
                if (!is_open(job->status)) continue;
                ++open_total;
                if (job->ip == ip) ++open_visitor;
            }
            int n = static_cast<int>(links.size());
            if (open_visitor + n > MAX_ACTIVE_JOBS_PER_IP) {
                throw UserError(400, fmt::format("Auf der Website sind höchstens {} offene Downloads gleichzeitig "
                                                 "möglich. Erst laden oder entfernen – oder das Programm nutzen.",
                                                 MAX_ACTIVE_JOBS_PER_IP));
            }
            if (open_total + n > MAX_JOBS_TOTAL) {
                throw UserError(400, "Der Server ist gerade ausgelastet – bitte später erneut versuchen.");
            }
        }
        for (const auto& link : links) {
            auto job = std::make_shared<Job>();
            job->url = link;
            job->client = client;
            job->kind = valid.kind;
            job->fmt = valid.fmt;
            job->quality = valid.quality;
            job->auto_meta = auto_meta;
            job->hold = hold;
            job->ip = ip;
            jobs[job->id] = job;
            order.push_back(job->id);
            created.push_back(job);
            // The answer shows the jobs as added, whatever a fast resolution does next.
            out.push_back(job->public_view());
        }
    }
    for (const auto& job : created) {
        resolver_->submit([this, job, life = lifetime_] {
            if (!life->enter()) return;
            try {
                resolve(job);
            } catch (...) {
            }
            life->leave();
        });
    }
    save();
    return out;
}

void Manager::set_options(const JobPtr& job, const std::string& kind, const std::string& fmt,
                          const std::string& quality) {
    {
        Held held(cond);
        const std::string& s = job->status;
        if (s == "running" || s == "processing" || s == "done") throw UserError(409, "Download läuft bereits");
        if (s == "paused" && (kind != job->kind || fmt != job->fmt)) {
            remove_quietly(settings_.work_dir / job->id);
            job->progress = 0;
        }
        ValidOptions valid = valid_options(kind, fmt, quality);
        job->kind = valid.kind;
        job->fmt = valid.fmt;
        job->quality = valid.quality;
    }
    save();
}

void Manager::start(const JobPtr& job, std::optional<bool> auto_meta) {
    {
        Held held(cond);
        if (auto_meta) job->auto_meta = *auto_meta;
        job->hold = false;
        if (job->status == "ready") job->status = "queued";
        cond.notify_all();
    }
    save();
}

void Manager::pause(const JobPtr& job) {
    {
        Held held(cond);
        if (is_active(job->status)) job->stop = "pause";
        else if (job->status == "queued" || job->status == "resolving") job->status = "paused";
    }
    save();
}

void Manager::resume(const JobPtr& job) {
    {
        Held held(cond);
        std::error_code ec;
        if (job->status == "done" && !fs::exists(job->filepath, ec)) {
            job->progress = 0;
            job->filepath.clear();
            job->filename.clear();
            job->status = "paused";
        }
        const std::string& s = job->status;
        if (s == "paused" || s == "error" || s == "cancelled") {
            job->status = "queued";
            job->error.clear();
            job->stop.reset();
            job->hold = false;
            cond.notify_all();
        }
    }
    save();
}

void Manager::cancel(const JobPtr& job) {
    {
        Held held(cond);
        if (is_active(job->status)) {
            job->stop = "cancel";
            return;  // the worker cleans up when it has stopped
        }
        const std::string& s = job->status;
        if (s == "queued" || s == "paused" || s == "error" || s == "resolving") {
            job->status = "cancelled";
            job->progress = 0;
        }
    }
    remove_quietly(settings_.work_dir / job->id);
    save();
}

void Manager::remove(const JobPtr& job) {
    std::string status;
    {
        Held held(cond);
        if (is_active(job->status)) job->stop = "cancel";
        jobs.erase(job->id);
        order.erase(std::remove(order.begin(), order.end(), job->id), order.end());
        status = job->status;
    }
    // A running job's worker deletes its folder when it stops; the file of a done job
    // belongs to the user.
    if (status != "done" && !is_active(status)) remove_quietly(settings_.work_dir / job->id);
    save();
}

void Manager::clear_finished(const std::string& client) {
    {
        Held held(cond);
        std::vector<std::string> kept;
        for (const auto& id : order) {
            const Job& job = *jobs.at(id);
            if (job.client == client && (job.status == "done" || job.status == "cancelled")) {
                jobs.erase(id);
            } else {
                kept.push_back(id);
            }
        }
        order = std::move(kept);
    }
    save();
}

std::vector<std::string> Manager::own_list(const std::string& client) {
    std::vector<std::string> own;
    for (const auto& id : order) {
        if (jobs.at(id)->client == client) own.push_back(id);
    }
    return own;
}

void Manager::apply_order(const std::string& client, const std::vector<std::string>& own) {
    Held held(cond);
    apply_own_order(order, own, [&](const std::string& id) { return jobs.at(id)->client == client; });
    cond.notify_all();
    save();
}

void Manager::move(const JobPtr& job, std::string_view target) {
    Held held(cond);
    if (!jobs.count(job->id)) return;
    apply_order(job->client, moved(own_list(job->client), job->id, target));
}

void Manager::reorder(const std::string& client, const std::vector<std::string>& ids) {
    Held held(cond);
    apply_order(client, reordered(own_list(client), ids));
}

void Manager::bulk(const std::string& client, std::string_view action, std::optional<bool> auto_meta) {
    std::vector<JobPtr> mine;
    {
        Held held(cond);
        for (const auto& id : order) {
            if (jobs.at(id)->client == client) mine.push_back(jobs.at(id));
        }
    }
    for (const auto& job : mine) {
        std::string status;
        bool hold;
        {
            Held held(cond);
            status = job->status;
            hold = job->hold;
        }
        if (action == "start" && (status == "ready" || (status == "resolving" && hold))) start(job, auto_meta);
        else if (action == "pause" && (is_active(status) || status == "queued" || status == "resolving")) pause(job);
        else if (action == "resume" && status == "paused") resume(job);
        else if (action == "cancel" && status != "done" && status != "cancelled" && status != "ready") cancel(job);
    }
}

void Manager::cleanup(double max_age_s) {
    {
        Held held(cond);
        double now = Job::now_seconds();
        std::vector<std::string> kept;
        for (const auto& id : order) {
            const JobPtr& job = jobs.at(id);
            double since = job->finished.value_or(job->created);
            if (now - since > max_age_s && !is_active(job->status)) {
                if (!job->filepath.empty()) {
                    std::error_code ec;
                    fs::remove(job->filepath, ec);
                }
                remove_quietly(settings_.work_dir / job->id);
                jobs.erase(id);
            } else {
                kept.push_back(id);
            }
        }
        order = std::move(kept);
    }
    save();
}

bool Manager::rename_file(const std::string& client, const std::string& id, const fs::path& path,
                          const std::string& name) {
    {
        Held held(cond);
        auto it = jobs.find(id);
        if (it == jobs.end() || it->second->client != client) return false;
        it->second->filepath = path.string();
        it->second->filename = name;
    }
    save();
    return true;
}

bool Manager::busy() {
    Held held(cond);
    return std::any_of(jobs.begin(), jobs.end(), [](const auto& entry) {
        const std::string& s = entry.second->status;
        return s == "resolving" || s == "queued" || s == "running" || s == "processing";
    });
}

}  // namespace velunor::downloader
