#include "driver/cli.h"

#include <cerrno>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>

std::string usage_text() {
    const Cli defaults;
    return "zembrel-gpu-miner\n"
           "  --priv <hex32>            secp256k1 private key (32-byte hex)\n"
           "  --http <url>              node HTTP base (default " + defaults.httpUrl + ")\n"
           "  --ws <url>                node WS url\n"
           "  --devices <csv>           GPU indexes, e.g. 0 or 0,1 (default: all)\n"
           "  --workers <N|auto>        per process; default auto (=per GPU)\n"
           "  --start-batch <N>         autotune start (default 128)\n"
           "  --max-batch <N>           autotune upper bound (default 2048)\n"
           "  --step-factor <f>         autotune growth factor (default 1.15)\n"
           "  --step-seconds <N>        measure seconds per step (default 8)\n"
           "  --warmup-seconds <N>      warmup (default 3)\n"
           "  --tolerance <f>           stop if gain < tol (default 0.02)\n"
           "  --by-segment <0|1>        argon2 kernel mode (default 0)\n"
           "  --precompute <0|1>        precompute refs (default 1)\n"
           "  --log-interval <N>       stats print interval seconds (default 10)\n"
           "\n";
}

namespace {

// The std::stoi rule without exceptions: leading space, sign, at least one
// digit, trailing text ignored, result within int32.
bool int_rule(const std::string& text, int32_t& out) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int32_t>(v);
    return true;
}

// The std::stod rule without exceptions: a number must be present and must
// neither overflow nor underflow.
bool decimal_rule(const std::string& text, double& out) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(begin, &end);
    if (end == begin || errno == ERANGE) return false;
    out = v;
    return true;
}

bool reject(const std::string& option, const std::string& value, const char* expected) {
    std::cerr << "invalid value for " << option << ": '" << value << "' (" << expected << ")\n";
    return false;
}

bool to_int(const std::string& option, const std::string& value, int32_t& out) {
    return int_rule(value, out) || reject(option, value, "expected an integer");
}

bool to_double(const std::string& option, const std::string& value, double& out) {
    return decimal_rule(value, out) || reject(option, value, "expected a number");
}

bool to_flag(const std::string& option, const std::string& value, bool& out) {
    int32_t v = 0;
    if (!to_int(option, value, v)) return false;
    out = v != 0;
    return true;
}

bool append_devices(const std::string& value, std::vector<int32_t>& devices) {
    size_t pos = 0;
    while (pos < value.size()) {
        size_t comma = value.find(',', pos);
        if (comma == std::string::npos) comma = value.size();
        int32_t index = 0;
        if (!int_rule(value.substr(pos, comma - pos), index))
            return reject("--devices", value, "expected comma-separated integers");
        devices.push_back(index);
        pos = comma + 1;
    }
    return true;
}

// strtol base 10 into int32, as the environment overrides are read.
int32_t env_int(const char* text) {
    return static_cast<int32_t>(std::strtol(text, nullptr, 10));
}

// The tuner divides by the window lengths and grows from the start batch, so
// values it cannot use are refused here rather than producing a nonsense run.
bool check_tuner_values(const Cli& cli) {
    const struct {
        const char* option;
        int32_t value;
    } positives[] = {
        {"--start-batch", cli.startBatch},
        {"--max-batch", cli.maxBatch},
        {"--step-seconds", cli.stepSeconds},
        {"--warmup-seconds", cli.warmupSeconds},
    };
    for (const auto& p : positives) {
        if (p.value <= 0)
            return reject(p.option, std::to_string(p.value), "must be a positive integer");
    }
    if (!(cli.stepFactor > 0.0) || !std::isfinite(cli.stepFactor)) {
        std::ostringstream v;
        v << cli.stepFactor;
        return reject("--step-factor", v.str(), "must be a positive number");
    }
    return true;
}

}  // namespace

bool env_flag_override(const char* name, bool current) {
    const char* v = std::getenv(name);
    return v ? env_int(v) != 0 : current;
}

bool parse_cli(int argc, char** argv, Cli& cli) {
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt == "--goida") {
            cli.goida = true;
            continue;
        }
        if (opt == "--retune") {
            cli.retune = true;
            continue;
        }
        static const char* const kValued[] = {
            "--priv", "--http", "--ws", "--devices", "--workers", "--start-batch",
            "--max-batch", "--step-factor", "--step-seconds", "--warmup-seconds",
            "--tolerance", "--by-segment", "--precompute", "--submit-path",
            "--myfee-pub", "--myfee-pct", "--reward-hint", "--log-interval", "--priv-file", "--api-port",
            "--api-host", "--backup-http", "--backup-ws"};
        bool known = false;
        for (const char* name : kValued) known = known || opt == name;
        if (!known || i + 1 >= argc) {
            std::cerr << usage_text();
            return false;
        }
        const std::string value = argv[++i];
        bool ok = true;
        if (opt == "--priv") cli.priv = value;
        else if (opt == "--http") cli.httpUrl = value;
        else if (opt == "--ws") cli.wsUrl = value;
        else if (opt == "--devices") ok = append_devices(value, cli.devices);
        else if (opt == "--workers") {
            if (value == "auto") cli.workers = -1;
            else ok = to_int(opt, value, cli.workers);
        }
        else if (opt == "--start-batch") ok = to_int(opt, value, cli.startBatch);
        else if (opt == "--max-batch") ok = to_int(opt, value, cli.maxBatch);
        else if (opt == "--step-factor") ok = to_double(opt, value, cli.stepFactor);
        else if (opt == "--step-seconds") ok = to_int(opt, value, cli.stepSeconds);
        else if (opt == "--warmup-seconds") ok = to_int(opt, value, cli.warmupSeconds);
        else if (opt == "--tolerance") ok = to_double(opt, value, cli.tolerance);
        else if (opt == "--by-segment") ok = to_flag(opt, value, cli.bySegment);
        else if (opt == "--precompute") ok = to_flag(opt, value, cli.precompute);
        else if (opt == "--priv-file") cli.privFile = value;
        else if (opt == "--api-host") cli.apiHost = value;
        else if (opt == "--backup-http") cli.backupHttp.push_back(value);
        else if (opt == "--backup-ws") cli.backupWs.push_back(value);
        else if (opt == "--api-port") {
            ok = to_int(opt, value, cli.apiPort);
            if (ok && (cli.apiPort < 0 || cli.apiPort > 65535)) ok = reject(opt, value, "expected a port, 0 to 65535");
        }
        else if (opt == "--submit-path") cli.submitPath = value;
        else if (opt == "--myfee-pub") cli.myfeePub = value;
        else if (opt == "--myfee-pct") ok = to_double(opt, value, cli.myfeePct);
        else if (opt == "--reward-hint") cli.rewardHint = std::strtoull(value.c_str(), nullptr, 10);
        else if (opt == "--log-interval") {
            ok = to_int(opt, value, cli.logInterval);
            if (cli.logInterval < 1) cli.logInterval = 1;
        }
        if (!ok) return false;
    }
    if (cli.backupHttp.size() != cli.backupWs.size()) {
        std::cerr << "give --backup-http and --backup-ws in pairs, in the same order\n";
        return false;
    }
    if (!cli.priv.empty() && !cli.privFile.empty()) {
        std::cerr << "give the key once: --priv or --priv-file\n";
        return false;
    }
    if (cli.priv.empty() && cli.privFile.empty())
        if (const char* env_key = std::getenv("ZEMBREL_PRIV")) cli.priv = env_key;
    if (cli.priv.empty() && cli.privFile.empty()) {
        std::cerr << "--priv is required\n";
        return false;
    }
    cli.bySegment = env_flag_override("BY_SEGMENT", cli.bySegment);
    cli.precompute = env_flag_override("PRECOMPUTE", cli.precompute);
    if (const char* v = std::getenv("GPU_BATCH")) {
        const int32_t batch = env_int(v);
        if (batch > 0) cli.startBatch = batch;
    }
    return check_tuner_values(cli);
}
