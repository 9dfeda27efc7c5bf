// One thread's way to one node, whatever the protocol: the chain reads the
// miner makes (height, a block, the difficulty, the mempool) and the channel
// it submits blocks over. The miner's core holds clients through this
// interface, never URLs, so another node API, a pool or TLS is one more
// implementation (see http_ws_client.h for the first). A client belongs to
// the thread that made it, and its node never changes.
//
// Calls never print or throw. A read reports success as a boolean and leaves
// the caller's value alone on failure; last_error() says why.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chain/json_reader.h"

class NodeClient {
public:
    virtual ~NodeClient() = default;

    // How lines name the node (its chain-read address).
    virtual const std::string& name() const = 0;
    // Bound on each read from now on.
    virtual void set_timeout_ms(long ms) = 0;

    // The chain's height: the height of the block being mined, whose tip is
    // block height - 1. Also the cheapest way to ask whether the node answers.
    virtual bool height(uint64_t& height) = 0;
    // The block at index, as the node keeps it.
    virtual bool block(uint64_t index, nlohmann::json& record) = 0;
    // The node's difficulty as it gave it (see read_difficulty for the vetting).
    virtual bool difficulty(std::string& text) = 0;
    // Hands the mempool's transactions to sink one at a time, as they are
    // read, so a large mempool is never held parsed whole; a transaction
    // that cannot be read on its own is handed on as dropped, its
    // neighbours are not. True when a reply was read; false, with nothing
    // handed on, when the read failed or (digest given) the reply is the
    // one digest names: the last mempool stands then.
    virtual bool mempool(ArrayElementSink& sink, std::string* digest = nullptr) = 0;
    // Why the last failed read failed; empty after a success.
    virtual const std::string& last_error() const = 0;
    // Whether the last failed read failed with an answer from the node (a
    // status, a body it could not read): the node is there.
    virtual bool last_failure_answered() const = 0;

    // Where blocks go, as lines name it; empty when this node takes none
    // (the operator gave no address to submit to).
    virtual const std::string& submit_address() const = 0;
    // Opens the submission channel; false with the reason in why.
    virtual bool connect_submit(std::string& why) = 0;
    // Whether the channel is open (the node may have closed it since).
    virtual bool submit_connected() const = 0;
    // Sends one block event; false when the channel is not open or the send
    // failed (the channel is closed then).
    virtual bool submit(const std::string& block_event) = 0;
    virtual void close_submit() = 0;
};

// Makes a client of the node with these addresses. abort is asked while a
// read, a connect or a send is under way, and ends it when it says so.
using NodeClientFactory = std::function<std::unique_ptr<NodeClient>(
    const std::string& read_address, const std::string& submit_address, std::function<bool()> abort)>;

// What a tip read found.
enum class TipRead { Failed, NoHash, Hash };
// The tip of a chain of `height` blocks (block height - 1): Hash with hash
// set, NoHash for an object without one, Failed (why set) for a failed read
// or a reply of the wrong shape: not an object, a hash that is not a string
// or is longer than any block hash (it would be copied into every candidate).
TipRead read_tip(NodeClient& node, uint64_t height, std::string& hash, std::string& why);
constexpr size_t kMaxTipHashBytes = 128;

// The node's difficulty, normalised. A target is a 256-bit number: anything
// but up to 64 hex digits (an error page, a JSON number, megabytes of text)
// is no difficulty (why says so), and mining on it would only make blocks
// the node refuses.
bool read_difficulty(NodeClient& node, std::string& diff, std::string& why);
