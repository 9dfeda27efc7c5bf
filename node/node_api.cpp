#include "node/node_api.h"

#include <cctype>
#include <cstdlib>
#include <iostream>

#include "chain/block.h"

NodeApi::NodeApi(const std::string& base, const std::string& ws_target) : base_url(base), ws_url(ws_target) {
    curl_global_init(CURL_GLOBAL_ALL);
    curl = curl_easy_init();
    if (!ws_url.empty()) {
        auto client = std::make_unique<WsPlain>();
        if (client->connect_url(ws_url)) {
            std::cerr << "[ws] connected: " << ws_url << "\n";
            ws = std::move(client);
        } else {
            std::cerr << "[ws] connect failed: " << ws_url << "\n";
            client->close();
        }
    }
}

NodeApi::~NodeApi() {
    if (ws) ws->close();
    ws.reset();
    if (curl) curl_easy_cleanup(curl);
    curl_global_cleanup();
}

size_t NodeApi::wr_cb(char* data, size_t size, size_t nmemb, void* userdata) {
    static_cast<std::string*>(userdata)->append(data, size * nmemb);
    return size * nmemb;
}

bool NodeApi::get(const std::string& path, std::string& body) {
    // A client whose handle could not be created has nothing to send with.
    if (!curl) return false;
    const std::string url = base_url + path;
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &NodeApi::wr_cb);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "zembrel-gpu-miner/1.0");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (curl_easy_perform(curl) != CURLE_OK) return false;
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code == 200;
}

bool NodeApi::getBlockHeight(uint64_t& height) {
    std::string body;
    if (!get("/height", body)) return false;
    try {
        const json j = json::parse(body);
        if (j.is_object()) {
            if (!j.contains("height")) return false;
            const json& h = j.at("height");
            if (!h.is_number()) throw json::type_error::create(302, "height is not a number", nullptr);
            height = json_to_u64(h);
            return true;
        }
        if (j.is_number_integer()) {
            height = json_to_u64(j);
            return true;
        }
        return false;
    } catch (const json::exception&) {
        height = std::strtoull(body.c_str(), nullptr, 10);
        return height != 0;
    }
}

bool NodeApi::getBlock(uint64_t index, json& block) {
    std::string body;
    if (!get("/block/" + std::to_string(index), body)) return false;
    try {
        block = json::parse(body);
        return true;
    } catch (const json::exception&) {
        return false;
    }
}

bool NodeApi::getDiff(std::string& diff) {
    std::string body;
    if (!get("/diff", body)) return false;
    try {
        const json j = json::parse(body);
        if (!j.is_object() || !j.contains("diff")) return false;
        diff = j.at("diff").get<std::string>();
        return true;
    } catch (const json::exception&) {
        while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back()))) body.pop_back();
        if (body.empty()) return false;
        diff = body;
        return true;
    }
}

void NodeApi::getMempool(json& txs) {
    std::string body;
    if (!get("/mempool", body)) return;
    try {
        txs = json::parse(body);
        if (!txs.is_array()) txs = json::array();
    } catch (const json::exception&) {
    }
}
