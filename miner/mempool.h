// Which of the node's mempool transactions a worker mines: those that render
// as canonical text. Anyone can put a transaction into a node's mempool, so a
// malformed one is left out on its own instead of stopping every miner on
// that node, and the operator is told once per distinct transaction.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <unordered_set>
#include <vector>

#include "chain/block_template.h"
#include "chain/json_reader.h"

class MempoolFilter {
public:
    // usable becomes the elements of reply (an array, else nothing) that
    // render, in order, with their texts (rendered here once, for every
    // template made from them). dropped are elements the reply reader left
    // out already.
    // One "[mempool] left out ..." line per transaction not reported before,
    // at most kMaxLinesPerReply of them per reply.
    void apply(const nlohmann::json& reply, const std::vector<DroppedElement>& dropped,
               std::shared_ptr<const TxList>& usable, std::ostream& warn);

    static constexpr size_t kMaxLinesPerReply = 20;

private:
    bool first_time(const std::string& fingerprint);
    std::unordered_set<std::string> reported_;
};
