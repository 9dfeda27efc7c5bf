/*
 * Writes a block record as its canonical text by appending each member in a fixed order to one
 * string. render serves both canonical_msg, with an empty signature and hash, and
 * build_block_for_submit, with the given ones. write_tx writes six required members, then unlock,
 * token and mint only when each is present and not null. A missing member throws from at(), and a
 * required number or string of the wrong type throws a type_error.
 */
#include "chain/block.h"

#include <cmath>

#include "chain/hex.h"

namespace {

// Throws the library's own type_error 302, so callers catch one kind for every mismatch.
[[noreturn]] void throw_wrong_type(const char* wanted, const json& v) {
    throw json::type_error::create(302, std::string("type must be ") + wanted + ", but is " + v.type_name(),
                                   nullptr);
}

// Integers wrap through json_to_u64: -1 prints as 18446744073709551615.
void write_u64(const json& v, std::string& out) { out += std::to_string(json_to_u64(v)); }

void write_quoted(const std::string& text, std::string& out) {
    out += '"';
    json_escape(text, out);
    out += '"';
}

void write_str(const json& v, std::string& out) {
    if (!v.is_string()) throw_wrong_type("string", v);
    write_quoted(v.get_ref<const std::string&>(), out);
}

// Present and not null: absent and null optional members are left out alike.
const json* optional_member(const json& tx, const char* key) {
    const auto it = tx.find(key);
    return (it == tx.end() || it->is_null()) ? nullptr : &*it;
}

// Changing this member order or a separator changes every text the node hashes and signs; mint is
// written with the library's dump, not field by field.
void write_tx(const json& tx, std::string& out) {
    out += "{\"sender\":";
    write_str(tx.at("sender"), out);
    out += ",\"receiver\":";
    write_str(tx.at("receiver"), out);
    out += ",\"amount\":";
    write_u64(tx.at("amount"), out);
    out += ",\"signature\":";
    write_str(tx.at("signature"), out);
    out += ",\"nonce\":";
    write_u64(tx.at("nonce"), out);
    out += ",\"timestamp\":";
    write_u64(tx.at("timestamp"), out);
    if (const json* unlock = optional_member(tx, "unlock")) {
        out += ",\"unlock\":";
        write_u64(*unlock, out);
    }
    if (const json* token = optional_member(tx, "token")) {
        out += ",\"token\":";
        write_str(*token, out);
    }
    if (const json* mint = optional_member(tx, "mint")) {
        out += ",\"mint\":";
        out += mint->dump();
    }
    out += '}';
}

// The block's own signature and hash members are never read; empty arguments give the text that is
// signed.
std::string render(const json& block, const std::string& signature, const std::string& hash) {
    std::string out;
    out += "{\"timestamp\":";
    write_u64(block.at("timestamp"), out);
    out += ",\"transactions\":[";
    // size() and at() rather than iteration: null and {} count as no
    // transactions, while a string, number or non-empty object fails in at()
    // with the library's own type error.
    const json& txs = block.at("transactions");
    for (size_t i = 0; i < txs.size(); ++i) {
        if (i) out += ',';
        write_tx(txs.at(i), out);
    }
    out += "],\"prev_hash\":";
    write_str(block.at("prev_hash"), out);
    out += ",\"nonce\":";
    write_u64(block.at("nonce"), out);
    out += ",\"signature\":";
    write_quoted(signature, out);
    out += ",\"proposer\":";
    write_str(block.at("proposer"), out);
    out += ",\"hash\":";
    write_quoted(hash, out);
    out += ",\"diff\":";
    write_str(block.at("diff"), out);
    out += '}';
    return out;
}

}  // namespace

// Unsigned values are read as unsigned, so all 64 bits survive.
uint64_t json_to_u64(const json& v) {
    switch (v.type()) {
        case json::value_t::number_unsigned:
            return v.get<uint64_t>();
        case json::value_t::number_integer:
            return static_cast<uint64_t>(v.get<int64_t>());
        case json::value_t::number_float: {
            // Out-of-range floats are not expected from a node; give them a
            // defined value (wrap for negatives, saturate above 2^64, 0 for
            // NaN) instead of the undefined behaviour of a plain cast.
            const double d = std::trunc(v.get<double>());
            if (std::isnan(d)) return 0;
            if (d >= 18446744073709551616.0) return UINT64_MAX;
            // -1.7 truncates to -1 and wraps to UINT64_MAX; at or below -2^63 the int64 cast would
            // overflow, so 2^63 (the wrap of -2^63) is returned.
            if (d < 0) return d <= -9223372036854775808.0 ? 9223372036854775808ULL
                                                          : static_cast<uint64_t>(static_cast<int64_t>(d));
            return static_cast<uint64_t>(d);
        }
        default:
            throw_wrong_type("number", v);
    }
}

// A throw midway, such as a missing nonce after sender and receiver were written, cuts out back to
// its old length.
void append_canonical_tx(const json& tx, std::string& out) {
    const size_t size = out.size();
    try {
        write_tx(tx, out);
    } catch (...) {
        out.resize(size);
        throw;
    }
}

std::string canonical_tx(const json& tx) {
    std::string out;
    write_tx(tx, out);
    return out;
}

std::string canonical_msg(const json& block) { return render(block, std::string(), std::string()); }

std::string build_block_for_submit(const json& block, const std::string& signature, const std::string& hash) {
    return render(block, signature, hash);
}
