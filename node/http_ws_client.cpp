/*
 * Joins a NodeApi for chain reads with a WsPlain connection for block submission that is opened on
 * demand; both get the same abort function, so a stop ends a read, a connect or a send.
 */
#include "node/http_ws_client.h"

HttpWsClient::HttpWsClient(std::string http, std::string ws, std::function<bool()> abort)
    : http_(std::move(http), abort), ws_url_(std::move(ws)), abort_(std::move(abort)) {}

bool HttpWsClient::connect_submit(std::string& why) {
    // Any earlier connection is closed first, so a reconnect never leaves two sockets open.
    close_submit();
    if (ws_url_.empty()) {
        why = "no WebSocket URL";
        return false;
    }
    ws_ = std::make_unique<WsPlain>(abort_);
    if (ws_->connect_url(ws_url_)) return true;
    why = ws_->last_error;
    ws_.reset();
    return false;
}

bool HttpWsClient::submit(const std::string& block_event) {
    // submit_connected is checked first, so ws_ is never used while null; a failed send leaves fd
    // at -1, and every later submit fails until connect_submit runs again.
    return submit_connected() && ws_->send_frame(1, block_event);
}

void HttpWsClient::close_submit() {
    if (ws_) ws_->close();
    ws_.reset();
}

std::unique_ptr<NodeClient> HttpWsClient::make(const std::string& http, const std::string& ws,
                                               std::function<bool()> abort) {
    return std::make_unique<HttpWsClient>(http, ws, std::move(abort));
}
