// Reading one WebSocket frame (RFC 6455 base framing) from any byte source,
// shared by the client's reader thread, the tests' server side and the fuzzer.
#pragma once

#include <cstdint>
#include <string>

struct WsFrame {
    unsigned opcode = 0;
    bool fin = false, masked = false;
    std::string payload;  // unmasked
    std::string header;   // the bytes before the payload, mask key included
};

// read_exact(void* buf, size_t len) -> bool fills buf completely or fails.
// False at the end of the stream, on a read failure, or for a frame that
// declares more than max_payload bytes (before any of them is read or held).
template <class ReadExact>
bool read_ws_frame(ReadExact&& read_exact, uint64_t max_payload, WsFrame& f) {
    unsigned char h[2];
    if (!read_exact(h, 2)) return false;
    f.header.assign(reinterpret_cast<const char*>(h), 2);
    f.fin = h[0] & 0x80;
    f.opcode = h[0] & 0x0F;
    f.masked = h[1] & 0x80;
    uint64_t len = h[1] & 0x7F;
    if (len >= 126) {
        unsigned char ext[8];
        const size_t n = len == 126 ? 2 : 8;
        if (!read_exact(ext, n)) return false;
        f.header.append(reinterpret_cast<const char*>(ext), n);
        len = 0;
        for (size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
    }
    if (len > max_payload) return false;
    unsigned char key[4] = {0, 0, 0, 0};
    if (f.masked) {
        if (!read_exact(key, 4)) return false;
        f.header.append(reinterpret_cast<const char*>(key), 4);
    }
    f.payload.assign(static_cast<size_t>(len), '\0');
    if (len && !read_exact(&f.payload[0], f.payload.size())) return false;
    if (f.masked)
        for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
    return true;
}
