// Reading what a link stands for without adding it to the queue.
#include <algorithm>

#include "core/failure.h"
#include "core/logging.h"
#include "core/text.h"
#include "core/user_error.h"
#include "downloader/manager.h"
#include "downloader/rules.h"
#include "security/limits.h"

namespace velunor::downloader {

// Asks the engine what a link stands for and turns its JSON answer into a `Listing`, leaving the
// job table untouched. `inspect` builds on `list_entries`: it checks the link, reads it once or
// twice through the `listed` wrapper, which rewords engine failures, and hands the result to
// `finish`, which cuts it to the mode's limit. A stop surfaces as Busy and a failed reading as
// BadInput, and `inspect` depends on that difference when it decides whether a playlist failure
// may be ignored.
Listing Manager::list_entries(const std::string& url, std::optional<int> max_entries,
                              const std::function<bool()>& stop, ListScope scope) const {
    EngineOptions options = engine_base(user_settings());
    options.flat_playlist = true;
    options.whole_playlist = scope == ListScope::WholePlaylist;
    if (max_entries) options.playlistend = *max_entries;
    EngineOutcome outcome;
    try {
        // Polled during the call, so either the queue's shutdown or the caller's own `stop` can
        // end it; an empty `stop` is skipped, since calling an empty `std::function` throws.
        outcome = engine_->extract(options, url, EngineCall::Resolve, {.stop = [this, &stop] {
                                       return stop_flag_.load() || (stop && stop());
                                   }});
    } catch (const std::exception& e) {
        log().error("Auflösung von {} fehlgeschlagen: {}", url, e.what());
        outcome.error = e.what();
    }
    // Tested before the failure branch, or an interrupted call would be reported as a bad link.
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
        // Flat entries may carry something other than a web address in `url`; whatever does not
        // start with "http" goes through `watch_url` with the configured host.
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
        // A single item is listed even when the engine names no address for it: the requested link
        // stands in.
        if (entry.url.empty()) entry.url = url;
        listing.entries.push_back(std::move(entry));
        listing.total = 1;
        return listing;
    }
    listing.playlist = true;
    if (auto it = info.find("entries"); it != info.end() && it->is_array()) {
        int index = 0;
        for (const auto& e : *it) {
            // Counted before unusable entries are skipped, so positions stay those of the
            // playlist: with an empty second entry, the first and third keep 1 and 3.
            ++index;
            if (!e.is_object() || e.empty()) continue;
            ListedEntry entry = entry_of(e, index);
            if (!entry.url.empty()) listing.entries.push_back(std::move(entry));
        }
    }
    listing.total = listing.entries.size();
    // The larger number wins: 1000 listed of a stated 1500 gives 1500, while 5 listed against a
    // stated 3 gives 5.
    if (auto count = engine_number(info, "playlist_count"))
        listing.total = std::max(listing.total, static_cast<std::size_t>(*count));
    return listing;
}

Inspection Manager::inspect(const std::string& url, const std::function<bool()>& stop) const {
    std::vector<std::string> links = checked_links({url});
    if (links.empty()) throw UserError(ErrorKind::BadInput, "Keine gültigen Links");
    const std::string& link = links.front();

    Inspection out;
    std::optional<int> bound;
    if (settings_.mode == Mode::Server) {
        // The queue takes the first MAX_PLAYLIST; listing further tells the visitor
        // how much is left out instead of cutting the list without a word.
        out.limit = MAX_PLAYLIST;
        bound = INSPECT_LISTING_BOUND;
    }
    // Someone about to choose wants the reason in words, not the engine's text; only
    // a failure without a known cause keeps that text.
    auto listed = [&](const std::string& target, ListScope scope) {
        try {
            return list_entries(target, bound, stop, scope);
        } catch (const UserError& e) {
            // Only engine failures carry both BadInput and a log text; Busy and the rest pass on
            // unchanged.
            if (e.kind() != ErrorKind::BadInput || e.log_text().empty()) throw;
            Explanation why = explain_failure(
                e.log_text(), Work::Download,
                {.mode = settings_.mode, .update_pending = settings_.update_pending()});
            std::string text =
                why.cause == Cause::Unexpected ? for_visitor(e.what(), settings_.mode) : why.hint;
            throw UserError(ErrorKind::BadInput, UserMessage::format("{}", text), e.log_text());
        }
    };
    // Moves `out` away, so it may run only once, as the last step. `total` is left alone by the
    // cut and still tells the full size.
    auto finish = [&](Listing listing) {
        if (out.limit && listing.entries.size() > static_cast<std::size_t>(*out.limit))
            listing.entries.resize(static_cast<std::size_t>(*out.limit));
        out.listing = std::move(listing);
        return std::move(out);
    };

    std::optional<std::string> alone = video_without_playlist(link, settings_.video_host);
    if (!alone) return finish(listed(link, ListScope::Link));
    Listing video = listed(*alone, ListScope::Link);
    // Without exactly the expected single item there is nothing to offer beside a playlist, so
    // this first reading is the answer.
    if (video.playlist || video.entries.empty()) return finish(std::move(video));
    Listing playlist;
    try {
        playlist = listed(link, ListScope::WholePlaylist);
    } catch (const UserError& e) {
        // A stop must end the whole inspection instead of passing for an unreadable playlist.
        if (e.kind() == ErrorKind::Busy) throw;
        // A private or vanished playlist leaves the video, which is what the link
        // downloads anyway.
        log().info("Playlist zu {} nicht lesbar: {}", link, e.log_text());
    }
    // Also reached after a caught failure, where `playlist` still has its defaults and the video
    // alone is returned.
    if (!playlist.playlist || playlist.entries.empty()) return finish(std::move(video));
    out.video = std::move(video.entries.front());
    return finish(std::move(playlist));
}

}  // namespace velunor::downloader
