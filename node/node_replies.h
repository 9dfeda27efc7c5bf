// How the node's HTTP reply bodies are read, apart from the transport so that
// they can be tested and fuzzed on their own. Each reader reports success as
// a boolean and leaves the caller's value alone on failure, except where noted.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chain/json_reader.h"

// A JSON object with a numeric `height`, a JSON integer, or plain text read
// by strtoull. On the plain-text path height is written even when the call
// fails (with 0). JSON nested too deep is a failed read, never plain text.
bool read_height_reply(const std::string& body, uint64_t& height);
// Any JSON value, with what its members hold left out (empty arrays and
// objects): a block's own fields, not its transactions. False (block
// unchanged) when the body is not JSON or nests too deep.
bool read_block_reply(const std::string& body, nlohmann::json& block);
// A JSON object with a string `diff`, or plain text trimmed at its end.
// JSON nested too deep is a failed read, never plain text.
bool read_diff_reply(const std::string& body, std::string& diff);
// Hands the reply's elements to sink one at a time, as read_json_array does:
// one that cannot be read on its own (not JSON, nested too deep, too many
// values) is handed on as dropped and its neighbours are kept; a reply that
// is JSON but not an array has none. False, with nothing handed on, when the
// body is not JSON.
bool read_mempool_reply(const std::string& body, ArrayElementSink& sink);
