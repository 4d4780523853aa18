#pragma once

#include <string>
#include <string_view>

#include "core/mode.h"

namespace velunor {

/// The visitor's address: in server mode the reverse proxy's `X-Real-IP` (trimmed)
/// when present and not empty, else the connection's peer, else "unknown". No other
/// forwarding header is ever read: a visitor could forge them.
std::string client_ip(Mode mode, std::string_view x_real_ip, std::string_view peer);

/// The client key of an address: an IPv6 address (IPv4-mapped ones included) becomes
/// its /64 network, since one IPv6 visitor usually owns a whole /64; anything else
/// is kept as it is.
std::string ip_key(std::string_view ip);

}  // namespace velunor
