// A mining worker's own client of the node: four HTTP reads over one libcurl
// handle, and the WebSocket client blocks are submitted over. Calls never
// print or throw; they report success as a boolean and leave the caller's
// value alone on failure (except where noted).
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "node/ws_plain.h"

class NodeApi {
public:
    // Connects the WebSocket when ws_url is set and reports the outcome on
    // standard error ("[ws] connected: " / "[ws] connect failed: ").
    NodeApi(const std::string& base_url, const std::string& ws_url);
    ~NodeApi();
    NodeApi(const NodeApi&) = delete;
    NodeApi& operator=(const NodeApi&) = delete;

    // On a plain-text reply height is written even when the call fails.
    bool getBlockHeight(uint64_t& height);
    bool getBlock(uint64_t index, nlohmann::json& block);
    bool getDiff(std::string& diff);
    // txs becomes the reply, or an empty array when the reply is not an array;
    // unchanged when the request or parsing fails.
    void getMempool(nlohmann::json& txs);

    static size_t wr_cb(char* data, size_t size, size_t nmemb, void* userdata);

    std::string base_url;
    std::string ws_url;
    CURL* curl = nullptr;
    std::unique_ptr<WsPlain> ws;

private:
    bool get(const std::string& path, std::string& body);
};
