/*
 * Sends GET requests to one node over one reused libcurl handle and turns each reply into a value
 * through the node_replies readers. get sets up every transfer: the write callback caps the
 * reply's size, the progress callback polls abort, and fail records why a call failed and whether
 * the node answered. The read methods share that path and add their own parse. getMempool also
 * hashes the reply, so an unchanged mempool is not parsed again.
 */
#include "node/node_api.h"

#include <openssl/sha.h>

NodeApi::NodeApi(std::string base, std::function<bool()> abort) : base_url_(std::move(base)), abort_(std::move(abort)) {
    curl_global_init(CURL_GLOBAL_ALL);
    // curl stays null if init fails; get then refuses every request.
    curl = curl_easy_init();
}

// A null abort pointer gives an empty function, so requests are never aborted.
NodeApi::NodeApi(std::string base, const std::atomic<bool>* abort)
    : NodeApi(std::move(base), abort ? std::function<bool()>([abort] { return abort->load(); })
                                     : std::function<bool()>()) {}

NodeApi::~NodeApi() {
    if (curl) curl_easy_cleanup(curl);
    curl_global_cleanup();
}

size_t NodeApi::wr_cb(char* data, size_t size, size_t nmemb, void* userdata) {
    auto* reply = static_cast<Reply*>(userdata);
    std::string& body = reply->body;
    const size_t n = size * nmemb;
    // Returning less than n makes libcurl abort with CURLE_WRITE_ERROR.
    if (n > reply->cap - body.size()) return 0;
    if (body.empty()) {
        // Growing by doubling would hold the old and the new buffer at once
        // and leave up to twice the reply reserved.
        curl_off_t announced = -1;
        // Reserves once, on the first chunk, and only for an announced size within the cap.
        if (curl_easy_getinfo(reply->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
            announced > 0 && static_cast<size_t>(announced) <= reply->cap)
            body.reserve(static_cast<size_t>(announced));
    }
    body.append(data, n);
    return n;
}

int NodeApi::on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const std::function<bool()>& abort = static_cast<NodeApi*>(self)->abort_;
    return abort && abort() ? 1 : 0;  // non-zero aborts the transfer
}

bool NodeApi::fail(std::string why, bool answered) {
    last_error_ = std::move(why);
    answered_failure_ = answered;
    return false;
}

bool NodeApi::get(const std::string& path, std::string& body, size_t cap) {
    // A client whose handle could not be created has nothing to send with.
    if (!curl) return fail("no libcurl handle");
    if (abort_ && abort_()) return fail("stopped");
    const std::string url = base_url_ + path;
    // The reset clears every option of the previous request, so all of them are set again below.
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // The reply appends straight into the caller's body.
    Reply reply{body, cap, curl};
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &NodeApi::wr_cb);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "zembrel-gpu-miner/1.0");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
    // No signals are used for timeouts, since the handle belongs to one of several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Refused before the transfer when the node announces the size.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(cap));
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &NodeApi::on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    const CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_WRITE_ERROR || rc == CURLE_FILESIZE_EXCEEDED)
        return fail("reply larger than " + std::to_string(cap >> 20) + " MiB", true);
    if (rc == CURLE_ABORTED_BY_CALLBACK) return fail("stopped");
    if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    // Any status but 200 is a failure with an answer, and that includes redirects, which are not
    // followed.
    if (code != 200) return fail("HTTP status " + std::to_string(code), true);
    last_error_.clear();
    answered_failure_ = false;
    return true;
}

bool NodeApi::getBlockHeight(uint64_t& height) {
    std::string body;
    if (!get("/height", body)) return false;
    // fail returns false, so an unreadable body fails the call while the node still counts as
    // having answered.
    return read_height_reply(body, height) || fail("unreadable /height reply", true);
}

bool NodeApi::getBlock(uint64_t index, nlohmann::json& block) {
    std::string body;
    const std::string path = "/block/" + std::to_string(index);
    if (!get(path, body)) return false;
    return read_block_reply(body, block) || fail("unreadable " + path + " reply", true);
}

bool NodeApi::getDiff(std::string& diff) {
    std::string body;
    if (!get("/diff", body)) return false;
    return read_diff_reply(body, diff) || fail("unreadable /diff reply", true);
}

bool NodeApi::getMempool(ArrayElementSink& sink, std::string* digest) {
    std::string body;
    if (!get("/mempool", body, kMaxMempoolReplyBytes)) return false;
    // A node answers the same mempool many times over; a large one would
    // cost a parse and a pass over every transaction each time.
    unsigned char sha[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), sha);
    const std::string this_digest(reinterpret_cast<const char*>(sha), sizeof sha);
    // A matching digest returns false without calling fail, so last_error() is empty because get
    // just succeeded.
    if (digest && *digest == this_digest) return false;
    if (!read_mempool_reply(body, sink)) return fail("unreadable /mempool reply", true);
    // The digest is updated only after a successful parse, so an unreadable reply is fetched and
    // tried again next time.
    if (digest) *digest = this_digest;
    return true;
}
