/*
 * Keeps tuning results between runs as small JSON files, one per TuneKey, named by a SHA-256
 * digest of the key's text. TuneKey::text renders every setting plus the kernel digest as
 * newline-separated lines; that text is hashed for the file name and also stored inside the file,
 * where load compares it byte for byte before trusting the batch and rate. store writes a ".tmp"
 * file and renames it over the target. An empty directory turns caching off: load finds nothing
 * and store reports success.
 */
#include "gpu/tune_cache.h"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "chain/hex.h"
#include "chain/json_reader.h"
#include "gpu/kernels/argon2id_source.h"

namespace {

// A cache file is a few dozen bytes; anything much larger is not one.
constexpr std::streamsize kMaxFileBytes = 65536;

// Works like mkdir -p: creates each prefix that ends just before a '/', then the whole path,
// treating EEXIST as fine. Scanning starts at index 1 so a leading '/' is never tried alone;
// "/a/b" tries "/a" then "/a/b". New directories get mode 0700.
bool make_dirs(const std::string& dir) {
    for (size_t at = 1; at <= dir.size(); ++at) {
        if (at != dir.size() && dir[at] != '/') continue;
        const std::string part = dir.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

}  // namespace

std::string TuneKey::text() const {
    std::ostringstream out;
    // Seventeen significant digits make each double round-trip exactly, e.g. step_factor 1.1
    // prints as 1.1000000000000001; load compares this text byte for byte, so the formatting must
    // stay stable.
    out.precision(17);
    out << "device=" << device_name << "\nbackend=" << backend << "\nby_segment=" << by_segment
        << "\nprecompute=" << precompute << "\nstart_batch=" << start_batch << "\nmax_batch=" << max_batch
        << "\nstep_factor=" << step_factor << "\nstep_seconds=" << step_seconds
        << "\nwarmup_seconds=" << warmup_seconds << "\ntolerance=" << tolerance << "\nkernel=" << kernel << "\n";
    return out.str();
}

std::string TuneKey::kernel_revision() {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    // sizeof minus one leaves out the source array's terminating NUL, so only the kernel text is
    // hashed.
    SHA256(reinterpret_cast<const unsigned char*>(kArgon2KernelSource), sizeof kArgon2KernelSource - 1, digest);
    // Only the first 6 digest bytes are kept, in lowercase hex.
    return hexLower(digest, 6);
}

std::string TuneCache::default_dir() {
    // An unset or empty XDG_CACHE_HOME falls through to HOME; with neither set the empty result
    // disables the cache.
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg && *xdg) return std::string(xdg) + "/zembrel-gpu-miner";
    const char* home = std::getenv("HOME");
    if (home && *home) return std::string(home) + "/.cache/zembrel-gpu-miner";
    return std::string();
}

std::string TuneCache::path_for(const TuneKey& key) const {
    const std::string text = key.text();
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // Any changed setting changes the key text and so the file name; 8 digest bytes go into the
    // name.
    return dir_ + "/tune-" + hexLower(digest, 8) + ".json";
}

bool TuneCache::load(const TuneKey& key, int& batch, double& rate, std::string& warning) const {
    if (dir_.empty()) return false;
    const std::string path = path_for(key);
    std::ifstream in(path, std::ios::binary);
    // A missing file is the normal no-result case and stays silent; any other open failure leaves
    // a warning but still returns false.
    if (!in) {
        if (errno != ENOENT) warning = "cannot read the tuning cache " + path + ": " + std::strerror(errno);
        return false;
    }
    // Reading one byte past the limit is how an oversized file is told apart from one exactly at
    // the limit.
    std::string text(kMaxFileBytes + 1, '\0');
    in.read(&text[0], kMaxFileBytes + 1);
    text.resize(size_t(in.gcount()));
    nlohmann::json doc;
    const auto bad = [&](const std::string& why) {
        warning = "ignoring the tuning cache " + path + ": " + why;
        return false;
    };
    if (text.size() > size_t(kMaxFileBytes) || !parse_json_bounded(text, doc) || !doc.is_object())
        return bad("not a tuning result");
    const auto k = doc.find("key"), b = doc.find("batch"), r = doc.find("rate");
    if (k == doc.end() || !k->is_string() || b == doc.end() || !b->is_number_integer() || r == doc.end() ||
        !r->is_number())
        return bad("not a tuning result");
    // Guards against a digest collision or a hand-edited file: the stored key must equal the
    // current key text.
    if (k->get<std::string>() != key.text()) return bad("made for other settings");
    const int64_t cached_batch = b->get<int64_t>();
    const double cached_rate = r->get<double>();
    // Bounding the batch by key.max_batch keeps the int cast below in range; a negative, NaN or
    // infinite rate is rejected.
    if (cached_batch < 1 || cached_batch > key.max_batch || !std::isfinite(cached_rate) || cached_rate < 0)
        return bad("values out of range");
    batch = static_cast<int>(cached_batch);
    rate = cached_rate;
    return true;
}

bool TuneCache::store(const TuneKey& key, int batch, double rate, std::string& why) const {
    // No directory means nothing to store, which counts as success.
    if (dir_.empty()) return true;
    if (!make_dirs(dir_)) {
        why = "cannot create " + dir_ + ": " + std::strerror(errno);
        return false;
    }
    const std::string path = path_for(key), tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << nlohmann::json{{"key", key.text()}, {"batch", batch}, {"rate", rate}}.dump() << "\n";
        // A failed flush leaves a partial temp file, which is removed so it cannot linger.
        if (!out.flush()) {
            why = "cannot write " + tmp + ": " + std::strerror(errno);
            std::remove(tmp.c_str());
            return false;
        }
    }
    // rename within one directory replaces the target in one step, so a reader sees the old file
    // or the new one, never half of either.
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        why = "cannot write " + path + ": " + std::strerror(errno);
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}
