#include "miner/mempool.h"

#include <openssl/sha.h>

#include "chain/block.h"
#include "chain/hex.h"

using nlohmann::json;

namespace {

// Bounds the memory a node can make the filter hold by sending ever new junk.
constexpr size_t kMaxRemembered = 100000;

std::string fingerprint(const std::string& text) {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return hexLower(digest, sizeof digest);
}

}  // namespace

bool MempoolFilter::first_time(const std::string& fp) {
    if (reported_.size() >= kMaxRemembered) reported_.clear();
    return reported_.insert(fp).second;
}

void MempoolFilter::apply(const json& reply, const std::vector<DroppedElement>& dropped,
                          std::shared_ptr<const TxList>& usable, std::ostream& warn) {
    size_t lines = 0, unsaid = 0;
    auto tell = [&](const std::string& fp, size_t index, const std::string& sketch, const std::string& why) {
        if (!first_time(fp)) return;
        if (lines++ >= kMaxLinesPerReply) {
            ++unsaid;
            return;
        }
        warn << "[mempool] left out transaction #" << index << " " << sketch << ": " << why << "\n";
    };
    for (const DroppedElement& d : dropped) tell("unread:" + std::to_string(d.text_hash), d.index, d.sketch, d.why);

    auto list = std::make_shared<TxList>();
    usable = list;
    if (!reply.is_array()) return;
    // Indexes as the node sent them: the reader's dropped elements are gaps.
    size_t index = 0, next_gap = 0;
    for (const json& tx : reply) {
        while (next_gap < dropped.size() && dropped[next_gap].index == index) ++next_gap, ++index;
        try {
            const std::string text = canonical_tx(tx);
            if (!list->txs.empty()) list->text += ',';
            list->text += text;
            list->txs.push_back(tx);
        } catch (const json::exception& e) {
            tell(fingerprint(tx.dump(-1, ' ', false, json::error_handler_t::replace)), index, json_sketch(tx),
                 e.what());
        }
        ++index;
    }
    if (unsaid) warn << "[mempool] ... and " << unsaid << " more transactions left out\n";
}
