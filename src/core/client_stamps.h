#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace velunor {

/// The revision at which each client's items last changed (one came, went, moved or
/// changed a field). A list shared by many clients moves its revision with every
/// change of anyone's item; a poller's tag made from its own client's stamp stays
/// current while other visitors' downloads run. Clients without items are forgotten
/// once there are many of them; a forgotten or unknown client reads as the highest
/// stamp forgotten, so a tag older than that is never taken as current. Not
/// thread-safe: it lives beside the list it stamps, under the same lock.
class ClientStamps {
  public:
    /// `client`'s items changed at `revision` (revisions only grow).
    void mark(const std::string& client, std::uint64_t revision);
    /// An item of `client` entered the list.
    void entered(const std::string& client, std::uint64_t revision);
    /// An item of `client` left the list.
    void left(const std::string& client, std::uint64_t revision);
    std::uint64_t of(const std::string& client) const;
    std::size_t size() const { return entries_.size(); }

  private:
    struct Entry {
        std::uint64_t stamp = 0;
        std::size_t items = 0;
    };
    void forget_empty();

    std::unordered_map<std::string, Entry> entries_;
    std::uint64_t floor_ = 0;
    std::size_t empty_ = 0;  ///< entries whose client has no item left
};

}  // namespace velunor
