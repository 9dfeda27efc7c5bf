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

#include "chain/block_template.h"
#include "chain/json_reader.h"

class MempoolFilter {
public:
    // One reply, taken in as the reply reader hands its elements on: those
    // that render go into a new list, in order, with their texts (rendered
    // here once, for every template made from them); each is let go of as
    // soon as it is taken, so a large reply is never held parsed. Elements
    // the reader could not read, and transactions that do not render, get
    // one "[mempool] left out ..." line each when not reported before, at
    // most kMaxLinesPerReply of them per reply.
    class Pass : public ArrayElementSink {
    public:
        Pass(MempoolFilter& filter, std::ostream& warn);
        void element(size_t index, nlohmann::json&& tx) override;
        void dropped(DroppedElement&& element) override;
        // The list of the transactions that render; says how many more were
        // left out than were named.
        std::shared_ptr<const TxList> finish();

    private:
        void tell(const std::string& fingerprint, size_t index, const std::string& sketch, const std::string& why);

        MempoolFilter& filter_;
        std::ostream& warn_;
        std::shared_ptr<TxList> list_ = std::make_shared<TxList>();
        size_t lines_ = 0, unsaid_ = 0;
    };

    static constexpr size_t kMaxLinesPerReply = 20;

private:
    bool first_time(const std::string& fingerprint);
    std::unordered_set<std::string> reported_;
};
