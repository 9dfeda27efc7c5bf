/*
 * Parses a request head in two passes. The first finds the blank line that ends the head within
 * the size bound. The second checks the request line and takes the method, the path and the
 * Authorization header from the head alone, so a body is never searched for headers.
 */
#include "driver/http_request.h"

#include <cctype>

namespace {

bool is_token_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The value of the first header named name (lower case) in head, trimmed.
std::string header_value(const std::string& head, const std::string& name) {
    // Skips the request line. A later line is compared with name only when its colon sits exactly
    // name.size() bytes in; the line is case-folded but name is not. The first match is returned.
    size_t start = head.find('\n');
    while (start != std::string::npos && start + 1 < head.size()) {
        const size_t line_start = start + 1;
        const size_t eol = head.find('\n', line_start);
        const std::string line = head.substr(line_start, (eol == std::string::npos ? head.size() : eol) - line_start);
        const size_t colon = line.find(':');
        if (colon == name.size()) {
            bool same = true;
            for (size_t i = 0; i < colon && same; ++i)
                same = std::tolower(static_cast<unsigned char>(line[i])) == name[i];
            if (same) {
                const size_t b = line.find_first_not_of(" \t", colon + 1);
                const size_t e = line.find_last_not_of(" \t\r");
                return b == std::string::npos || e < b ? std::string() : line.substr(b, e - b + 1);
            }
        }
        start = eol;
    }
    return std::string();
}

}  // namespace

HttpParse parse_http_request(const std::string& received, size_t max_head_bytes, HttpRequest& request,
                             size_t& head_bytes) {
    // The head ends at the first empty line; a line may end in CRLF or LF.
    size_t end = std::string::npos;
    size_t line_start = 0;
    // Scanning up to and including index max_head_bytes lets a terminator that ends one byte too
    // late be seen, and reported as TooLarge rather than Incomplete.
    for (size_t i = 0; i < received.size() && i <= max_head_bytes; ++i) {
        if (received[i] != '\n') continue;
        // This is the line's length without its CR. For "GET / HTTP/1.1\r\n\r\n", the second
        // newline at 17 gives 17 - 16 - 1 = 0, so end is 18.
        const size_t len = i - line_start - (i > line_start && received[i - 1] == '\r' ? 1 : 0);
        // An empty first line does not end the head. The request-line check below then finds that
        // line empty and returns Bad.
        if (len == 0 && line_start > 0) {
            end = i + 1;
            break;
        }
        line_start = i + 1;
    }
    if (end == std::string::npos) return received.size() > max_head_bytes ? HttpParse::TooLarge : HttpParse::Incomplete;
    if (end > max_head_bytes) return HttpParse::TooLarge;
    head_bytes = end;

    size_t eol = received.find('\n');
    if (eol > 0 && received[eol - 1] == '\r') --eol;
    const std::string line = received.substr(0, eol);
    // METHOD SP TARGET SP HTTP/x.y
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos || sp1 == 0 || sp2 == sp1 + 1) return HttpParse::Bad;
    // The version must begin with "HTTP/", and no space may follow it. With fewer than five bytes
    // left, compare reports a difference.
    if (line.compare(sp2 + 1, 5, "HTTP/") != 0 || line.find(' ', sp2 + 1) != std::string::npos) return HttpParse::Bad;
    for (size_t i = 0; i < sp1; ++i)
        if (!is_token_char(line[i])) return HttpParse::Bad;
    const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // The earlier sp2 != sp1 + 1 check keeps the target one byte or longer, so target[0] exists.
    if (target[0] != '/') return HttpParse::Bad;
    request.method = line.substr(0, sp1);
    request.path = target.substr(0, target.find('?'));
    request.authorization = header_value(received.substr(0, end), "authorization");
    return HttpParse::Ok;
}
