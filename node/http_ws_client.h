// A node as this chain's nodes serve it: chain reads over HTTP (GET /height,
// /block/N, /diff, /mempool) and blocks sent as text frames over a plain
// WebSocket.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "node/node_api.h"
#include "node/node_client.h"
#include "node/ws_plain.h"

class HttpWsClient : public NodeClient {
public:
    // http is the base URL of the reads, ws the WebSocket URL (empty: no
    // blocks go to this node).
    HttpWsClient(std::string http, std::string ws, std::function<bool()> abort = {});

    const std::string& name() const override { return http_.base_url(); }
    void set_timeout_ms(long ms) override { http_.timeout_ms = ms; }
    bool height(uint64_t& height) override { return http_.getBlockHeight(height); }
    bool block(uint64_t index, nlohmann::json& record) override { return http_.getBlock(index, record); }
    bool difficulty(std::string& text) override { return http_.getDiff(text); }
    bool mempool(ArrayElementSink& sink, std::string* digest) override { return http_.getMempool(sink, digest); }
    const std::string& last_error() const override { return http_.last_error(); }
    bool last_failure_answered() const override { return http_.last_failure_answered(); }

    const std::string& submit_address() const override { return ws_url_; }
    bool connect_submit(std::string& why) override;
    bool submit_connected() const override { return ws_ && ws_->fd.load() >= 0; }
    bool submit(const std::string& block_event) override;
    void close_submit() override;

    // The factory for NodeSet.
    static std::unique_ptr<NodeClient> make(const std::string& http, const std::string& ws,
                                            std::function<bool()> abort);

private:
    NodeApi http_;
    const std::string ws_url_;
    const std::function<bool()> abort_;
    std::unique_ptr<WsPlain> ws_;
};
