// Reading what a link stands for without adding it to the queue.
#include <algorithm>

#include "core/logging.h"
#include "core/text.h"
#include "core/user_error.h"
#include "downloader/manager.h"
#include "downloader/rules.h"

namespace velunor::downloader {

Listing Manager::list_entries(const std::string& url, std::optional<int> max_entries,
                              const std::function<bool()>& stop) const {
    EngineOptions options = engine_base(user_settings());
    options.flat_playlist = true;
    if (max_entries) options.playlistend = *max_entries;
    EngineOutcome outcome;
    try {
        outcome = engine_->extract(options, url, EngineCall::Resolve, {.stop = [this, &stop] {
                                       return stop_flag_.load() || (stop && stop());
                                   }});
    } catch (const std::exception& e) {
        log().error("Auflösung von {} fehlgeschlagen: {}", url, e.what());
        outcome.error = e.what();
    }
    if (outcome.stopped || stop_flag_)
        throw UserError(ErrorKind::Busy,
                        "Der Server ist gerade ausgelastet – bitte später erneut versuchen.");
    const nlohmann::json& info = outcome.info;
    if (!outcome.ok || !info.is_object()) {
        Failure f = engine_failure(outcome.error);
        throw UserError(ErrorKind::BadInput, UserMessage::format("{}", f.error), outcome.error);
    }

    Listing listing;
    listing.title = text_of(info, "title");
    auto entry_of = [&](const nlohmann::json& e, int index) {
        ListedEntry entry;
        entry.url = text_of(e, "webpage_url");
        if (entry.url.empty()) entry.url = text_of(e, "url");
        if (!entry.url.empty() && !starts_with(entry.url, "http"))
            entry.url = watch_url(settings_.video_host, entry.url);
        entry.id = text_of(e, "id");
        if (entry.id.empty()) entry.id = entry.url;
        entry.title = text_of(e, "title");
        entry.thumbnail = thumb(e);
        entry.duration = engine_number(e, "duration");
        entry.index = index;
        return entry;
    };
    if (text_of(info, "_type") != "playlist") {
        ListedEntry entry = entry_of(info, 1);
        if (entry.url.empty()) entry.url = url;
        listing.entries.push_back(std::move(entry));
        listing.total = 1;
        return listing;
    }
    listing.playlist = true;
    if (auto it = info.find("entries"); it != info.end() && it->is_array()) {
        int index = 0;
        for (const auto& e : *it) {
            ++index;
            if (!e.is_object() || e.empty()) continue;
            ListedEntry entry = entry_of(e, index);
            if (!entry.url.empty()) listing.entries.push_back(std::move(entry));
        }
    }
    listing.total = listing.entries.size();
    if (auto count = engine_number(info, "playlist_count"))
        listing.total = std::max(listing.total, static_cast<std::size_t>(*count));
    return listing;
}

}  // namespace velunor::downloader
