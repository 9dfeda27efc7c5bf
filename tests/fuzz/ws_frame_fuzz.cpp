// The WebSocket frame reader on an arbitrary byte stream, frame after frame,
// with the client's own payload bound.
#include <cstdint>
#include <cstring>

#include "node/ws_frame.h"
#include "node/ws_plain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t pos = 0;
    auto read_exact = [&](void* buf, size_t len) {
        if (len > size - pos) return false;
        std::memcpy(buf, data + pos, len);
        pos += len;
        return true;
    };
    WsFrame frame;
    while (read_ws_frame(read_exact, WsPlain::kMaxFrame, frame)) {
        if (frame.payload.size() > WsPlain::kMaxFrame) __builtin_trap();
    }
    return 0;
}
