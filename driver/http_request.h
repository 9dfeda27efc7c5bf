// Reading the head of an HTTP request as the status API receives it, byte
// by byte from clients it does not trust: only what the API needs (method,
// path and the Authorization header), within a size bound, with CRLF or bare
// LF line ends.
#pragma once

#include <cstddef>
#include <string>

struct HttpRequest {
    std::string method;  // as sent, e.g. "GET"
    std::string path;    // the target without its query, e.g. "/status"
    std::string authorization;  // the header's value, trimmed; empty when absent
};

enum class HttpParse {
    Incomplete,  // the head has not ended yet: read more
    Ok,          // request holds it; head_bytes is the length of the head
    Bad,         // not an HTTP request line
    TooLarge,    // the head is longer than max_head_bytes
};

// Looks at what a client has sent so far.
HttpParse parse_http_request(const std::string& received, size_t max_head_bytes, HttpRequest& request,
                             size_t& head_bytes);
