/*
 * Draws sixteen random bytes, stamps the UUID version and variant bits on them and returns the
 * start of their 32 hexadecimal digits, written without dashes.
 */
#include "core/ids.h"

#include <openssl/rand.h>

#include <random>
#include <stdexcept>

namespace velunor {

std::string new_id(std::size_t length) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        std::random_device rd;
        for (auto& b : bytes) b = static_cast<unsigned char>(rd());
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 0xF];
    }
    // A longer request would be padded with NUL characters, hence the cap at 32.
    out.resize(std::min<std::size_t>(length, 32));
    return out;
}

}  // namespace velunor
