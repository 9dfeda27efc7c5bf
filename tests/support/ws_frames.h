// Reading client frames on the server side of a test WebSocket.
#pragma once

#include <string>

#include "node/ws_frame.h"
#include "support/loopback_server.h"

inline bool read_ws_frame(int fd, WsFrame& f) {
    return read_ws_frame([fd](void* buf, size_t len) { return LoopbackServer::read_exact(fd, buf, len); },
                         UINT64_MAX, f);
}
