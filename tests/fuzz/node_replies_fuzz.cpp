// Every reader of a node reply body, and the worker's mempool vetting, on
// arbitrary bodies: they may refuse a body but never crash or hang on one.
#include <cstdint>
#include <sstream>
#include <string>

#include "miner/mempool.h"
#include "node/node_replies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    uint64_t height = 0;
    read_height_reply(body, height);
    nlohmann::json block;
    read_block_reply(body, block);
    std::string diff;
    read_diff_reply(body, diff);
    MempoolFilter filter;
    std::ostringstream warnings;
    MempoolFilter::Pass pass(filter, warnings);
    const bool read = read_mempool_reply(body, pass);
    const std::shared_ptr<const TxList> usable = pass.finish();
    // Nothing is handed on from a body that is refused.
    if (!usable || (!read && (usable->count || !warnings.str().empty()))) __builtin_trap();
    // What was kept is canonical: read back and rendered again, the same
    // transactions give the same bytes (a block is submitted from this text).
    const nlohmann::json kept = nlohmann::json::parse("[" + usable->text + "]");
    const std::shared_ptr<const TxList> again = make_tx_list(kept);
    if (kept.size() != usable->count || again->text != usable->text) __builtin_trap();
    return 0;
}
