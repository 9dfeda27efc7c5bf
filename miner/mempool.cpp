/*
 * Renders a mempool reply's transactions into canonical text as each element arrives and leaves
 * out those that fail. A warning goes out for each left-out one whose fingerprint the filter has
 * not seen, capped per reply.
 */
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
    // At the cap the set is emptied whole, so transactions reported before may be reported again.
    if (reported_.size() >= kMaxRemembered) reported_.clear();
    return reported_.insert(fp).second;
}

MempoolFilter::Pass::Pass(MempoolFilter& filter, std::ostream& warn) : filter_(filter), warn_(warn) {}

void MempoolFilter::Pass::tell(const std::string& fp, size_t index, const std::string& sketch,
                               const std::string& why) {
    if (!filter_.first_time(fp)) return;
    // lines_ counts each first-time report, so past 20 the rest only add to unsaid_ for finish's
    // closing line.
    if (lines_++ >= kMaxLinesPerReply) {
        ++unsaid_;
        return;
    }
    warn_ << "[mempool] left out transaction #" << index << " " << sketch << ": " << why << "\n";
}

void MempoolFilter::Pass::dropped(DroppedElement&& d) {
    // The prefix keeps keys of unread elements apart from the hex fingerprints of rendered ones.
    tell("unread:" + std::to_string(d.text_hash), d.index, d.sketch, d.why);
}

void MempoolFilter::Pass::element(size_t index, json&& tx) {
    std::string& text = list_->text;
    const size_t size = text.size();
    try {
        if (list_->count) text += ',';
        append_canonical_tx(tx, text);
        ++list_->count;
    } catch (const json::exception& e) {
        // Cuts off the comma and any partial text written before the throw, so the list stays well
        // formed.
        text.resize(size);
        tell(fingerprint(tx.dump(-1, ' ', false, json::error_handler_t::replace)), index, json_sketch(tx), e.what());
    }
}

std::shared_ptr<const TxList> MempoolFilter::Pass::finish() {
    if (unsaid_) warn_ << "[mempool] ... and " << unsaid_ << " more transactions left out\n";
    unsaid_ = 0;
    return std::move(list_);
}
