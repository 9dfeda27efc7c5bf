/*
 * Vets two chain reads made through any NodeClient: the tip block's hash and the difficulty. Each
 * one fails with a reason in why when the reply has the wrong shape.
 */
#include "node/node_client.h"

#include "chain/hex.h"

TipRead read_tip(NodeClient& node, uint64_t height, std::string& hash, std::string& why) {
    nlohmann::json tip;
    // The tip is the block just below height.
    if (!node.block(height - 1, tip)) {
        why = node.last_error();
        return TipRead::Failed;
    }
    if (!tip.is_object()) {
        why = "the block is not a JSON object";
        return TipRead::Failed;
    }
    const auto it = tip.find("hash");
    // A missing hash is not a failure, and why is left untouched.
    if (it == tip.end()) return TipRead::NoHash;
    if (!it->is_string()) {
        why = "its hash is not a string";
        return TipRead::Failed;
    }
    const std::string& text = it->get_ref<const std::string&>();
    if (text.size() > kMaxTipHashBytes) {
        why = "its hash is " + std::to_string(text.size()) + " bytes long";
        return TipRead::Failed;
    }
    hash = text;
    return TipRead::Hash;
}

bool read_difficulty(NodeClient& node, std::string& diff, std::string& why) {
    std::string text;
    if (!node.difficulty(text)) {
        why = node.last_error();
        return false;
    }
    // Leading zeros are allowed, within reason.
    const std::string norm = text.size() <= 1024 ? norm_hex_nopad_lower(text) : std::string();
    const bool hex = !norm.empty() && norm.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (!hex || norm.size() > 64) {
        why = text.size() > 1024 || norm.size() > 64 ? "its difficulty is longer than 64 hex digits"
                                                      : "its difficulty is not hex text";
        return false;
    }
    diff = norm;
    return true;
}
