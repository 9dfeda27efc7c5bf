/*
 * Renders a round's block text once as fixed pieces around its three nonces, so each candidate
 * only formats three numbers. make_block_template writes the pieces with the member order and
 * escaping of the canonical text in block.cpp. join, each_text_part and document splice the shared
 * mempool text and the nonce digits between them. text and document allocate once at the final
 * size, while text_size and text_sha256 walk the same parts without building a string.
 */
#include "chain/block_template.h"

#include <initializer_list>
#include <string_view>

#include <openssl/evp.h>

#include "chain/block.h"
#include "chain/hex.h"

using nlohmann::json;

namespace {

std::string quoted(const std::string& text) {
    std::string out = "\"";
    json_escape(text, out);
    return out += '"';
}

// before, the template's text up to the block nonce with n filled in, then
// tail; in one allocation, since the mempool's text can be megabytes.
std::string join(std::string_view before, const BlockTemplate& t, const CandidateNonces& n,
                 std::initializer_list<std::string_view> tail) {
    // The digits live in locals so the views in head stay valid until join returns.
    const std::string dev = std::to_string(n.dev), reward = std::to_string(n.reward), block = std::to_string(n.block);
    const std::string_view head[] = {before,      t.head, t.mempool->text, t.pieces[0], dev, t.pieces[1],
                                     reward,      t.pieces[2], block};
    size_t size = 0;
    for (std::string_view p : head) size += p.size();
    for (std::string_view p : tail) size += p.size();
    std::string out;
    // One reserve at the summed size, so a 5 MB mempool is copied once, not through repeated
    // growth.
    out.reserve(size);
    for (std::string_view p : head) out += p;
    for (std::string_view p : tail) out += p;
    return out;
}

}  // namespace

// Anything but an array gives an empty list. count is bumped in the condition, so a comma precedes
// every transaction but the first.
std::shared_ptr<const TxList> make_tx_list(const json& txs) {
    auto list = std::make_shared<TxList>();
    if (!txs.is_array()) return list;
    for (const json& tx : txs) {
        if (list->count++) list->text += ',';
        append_canonical_tx(tx, list->text);
    }
    return list;
}

const std::shared_ptr<const TxList>& empty_tx_list() {
    static const std::shared_ptr<const TxList> empty = std::make_shared<const TxList>();
    return empty;
}

BlockTemplate make_block_template(const RoundFields& f) {
    const std::string ts = std::to_string(f.timestamp);
    BlockTemplate t;
    t.head = "{\"timestamp\":" + ts + ",\"transactions\":[";
    t.mempool = f.mempool;
    // There is no leading comma when the mempool is empty: its text is empty exactly when no
    // transaction was appended, since each transaction's text starts with '{'.
    t.pieces[0] = std::string(f.mempool->text.empty() ? "" : ",") + "{\"sender\":\"network\",\"receiver\":" +
                  quoted(f.dev_wallet) + ",\"amount\":" + std::to_string(f.reward_dev) +
                  ",\"signature\":\"\",\"nonce\":";
    t.pieces[1] = ",\"timestamp\":" + ts + "},{\"sender\":\"network\",\"receiver\":" + quoted(f.receiver) +
                  ",\"amount\":" + std::to_string(f.reward_miner) + ",\"signature\":\"\",\"nonce\":";
    // The transaction array closes here, before prev_hash and the block nonce.
    t.pieces[2] = ",\"timestamp\":" + ts + "}],\"prev_hash\":" + quoted(f.prev_hash) + ",\"nonce\":";
    t.proposer_part = ",\"proposer\":" + quoted(f.proposer) + ",\"hash\":";
    t.diff_part = ",\"diff\":" + quoted(f.target) + "}";
    t.pieces[3] = ",\"signature\":\"\"" + t.proposer_part + "\"\"" + t.diff_part;
    return t;
}

// An empty before and pieces[3] as the only tail give exactly the signed text.
std::string BlockTemplate::text(const CandidateNonces& n) const { return join({}, *this, n, {pieces[3]}); }

void BlockTemplate::each_text_part(const CandidateNonces& n, const std::function<void(std::string_view)>& f) const {
    const std::string dev = std::to_string(n.dev), reward = std::to_string(n.reward), block = std::to_string(n.block);
    for (std::string_view p : {std::string_view(head), std::string_view(mempool->text), std::string_view(pieces[0]),
                               std::string_view(dev), std::string_view(pieces[1]), std::string_view(reward),
                               std::string_view(pieces[2]), std::string_view(block), std::string_view(pieces[3])})
        f(p);
}

size_t BlockTemplate::text_size(const CandidateNonces& n) const {
    size_t size = 0;
    each_text_part(n, [&](std::string_view p) { size += p.size(); });
    return size;
}

// Parts go to the digest one by one, so a large mempool is hashed without a copy of the text.
std::array<uint8_t, 32> BlockTemplate::text_sha256(const CandidateNonces& n) const {
    std::array<uint8_t, 32> digest{};
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned int len = 0;
    // A context that cannot be made (no memory) gives no digest: an all-zero
    // one signs nothing the node would take.
    if (!ctx || !EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr)) return digest;
    each_text_part(n, [&](std::string_view p) { EVP_DigestUpdate(ctx.get(), p.data(), p.size()); });
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
    return digest;
}

// pieces[3] is replaced by its parts, with the quoted signature and hash standing where it has
// empty strings.
std::string BlockTemplate::document(const CandidateNonces& n, const std::string& signature, const std::string& hash,
                                    std::string_view before, std::string_view after) const {
    return join(before, *this, n,
                {",\"signature\":", quoted(signature), proposer_part, quoted(hash), diff_part, after});
}
