// One thread's HTTP client of one node: four reads over one libcurl handle.
// Calls never print or throw; they report success as a boolean and leave the
// caller's value alone on failure (except where noted). A client belongs to
// the thread that made it, and its node never changes: a thread that follows
// another node uses another client.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "node/node_replies.h"

class NodeApi {
public:
    // abort, when given, is asked about once a second while a request is
    // under way and ends it when it says so (a stop must not wait for a node
    // that never answers); every later request then fails at once while it
    // says so.
    explicit NodeApi(std::string base_url, std::function<bool()> abort = {});
    NodeApi(std::string base_url, const std::atomic<bool>* abort);
    ~NodeApi();
    NodeApi(const NodeApi&) = delete;
    NodeApi& operator=(const NodeApi&) = delete;

    // On a plain-text reply height is written even when the call fails.
    bool getBlockHeight(uint64_t& height);
    // The block's own fields: its transactions (and any other array or
    // object in it) come out empty. A block holds a whole mempool, which
    // would take many times its text to hold parsed, and is read every poll.
    bool getBlock(uint64_t index, nlohmann::json& block);
    bool getDiff(std::string& diff);
    // Hands the transactions of the node's mempool to sink one at a time, as
    // they are read (see read_mempool_reply): a reply of many megabytes is
    // never held as one parsed value, and is let go of once read. True when
    // a reply was read; false, with nothing handed on, when the request
    // fails, the reply is over kMaxMempoolReplyBytes or is not JSON
    // (last_error() says why), or when it is the reply digest names.
    // When digest is given it names the last reply read (SHA-256 of its
    // bytes, empty for none): a reply with the same digest is not parsed
    // again; another one that is read updates it.
    bool getMempool(ArrayElementSink& sink, std::string* digest = nullptr);

    // Appends to the Reply behind userdata; a reply that would pass its cap
    // ends the transfer, which then counts as failed.
    static size_t wr_cb(char* data, size_t size, size_t nmemb, void* userdata);
    // What a hostile node can make the miner hold per reply; a larger one is
    // a failed read. Far above a block or a difficulty.
    static constexpr size_t kMaxReplyBytes = size_t(64) << 20;
    // The cap of /mempool replies. Reading one costs its text, the text of
    // the transactions kept from it and, for as long as rounds still hash
    // it, the previous mempool's: at 16 MiB (tens of thousands of
    // transactions) that stays within a few hundred megabytes whatever the
    // reply holds.
    static constexpr size_t kMaxMempoolReplyBytes = size_t(16) << 20;

    const std::string& base_url() const { return base_url_; }
    // Why the last failed request failed: curl's reason, the HTTP status, or
    // a body that could not be read. Empty after a success.
    const std::string& last_error() const { return last_error_; }
    // Whether the last failed request failed with an answer from the node
    // (an HTTP status or a body it could not read): the node is there.
    bool last_failure_answered() const { return answered_failure_; }

    // Bound on each whole request.
    long timeout_ms = 10000;
    // The libcurl handle; null when curl_easy_init failed (calls then fail).
    CURL* curl = nullptr;

private:
    struct Reply {
        std::string& body;
        size_t cap;
        CURL* curl;
    };
    bool get(const std::string& path, std::string& body, size_t cap = kMaxReplyBytes);
    bool fail(std::string why, bool answered = false);
    static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    const std::string base_url_;
    const std::function<bool()> abort_;
    std::string last_error_;
    bool answered_failure_ = false;
};
