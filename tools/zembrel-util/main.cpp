// zembrel-util: the miner's companion tool.
//   devices                      list the devices the miner would see
//   hash [--hex] [--device I] [--batch N]
//                                one password per line on stdin -> one tag per line
//   bench [--device I] [--batch N] [--seconds S] [--json]
//                                hash rate of a device at a batch size
//   verify [--strict] [FILE]     check a block document the way a node does
//   keygen FILE                  write a new private key (mode 0600), print its public key
#include <openssl/sha.h>
#include <secp256k1.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "chain/block.h"
#include "chain/hex.h"
#include "chain/json_reader.h"
#include "chain/target.h"
#include "driver/cli.h"
#include "chain/signer.h"
#include "driver/key.h"
#include "gpu/device/backend.h"
#include "gpu/hashing/gpu_hasher.h"

namespace gpu = zembrel::gpu;

namespace {

// Printed to standard output for help, and to standard error after every usage error.
const char kUsage[] =
    "usage: zembrel-util devices\n"
    "       zembrel-util hash [--hex] [--device I] [--batch N]   (passwords on stdin, one per line)\n"
    "       zembrel-util bench [--device I] [--batch N] [--seconds S] [--json]\n"
    "       zembrel-util verify [--strict] [FILE]   (block record or block event; stdin without FILE)\n"
    "       zembrel-util keygen FILE   (a new key, mode 0600; never overwrites)\n"
    "environment: GPU_BACKEND, ZEMBREL_FAULT, CPU_THREADS, CPU_SIMD, CPU_HUGEPAGES, BY_SEGMENT, PRECOMPUTE\n";

// Returns 2, the exit status for a bad invocation. parse_hash_options discards it and returns
// false, and its callers then return 2 themselves.
int usage_error(const std::string& why) {
    std::cerr << "zembrel-util: " << why << "\n" << kUsage;
    return 2;
}

// Base-10 strtol that rejects empty text, trailing characters and values below min. For example,
// "12x" stops at 'x' and fails, and "-3" with min 0 fails. strtol skips leading blanks, so " 5"
// passes. Text too large for long comes back as LONG_MAX and passes.
bool parse_count(const std::string& text, long min, long& out) {
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < min) return false;
    out = v;
    return true;
}

// batch 0 means the command picks its own size. seconds and json matter only to bench, and hex
// only to hash.
struct HashOptions {
    long device = 0;
    long batch = 0;
    long seconds = 5;
    bool hex = false;
    bool json = false;
};

// Parses the options shared by hash and bench; false after printing why.
bool parse_hash_options(int argc, char** argv, bool for_bench, HashOptions& o) {
    // Starts at 2 because argv[1] is the command itself.
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        // Reads the option's value from the next argument and advances i past it. For "--batch 8"
        // this sets batch to 8, and "8" is never taken as an option.
        auto value = [&](long min, long& out) {
            if (i + 1 >= argc || !parse_count(argv[i + 1], min, out)) {
                usage_error(a + " needs a whole number of at least " + std::to_string(min));
                return false;
            }
            ++i;
            return true;
        };
        if (a == "--device") {
            if (!value(0, o.device)) return false;
        } else if (a == "--batch") {
            if (!value(1, o.batch)) return false;
        } else if (for_bench && a == "--seconds") {
            if (!value(1, o.seconds)) return false;
        } else if (!for_bench && a == "--hex") {
            o.hex = true;
        } else if (for_bench && a == "--json") {
            o.json = true;
        } else {
            usage_error("unknown option " + a);
            return false;
        }
    }
    return true;
}

// The device the options name, with a hasher ready on it; null after printing why.
std::unique_ptr<GpuHasher> open_hasher(gpu::GlobalContext& ctx, const Cli& settings, long index) {
    // parse_hash_options never lets index go below 0, so only the upper bound needs checking here.
    const auto& devices = ctx.getAllDevices();
    if (index >= static_cast<long>(devices.size())) {
        std::cerr << "zembrel-util: no device " << index << " (" << devices.size() << " found)\n";
        return nullptr;
    }
    // The environment's bySegment and precompute settings go to the hasher unchanged.
    auto h = std::make_unique<GpuHasher>(&devices[index], settings.bySegment, settings.precompute);
    h->init(ctx);
    return h;
}

int cmd_devices() {
    // Takes no options. Each device is selected first because memGetInfo takes no device argument.
    // Bytes become MiB by shifting right 20, so 8589934592 prints as 8192.
    gpu::GlobalContext ctx(settings_from_environment().device);
    const auto& devices = ctx.getAllDevices();
    if (devices.empty()) std::cout << "no devices\n";
    for (const auto& d : devices) {
        gpu::setDevice(d);
        size_t free = 0, total = 0;
        std::cout << d.index() << "  " << d.backend().name() << "  " << d.getName() << "  ";
        if (gpu::memGetInfo(&free, &total) == 0)
            std::cout << (free >> 20) << " MiB free of " << (total >> 20) << " MiB\n";
        else
            std::cout << "memory unknown\n";
    }
    return 0;
}

int cmd_hash(int argc, char** argv) {
    HashOptions o;
    if (!parse_hash_options(argc, argv, false, o)) return 2;
    std::vector<std::string> passwords;
    std::string line;
    // n counts lines from 1 for the error message. All of stdin is read before a device is opened,
    // so a bad line exits without any device work.
    for (size_t n = 1; std::getline(std::cin, line); ++n) {
        if (o.hex) {
            // Odd length or any non-hex character rejects the line. An empty line passes and
            // becomes an empty password.
            const bool even = line.size() % 2 == 0;
            const bool digits = line.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
            if (!even || !digits) {
                std::cerr << "zembrel-util: line " << n << " is not an even number of hex digits\n";
                return 2;
            }
            const std::vector<uint8_t> bytes = hexToBytes(line);
            passwords.emplace_back(bytes.begin(), bytes.end());
        } else {
            passwords.push_back(line);
        }
    }
    const Cli settings = settings_from_environment();
    gpu::GlobalContext ctx(settings.device);
    auto hasher = open_hasher(ctx, settings, o.device);
    if (!hasher) return 2;
    // Bounded by default: a GPU unit holds 16 MiB of device memory per slot.
    const size_t batch = o.batch > 0 ? size_t(o.batch) : std::min<size_t>(256, std::max<size_t>(1, passwords.size()));
    // One unit of that many slots hashes everything, batch passwords at a
    // time, as the miner's would: a slot left over hashes an empty password
    // whose tag is not printed.
    std::vector<std::string> chunk(batch), tags;
    // With 600 passwords and the default batch of 256, the chunks are 256, 256 and 88. With no
    // input the batch is 1 and the loop never runs, but the device is still opened.
    for (size_t start = 0; start < passwords.size(); start += batch) {
        const size_t n = std::min(batch, passwords.size() - start);
        std::copy(passwords.begin() + start, passwords.begin() + start + n, chunk.begin());
        // Clears slots left from the previous chunk, so unused slots hash an empty password rather
        // than stale ones.
        std::fill(chunk.begin() + n, chunk.end(), std::string());
        hasher->hash_batch(chunk, tags);
        // Only the first n tags belong to real input lines.
        for (size_t i = 0; i < n; ++i) std::cout << tags[i] << "\n";
    }
    return 0;
}

int cmd_bench(int argc, char** argv) {
    HashOptions o;
    // Set before parsing so that --batch overrides it.
    o.batch = 64;
    if (!parse_hash_options(argc, argv, true, o)) return 2;
    const Cli settings = settings_from_environment();
    gpu::GlobalContext ctx(settings.device);
    auto hasher = open_hasher(ctx, settings, o.device);
    if (!hasher) return 2;
    std::vector<std::string> texts(size_t(o.batch), "{\"msg\":\"warmup\"}"), tags;
    // Appending the index makes every text in the batch distinct.
    for (size_t i = 0; i < texts.size(); ++i) texts[i] += std::to_string(i);
    hasher->hash_batch(texts, tags);  // warm-up: builds the unit, faults pages in
    using clock = std::chrono::steady_clock;
    const auto t0 = clock::now();
    uint64_t hashes = 0;
    double elapsed = 0;
    // do-while guarantees at least one timed batch. For example, 40 batches of 64 in 5.1 s gives
    // 2560 / 5.1, about 502 H/s.
    do {
        hasher->hash_batch(texts, tags);
        hashes += tags.size();
        elapsed = std::chrono::duration<double>(clock::now() - t0).count();
    } while (elapsed < double(o.seconds));
    const double rate = double(hashes) / elapsed;
    const std::string name = hasher->device->getName();
    if (o.json) {
        json j = {{"device", o.device}, {"name", name}, {"batch", o.batch}, {"hashes", hashes},
                  {"seconds", elapsed}, {"rate", rate}};
        std::cout << j.dump() << "\n";
    } else {
        std::printf("device %ld (%s)  batch %ld  %.1f H/s  (%llu hashes in %.2f s)\n", o.device, name.c_str(),
                    o.batch, rate, static_cast<unsigned long long>(hashes), elapsed);
    }
    return 0;
}

// A block as a node serves it (any member order and spacing) is checked on
// its canonical rendering; --strict also demands the input's own bytes be
// that rendering, as they must be in a submitted document.
int cmd_verify(int argc, char** argv) {
    // --strict may appear anywhere. The first other argument is the file, and a second one is an
    // error.
    bool strict = false;
    const char* file = nullptr;
    for (int i = 2; i < argc; ++i) {
        if (std::string(argv[i]) == "--strict") strict = true;
        else if (!file) file = argv[i];
        else return usage_error("verify takes at most one file");
    }
    std::string text;
    if (file) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            std::cerr << "zembrel-util: cannot read " << file << "\n";
            return 2;
        }
        text.assign(std::istreambuf_iterator<char>(in), {});
    } else {
        text.assign(std::istreambuf_iterator<char>(std::cin), {});
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    json doc;
    std::string unreadable;
    if (!parse_json_bounded(text, doc, &unreadable)) {
        std::cerr << "zembrel-util: input is not JSON: " << unreadable << "\n";
        return 2;
    }
    try {
        // value() throws if "event" is present but not a string. The catch below turns that into
        // exit 2.
        if (doc.is_object() && doc.value("event", "") == "block" && doc.contains("data")) {
            // Keep the document's own bytes when the wrapper is the miner's.
            const std::string prefix = "{\"event\":\"block\",\"data\":";
            // Only an exact prefix with a closing brace keeps the inner bytes. Otherwise text
            // becomes the library's own dump of "data".
            if (text.rfind(prefix, 0) == 0 && text.back() == '}')
                text = text.substr(prefix.size(), text.size() - prefix.size() - 1);
            else
                text = doc["data"].dump();
            doc = doc["data"];
        }
    } catch (const json::exception& e) {
        std::cerr << "zembrel-util: input is not JSON: " << e.what() << "\n";
        return 2;
    }
    // Every field is read before any check runs. A missing or non-string field throws and ends
    // with exit 2.
    std::string canonical, sig, hash, proposer, diff;
    try {
        canonical = canonical_msg(doc);
        sig = doc.at("signature").get<std::string>();
        hash = doc.at("hash").get<std::string>();
        proposer = doc.at("proposer").get<std::string>();
        diff = doc.at("diff").get<std::string>();
    } catch (const json::exception& e) {
        std::cerr << "zembrel-util: not a block document: " << e.what() << "\n";
        return 2;
    }
    // report prints each check and folds its result into all_ok, so every check still prints after
    // an earlier failure.
    bool all_ok = true;
    auto report = [&](const char* what, bool ok, const std::string& detail) {
        all_ok = all_ok && ok;
        std::cout << what << ": " << (ok ? "ok" : "FAIL") << (detail.empty() ? "" : " (" + detail + ")") << "\n";
    };
    uint8_t digest[32];
    // The SHA-256 of the canonical text is printed for information only and does not affect the
    // exit status.
    SHA256(reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(), digest);
    std::cout << "sha256: " << hexLower(digest, 32) << "\n";
    const bool rendered_same = build_block_for_submit(doc, sig, hash) == text;
    // Without --strict, a mismatch is only noted and never counted as a failure.
    if (strict || rendered_same)
        report("canonical form", rendered_same,
               rendered_same ? "" : "document bytes differ from their canonical rendering");
    else
        std::cout << "canonical form: not compared (input re-rendered; --strict compares the bytes)\n";
    std::string why;
    report("signature", verify_text_signature(canonical, sig, proposer, why), why);

    // A device is needed only for Argon2id. With none, the lines already printed stay and the exit
    // status is 2.
    const Cli settings = settings_from_environment();
    gpu::GlobalContext ctx(settings.device);
    if (ctx.getAllDevices().empty()) {
        std::cerr << "zembrel-util: no device to compute the Argon2id hash\n";
        return 2;
    }
    // Device 0 exists here because of the emptiness check above.
    auto hasher = open_hasher(ctx, settings, 0);
    std::vector<std::string> tags;
    hasher->hash_batch({canonical}, tags);
    std::cout << "argon2id: " << tags[0] << "\n";
    // Both sides are normalised first, so a difference in hex case alone does not fail.
    const bool same = norm_hex_nopad_lower(tags[0]) == norm_hex_nopad_lower(hash);
    report("hash", same, same ? "" : "document has " + hash);
    const std::string target = norm_hex_nopad_lower(diff);
    // The target is checked against the computed tag, not the hash the document claims.
    report("target", meets_target(tags[0], target), "diff " + target);
    // 0 when every check passed, 1 when any failed. Input and setup errors returned 2 earlier.
    return all_ok ? 0 : 1;
}

int cmd_keygen(int argc, char** argv) {
    // Exactly one argument after the command, the file path.
    if (argc != 3) return usage_error("keygen takes the file to write");
    std::string pub, why;
    unsigned mode = 0;
    if (!write_new_key(argv[2], pub, why, &mode)) {
        std::cerr << "zembrel-util: cannot write a key to " << argv[2] << ": " << why << "\n";
        return 2;
    }
    char mode_text[8];
    // %04o renders the mode the key was written with, for example 0600. Eight bytes are enough for
    // any permission bits.
    std::snprintf(mode_text, sizeof mode_text, "%04o", mode);
    // The public key goes to stdout alone so it can be captured, and the notice goes to stderr.
    std::cout << pub << "\n";
    std::cerr << "private key written to " << argv[2] << " (mode " << mode_text
              << "); your wallet is the public key above\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Help goes to stdout with status 0. Every usage error exits with 2.
    if (argc < 2) return usage_error("no command");
    const std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        std::cout << kUsage;
        return 0;
    }
    try {
        // "devices" accepts no further arguments. With any, it falls through to "unknown command".
        if (cmd == "devices" && argc == 2) return cmd_devices();
        if (cmd == "hash") return cmd_hash(argc, argv);
        if (cmd == "bench") return cmd_bench(argc, argv);
        if (cmd == "verify") return cmd_verify(argc, argv);
        if (cmd == "keygen") return cmd_keygen(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "zembrel-util: " << e.what() << "\n";
        return 2;
    }
    return usage_error("unknown command " + cmd);
}
