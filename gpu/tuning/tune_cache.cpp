/*
 * Keeps tuning results between runs as small JSON files, one per TuneKey, named by a SHA-256
 * digest of the key's text. The same text is stored inside the file and compared on load, so a
 * file made for other settings is ignored with a warning. load reads through read_small_file with
 * a size cap, then checks the JSON's shape and value ranges before filling its outputs. store
 * creates a freshly named temp file, writes and syncs it, then renames it over the target. An
 * empty directory turns both off.
 */
#include "gpu/tuning/tune_cache.h"

#include <openssl/sha.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "common/small_file.h"
#include "gpu/kernels/argon2id_source.h"

namespace {

// A cache file is a few dozen bytes; anything much larger is not one.
constexpr std::streamsize kMaxFileBytes = 65536;

// Creates each prefix ending before a '/' and then the full path, accepting EEXIST; "/a/b" tries
// "/a", then "/a/b".
bool make_dirs(const std::string& dir) {
    for (size_t at = 1; at <= dir.size(); ++at) {
        if (at != dir.size() && dir[at] != '/') continue;
        const std::string part = dir.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// write may accept fewer bytes than asked, so the loop continues from the offset reached; an
// interrupted call is retried, while an error or a zero-byte write ends it with false.
bool write_all(int fd, const std::string& text) {
    for (size_t off = 0; off < text.size();) {
        const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += size_t(n);
    }
    return true;
}

}  // namespace

std::string TuneKey::text() const {
    std::ostringstream out;
    // Seventeen digits make doubles round-trip exactly, which the byte-for-byte key comparison in
    // load relies on.
    out.precision(17);
    out << "device=" << device_name << "\nbackend=" << backend << "\nby_segment=" << by_segment
        << "\nprecompute=" << precompute << "\nstart_batch=" << start_batch << "\nmax_batch=" << max_batch
        << "\nstep_factor=" << step_factor << "\nstep_seconds=" << step_seconds
        << "\nwarmup_seconds=" << warmup_seconds << "\ntolerance=" << tolerance << "\nkernel=" << kernel << "\n";
    // Steps' key is the one written before there were modes, so that the
    // results already kept stay usable.
    if (mode != TuneMode::Steps) out << "mode=" << tune_mode_name(mode) << "\n";
    return out.str();
}

std::string TuneKey::kernel_revision() {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(kArgon2KernelSource), sizeof kArgon2KernelSource - 1, digest);
    // The terminating NUL is left out of the hash; only 6 digest bytes are kept.
    return hexLower(digest, 6);
}

std::string TuneCache::path_for(const TuneKey& key) const {
    const std::string text = key.text();
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // Any setting change, the mode included, gives a different file name.
    return dir_ + "/tune-" + hexLower(digest, 8) + ".json";
}

bool TuneCache::load(const TuneKey& key, int& batch, double& rate, std::string& warning) const {
    if (dir_.empty()) return false;
    const std::string path = path_for(key);
    std::string text, why;
    const auto bad = [&](const std::string& reason) {
        warning = "ignoring the tuning cache " + path + ": " + reason;
        return false;
    };
    switch (read_small_file(path, size_t(kMaxFileBytes), false, text, why)) {
        case FileRead::Missing: return false;
        // A too-large file is reported as not a tuning result rather than by its size; rfind at
        // position 0 tests for the prefix only.
        case FileRead::Failed: return bad(why.rfind("larger than", 0) == 0 ? "not a tuning result" : why);
        case FileRead::Ok: break;
    }
    nlohmann::json doc;
    if (text.size() > size_t(kMaxFileBytes) || !parse_json_bounded(text, doc) || !doc.is_object())
        return bad("not a tuning result");
    const auto k = doc.find("key"), b = doc.find("batch"), r = doc.find("rate");
    if (k == doc.end() || !k->is_string() || b == doc.end() || !b->is_number_integer() || r == doc.end() ||
        !r->is_number())
        return bad("not a tuning result");
    // The stored key must match exactly, which also catches digest collisions and files for other
    // settings.
    if (k->get<std::string>() != key.text()) return bad("made for other settings");
    const int64_t cached_batch = b->get<int64_t>();
    const double cached_rate = r->get<double>();
    // Bounding by key.max_batch keeps the int cast in range and respects the caller's limit.
    if (cached_batch < 1 || cached_batch > key.max_batch || !std::isfinite(cached_rate) || cached_rate < 0)
        return bad("values out of range");
    batch = static_cast<int>(cached_batch);
    rate = cached_rate;
    return true;
}

bool TuneCache::store(const TuneKey& key, int batch, double rate, std::string& why) const {
    // With no directory there is nothing to store, and that counts as success.
    if (dir_.empty()) return true;
    if (!make_dirs(dir_)) {
        why = "cannot create " + dir_ + ": " + std::strerror(errno);
        return false;
    }
    const std::string path = path_for(key);
    // A name of its own, made here and now (a link planted at a fixed name
    // would have the miner write through it; two miners would tear each
    // other's file), then renamed over the old file in one step.
    std::string tmp;
    int fd = -1;
    // Only a name clash (EEXIST) is retried with a new random name, up to 16 times; any other open
    // error stops at once.
    for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
        uint8_t r[8];
        if (::getrandom(r, sizeof r, 0) != ssize_t(sizeof r)) {
            why = std::string("no randomness: ") + std::strerror(errno);
            return false;
        }
        // Eight random bytes give a 16-hex-digit suffix next to the final path, so the rename
        // stays within one directory.
        tmp = path + "." + hexLower(r, sizeof r) + ".tmp";
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        why = "cannot write " + tmp + ": " + std::strerror(errno);
        return false;
    }
    const std::string text = nlohmann::json{{"key", key.text()}, {"batch", batch}, {"rate", rate}}.dump() + "\n";
    // fsync puts the data on disk before the rename makes the new name point at it.
    const bool written = write_all(fd, text) && ::fsync(fd) == 0;
    // errno is saved before close, which may overwrite it.
    const int err = errno;
    ::close(fd);
    if (!written || std::rename(tmp.c_str(), path.c_str()) != 0) {
        // A write failure names the temp file with the saved errno; a rename failure names the
        // target with rename's errno.
        why = "cannot write " + (written ? path : tmp) + ": " + std::strerror(written ? errno : err);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}
