/*
 * parse_http_request reads a request head from whatever has arrived so far, under a byte cap. It
 * answers Ok, Incomplete, Bad or TooLarge. On Ok it fills method and path and sets head to the
 * offset just past the blank line, so what follows belongs to the body.
 */
#include "driver/http_request.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HttpRequest, HeadsTable) {
    const struct {
        std::string received;
        HttpParse result;
        // A query string is cut from the path, so "/metrics?x=1" gives "/metrics". A head with no
        // blank line yet is Incomplete. A missing part, a path not starting with '/', an extra
        // space, a quote in the method or a version other than HTTP is Bad. Passing the cap is
        // TooLarge whether or not the head has ended.
        std::string method, path;
    } cases[] = {
        {"GET /status HTTP/1.1\r\nHost: x\r\n\r\n", HttpParse::Ok, "GET", "/status"},
        {"GET /status HTTP/1.1\nHost: x\n\n", HttpParse::Ok, "GET", "/status"},  // bare LF line ends
        {"HEAD /metrics?x=1 HTTP/1.0\r\n\r\n", HttpParse::Ok, "HEAD", "/metrics"},
        {"GET / HTTP/1.1\r\n\r\nbody after the head", HttpParse::Ok, "GET", "/"},
        {"GET /status HTTP/1.1\r\nHost: x\r\n", HttpParse::Incomplete, "", ""},
        {"GET /sta", HttpParse::Incomplete, "", ""},
        {"", HttpParse::Incomplete, "", ""},
        {"GET\r\n\r\n", HttpParse::Bad, "", ""},
        {"GET /status\r\n\r\n", HttpParse::Bad, "", ""},
        {"GET status HTTP/1.1\r\n\r\n", HttpParse::Bad, "", ""},
        {"GET /a b HTTP/1.1\r\n\r\n", HttpParse::Bad, "", ""},
        {"G\"T /a HTTP/1.1\r\n\r\n", HttpParse::Bad, "", ""},
        {"GET /a FTP/1.1\r\n\r\n", HttpParse::Bad, "", ""},
        {"\r\n\r\n", HttpParse::Bad, "", ""},
        {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", HttpParse::TooLarge, "", ""},
        {"GET / HTTP/1.1\r\nX: " + std::string(9000, 'a'), HttpParse::TooLarge, "", ""},
    };
    for (const auto& c : cases) {
        HttpRequest r;
        size_t head = 0;
        // A cap of 8192, which both 9000-byte cases pass.
        EXPECT_EQ(parse_http_request(c.received, 8192, r, head), c.result) << c.received.substr(0, 40);
        if (c.result != HttpParse::Ok) continue;
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.path, c.path);
        // A CRLF head holds no "\n\n", so it falls to the "\r\n\r\n" branch. For "GET /
        // HTTP/1.1\r\n\r\nbody after the head", the find gives 14, so head is 18 and the rest is
        // the body.
        EXPECT_EQ(c.received.substr(head), c.received.substr(c.received.find("\n\n") == std::string::npos
                                                                 ? c.received.find("\r\n\r\n") + 4
                                                                 : c.received.find("\n\n") + 2));
    }
}

}  // namespace
