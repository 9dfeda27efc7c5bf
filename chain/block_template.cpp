#include "chain/block_template.h"

#include <sstream>

#include "chain/block.h"
#include "chain/hex.h"

using nlohmann::json;

namespace {

std::string quoted(const std::string& text) {
    std::ostringstream out;
    out.put('"');
    json_escape(text, out);
    out.put('"');
    return out.str();
}

}  // namespace

std::shared_ptr<const TxList> make_tx_list(json txs) {
    auto list = std::make_shared<TxList>();
    if (!txs.is_array()) return list;
    for (size_t i = 0; i < txs.size(); ++i) {
        if (i) list->text += ',';
        list->text += canonical_tx(txs[i]);
    }
    list->txs = std::move(txs);
    return list;
}

const std::shared_ptr<const TxList>& empty_tx_list() {
    static const std::shared_ptr<const TxList> empty = std::make_shared<const TxList>();
    return empty;
}

BlockTemplate make_block_template(const RoundFields& f) {
    const std::string& txs = f.mempool->text;
    const std::string ts = std::to_string(f.timestamp);
    BlockTemplate t;
    t.pieces[0].reserve(txs.size() + 256);
    t.pieces[0] += "{\"timestamp\":" + ts + ",\"transactions\":[";
    t.pieces[0] += txs;
    if (!txs.empty()) t.pieces[0] += ',';
    t.pieces[0] += "{\"sender\":\"network\",\"receiver\":" + quoted(f.dev_wallet) +
                   ",\"amount\":" + std::to_string(f.reward_dev) + ",\"signature\":\"\",\"nonce\":";
    t.pieces[1] = ",\"timestamp\":" + ts + "},{\"sender\":\"network\",\"receiver\":" + quoted(f.receiver) +
                  ",\"amount\":" + std::to_string(f.reward_miner) + ",\"signature\":\"\",\"nonce\":";
    t.pieces[2] = ",\"timestamp\":" + ts + "}],\"prev_hash\":" + quoted(f.prev_hash) + ",\"nonce\":";
    t.pieces[3] = ",\"signature\":\"\",\"proposer\":" + quoted(f.proposer) + ",\"hash\":\"\",\"diff\":" +
                  quoted(f.diff) + "}";
    return t;
}

std::string BlockTemplate::text(const CandidateNonces& n) const {
    return pieces[0] + std::to_string(n.dev) + pieces[1] + std::to_string(n.reward) + pieces[2] +
           std::to_string(n.block) + pieces[3];
}

json candidate_block(const RoundFields& f, const CandidateNonces& n) {
    json txs = f.mempool->txs;
    txs.push_back({{"sender", "network"}, {"receiver", f.dev_wallet}, {"amount", f.reward_dev}, {"signature", ""},
                   {"nonce", n.dev}, {"timestamp", f.timestamp}});
    txs.push_back({{"sender", "network"}, {"receiver", f.receiver}, {"amount", f.reward_miner}, {"signature", ""},
                   {"nonce", n.reward}, {"timestamp", f.timestamp}});
    return {{"timestamp", f.timestamp}, {"transactions", std::move(txs)}, {"prev_hash", f.prev_hash},
            {"nonce", n.block},         {"signature", ""},               {"proposer", f.proposer},
            {"hash", ""},               {"diff", f.diff}};
}
