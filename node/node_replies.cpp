/*
 * Parses the node's reply bodies. Height and difficulty accept either JSON or plain text, a block
 * is parsed shallowly, and the mempool is read element by element through the chain JSON readers.
 */
#include "node/node_replies.h"

#include <cctype>
#include <cstdlib>

#include "chain/block.h"

using nlohmann::json;

bool read_height_reply(const std::string& body, uint64_t& height) {
    json j;
    const JsonParse parse = parse_json_checked(body, j);
    // Too deep is kept apart from not JSON, so such a body never reaches strtoull.
    if (parse == JsonParse::TooDeep) return false;
    const bool parsed = parse == JsonParse::Ok;
    if (parsed && j.is_object()) {
        const auto it = j.find("height");
        if (it == j.end()) return false;
        if (it->is_number()) {
            height = json_to_u64(*it);
            return true;
        }
        // A height that is not a number sends the body down the plain-text path.
    } else if (parsed) {
        if (!j.is_number_integer()) return false;
        height = json_to_u64(j);
        return true;
    }
    // Reached for bodies that are not JSON and for an object whose height is not a number.
    // strtoull stops at the first non-digit, so "abc" or a leading brace gives 0 and the call
    // fails.
    height = std::strtoull(body.c_str(), nullptr, 10);
    return height != 0;
}

bool read_block_reply(const std::string& body, json& block) { return parse_json_shallow(body, block); }

bool read_diff_reply(const std::string& body, std::string& diff) {
    json j;
    const JsonParse parse = parse_json_checked(body, j);
    if (parse == JsonParse::TooDeep) return false;
    if (parse == JsonParse::Ok) {
        // Any other JSON value is refused, a bare number or string included.
        if (!j.is_object()) return false;
        const auto it = j.find("diff");
        if (it == j.end()) return false;
        if (it->is_string()) {
            diff = it->get<std::string>();
            return true;
        }
        // A diff that is not a string sends the body down the plain-text path.
    }
    // Reached for bodies that are not JSON and for an object whose diff is not a string; in the
    // second case the whole body, braces and all, becomes the text.
    std::string text = body;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    if (text.empty()) return false;
    diff = text;
    return true;
}

bool read_mempool_reply(const std::string& body, ArrayElementSink& sink) { return read_json_array(body, sink); }
