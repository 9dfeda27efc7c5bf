// The status API's request reader on anything a client may send.
#include <cstddef>
#include <cstdint>
#include <string>

#include "driver/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string received(reinterpret_cast<const char*>(data), size);
    HttpRequest request;
    size_t head = 0;
    if (parse_http_request(received, 8192, request, head) == HttpParse::Ok) {
        if (head > received.size() || head > 8192 || request.path.empty() || request.path[0] != '/') __builtin_trap();
    }
    return 0;
}
