// Reading client frames on the server side of a test WebSocket.
#pragma once

#include <string>

#include "support/loopback_server.h"

struct WsFrame {
    std::string header;  // the bytes before the payload, mask key included
    unsigned opcode = 0;
    bool fin = false, masked = false;
    std::string payload;  // unmasked
};

inline bool read_ws_frame(int fd, WsFrame& f) {
    unsigned char h[2];
    if (!LoopbackServer::read_exact(fd, h, 2)) return false;
    f.header.assign(reinterpret_cast<char*>(h), 2);
    f.fin = h[0] & 0x80;
    f.opcode = h[0] & 0x0F;
    f.masked = h[1] & 0x80;
    uint64_t len = h[1] & 0x7F;
    if (len >= 126) {
        unsigned char ext[8];
        const size_t n = len == 126 ? 2 : 8;
        if (!LoopbackServer::read_exact(fd, ext, n)) return false;
        f.header.append(reinterpret_cast<char*>(ext), n);
        len = 0;
        for (size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
    }
    unsigned char key[4] = {};
    if (f.masked) {
        if (!LoopbackServer::read_exact(fd, key, 4)) return false;
        f.header.append(reinterpret_cast<char*>(key), 4);
    }
    f.payload.assign(len, '\0');
    if (len && !LoopbackServer::read_exact(fd, f.payload.data(), len)) return false;
    for (size_t i = 0; i < len; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
    return true;
}
