/*
 * Chooses the text that stands for a visitor's address and widens an IPv6 one to its network.
 * Neither function reports an error: an address that does not parse as IPv6 comes back unchanged.
 */
#include "security/client_key.h"

#include <arpa/inet.h>

#include "core/text.h"

namespace velunor {

std::string client_ip(Mode mode, std::string_view x_real_ip, std::string_view peer) {
    if (mode == Mode::Server) {
        std::string real = trim(x_real_ip);
        if (!real.empty()) return real;
    }
    if (!peer.empty()) return std::string(peer);
    return "unknown";
}

std::string ip_key(std::string_view ip) {
    std::string text(ip.substr(0, ip.find('%')));  // a zone suffix plays no part
    in6_addr addr{};
    if (::inet_pton(AF_INET6, text.c_str(), &addr) != 1) return std::string(ip);
    // Clears the lower 64 bits: 2001:db8:1:2:3::9 becomes "2001:db8:1:2::/64".
    for (int i = 8; i < 16; ++i) addr.s6_addr[i] = 0;
    char out[INET6_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET6, &addr, out, sizeof out)) return std::string(ip);
    return std::string(out) + "/64";
}

}  // namespace velunor
