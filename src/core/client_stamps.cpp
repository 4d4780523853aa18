/*
 * Keeps one revision stamp and one item count per client, and drops clients without items in bulk
 * once they exceed a limit, raising a common floor to the highest stamp dropped.
 */
#include "core/client_stamps.h"

#include <algorithm>

namespace velunor {

namespace {
// Enough that the clients of a busy hour keep their stamps; forgetting one only costs
// that client a whole list once.
constexpr std::size_t KEPT_EMPTY = 4096;
}  // namespace

void ClientStamps::mark(const std::string& client, std::uint64_t revision) {
    auto [it, fresh] = entries_.try_emplace(client);
    if (fresh) {
        // An unknown client has read as floor_ so far, so its entry starts there and its stamp
        // never goes backwards.
        it->second.stamp = floor_;
        ++empty_;
    }
    it->second.stamp = std::max(it->second.stamp, revision);
    forget_empty();
}

void ClientStamps::entered(const std::string& client, std::uint64_t revision) {
    auto [it, fresh] = entries_.try_emplace(client);
    if (fresh) it->second.stamp = floor_;
    if (!fresh && it->second.items == 0) --empty_;
    ++it->second.items;
    it->second.stamp = std::max(it->second.stamp, revision);
}

void ClientStamps::left(const std::string& client, std::uint64_t revision) {
    auto it = entries_.find(client);
    if (it == entries_.end()) {
        mark(client, revision);
        return;
    }
    it->second.stamp = std::max(it->second.stamp, revision);
    if (it->second.items > 0 && --it->second.items == 0) {
        ++empty_;
        forget_empty();
    }
}

std::uint64_t ClientStamps::of(const std::string& client) const {
    auto it = entries_.find(client);
    return it == entries_.end() ? floor_ : it->second.stamp;
}

void ClientStamps::forget_empty() {
    if (empty_ <= KEPT_EMPTY) return;
    // Clears every empty entry, not just the surplus. With stamps 5 and 9 dropped and a floor of
    // 3, both clients then read as 9, so a tag made at 5 is no longer current.
    std::erase_if(entries_, [&](const auto& entry) {
        if (entry.second.items) return false;
        floor_ = std::max(floor_, entry.second.stamp);
        return true;
    });
    empty_ = 0;
}

}  // namespace velunor
