// A mining worker's own client of the node: four HTTP reads over one libcurl
// handle, and the WebSocket client blocks are submitted over. Calls never
// print or throw; they report success as a boolean and leave the caller's
// value alone on failure (except where noted).
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "node/node_replies.h"
#include "node/ws_plain.h"

class NodeApi {
public:
    // Connects the WebSocket when ws_url is set and reports the outcome on
    // standard error ("[ws] connected: " / "[ws] connect failed: ").
    // stop, when given, ends a stalled connect or handshake early, here and in
    // every WebSocket client made from stop_flag later.
    NodeApi(const std::string& base_url, const std::string& ws_url, const std::atomic<bool>* stop = nullptr);
    ~NodeApi();
    NodeApi(const NodeApi&) = delete;
    NodeApi& operator=(const NodeApi&) = delete;

    // On a plain-text reply height is written even when the call fails.
    bool getBlockHeight(uint64_t& height);
    bool getBlock(uint64_t index, nlohmann::json& block);
    bool getDiff(std::string& diff);
    // txs becomes the reply, or an empty array when the reply is not an array;
    // unchanged when the request or parsing fails. Transactions that cannot
    // be read on their own are left out and, when dropped is given, described there.
    // When digest is given it names the reply txs was read from (SHA-256 of
    // its bytes, empty for none): a reply with the same digest is not parsed
    // again and txs is left alone, as on a failure; another one updates it.
    void getMempool(nlohmann::json& txs, std::vector<DroppedElement>* dropped = nullptr,
                    std::string* digest = nullptr);

    // Appends to the std::string behind userdata; a reply that would pass
    // kMaxReplyBytes ends the transfer, which then counts as failed.
    static size_t wr_cb(char* data, size_t size, size_t nmemb, void* userdata);
    // Far above a mempool of thousands of transactions; what a hostile node
    // can make the miner hold per reply.
    static constexpr size_t kMaxReplyBytes = size_t(64) << 20;

    // Why the last failed request failed: curl's reason, the HTTP status, or
    // a body that could not be read. Empty after a success.
    const std::string& last_error() const { return last_error_; }

    std::string base_url;
    std::string ws_url;
    CURL* curl = nullptr;
    std::unique_ptr<WsPlain> ws;
    const std::atomic<bool>* stop_flag = nullptr;
    // Bound on each whole request.
    long timeout_ms = 10000;

private:
    bool get(const std::string& path, std::string& body);
    bool fail(std::string why);
    std::string last_error_;
};
