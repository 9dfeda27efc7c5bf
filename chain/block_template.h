// The canonical text of one mining round's candidates. They differ only in
// three nonces (the developer-fee transaction's, the reward transaction's and
// the block's), which all sit near the end, so the text is rendered once with
// the nonces as gaps; a candidate is the template plus its three numbers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// Transactions as they go into a block: their canonical texts joined by ",".
// A large mempool is rendered once when it is read and then shared,
// unchanged, by every template and candidate made from it; nothing else of
// the transactions is kept (a block is rendered and submitted from its text).
struct TxList {
    std::string text;
    size_t count = 0;
};

// The list of txs (an array; anything else gives an empty list). Throws the
// JSON library's exceptions for a transaction that cannot render.
std::shared_ptr<const TxList> make_tx_list(const nlohmann::json& txs);
// The shared empty list.
const std::shared_ptr<const TxList>& empty_tx_list();

// Everything of a candidate block but its nonces.
struct RoundFields {
    uint64_t timestamp = 0;
    // Transactions copied into every candidate, in order; never null.
    std::shared_ptr<const TxList> mempool = empty_tx_list();
    std::string prev_hash, proposer;
    std::string target;  // the block's "diff" field
    std::string dev_wallet, receiver;
    uint64_t reward_dev = 0, reward_miner = 0;
};

struct CandidateNonces {
    uint64_t dev = 0, reward = 0, block = 0;
};

struct BlockTemplate {
    // The text is head, the mempool's text, then pieces[0] dev pieces[1]
    // reward pieces[2] block pieces[3]. The mempool's text is shared, not
    // copied: it can be megabytes, and every round has a template.
    std::string head;
    std::shared_ptr<const TxList> mempool = empty_tx_list();
    std::array<std::string, 4> pieces;
    // pieces[3] is ",\"signature\":\"\"" proposer_part "\"\"" diff_part:
    // the signature and the hash are empty in the text that is signed.
    std::string proposer_part, diff_part;

    std::string text(const CandidateNonces& n) const;
    // The same text without holding it: its size, its parts in order (each
    // valid during the call), and its SHA-256 (what a block's signature signs).
    size_t text_size(const CandidateNonces& n) const;
    void each_text_part(const CandidateNonces& n, const std::function<void(std::string_view)>& f) const;
    std::array<uint8_t, 32> text_sha256(const CandidateNonces& n) const;
    // The block as it is submitted: its text with the signature and the hash
    // filled in, between before and after (the message that carries it: the
    // text can be megabytes, and is written once).
    std::string document(const CandidateNonces& n, const std::string& signature, const std::string& hash,
                         std::string_view before = {}, std::string_view after = {}) const;
};

// The template of these fields. For any nonces, text() is byte for byte what
// canonical_msg makes of the block of these fields and nonces (the mempool's
// transactions, then the developer-fee and the reward transaction), and
// document() what build_block_for_submit makes of it.
BlockTemplate make_block_template(const RoundFields& fields);
