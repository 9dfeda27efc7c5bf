// Arbitrary JSON blocks through the canonical text and the block document:
// either the library's own exception, or two renderings that agree.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "chain/block.h"
#include "chain/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    json block;
    if (!parse_json_bounded(std::string(reinterpret_cast<const char*>(data), size), block)) return 0;
    std::string text, document;
    try {
        text = canonical_msg(block);
        document = build_block_for_submit(block, "", "");
    } catch (const json::exception&) {
        return 0;
    }
    // The document with empty signature and hash is the canonical text.
    if (text != document) std::abort();
    // The text is JSON the reader takes back, and it renders to itself again.
    json again;
    if (!parse_json_bounded(text, again)) std::abort();
    if (canonical_msg(again) != text) std::abort();
    return 0;
}
