// The canonical block text (what is hashed and signed) and the block document
// (what is submitted). Both are written piece by piece in a fixed member order
// so node and miner agree on every byte; one code path renders both.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

using json = nlohmann::json;

// Throws the JSON library's out_of_range 403 / type_error 302, 304 / 316 for
// a malformed record; nothing partial is returned.
std::string canonical_msg(const json& block);

// One transaction's canonical text, as it stands inside a block's text; the
// same exceptions as canonical_msg for a malformed record.
std::string canonical_tx(const json& tx);
// The same appended to out, which is left as it was when it throws: a large
// transaction's text is written once, where it is kept.
void append_canonical_tx(const json& tx, std::string& out);

// The canonical text with `signature` and `hash` filled with these texts.
std::string build_block_for_submit(const json& block, const std::string& signature, const std::string& hash);

// Unsigned-decimal reading of a JSON number as the block texts write it:
// integers wrap modulo 2^64, floats truncate toward zero. Throws type_error
// 302 for anything that is not a number (booleans included).
uint64_t json_to_u64(const json& v);
