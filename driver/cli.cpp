#include "driver/cli.h"

#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <vector>

#include "driver/config_file.h"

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

namespace {

// Options added to the historical set, one line each, for --help.
const char* const kAddedOptions =
    "  --priv-file <path>        a file holding the key (instead of --priv; or ZEMBREL_PRIV)\n"
    "  --config <file>           read options from a TOML file; the command line wins\n"
    "  --goida                   turn the MyFee window off\n"
    "  --retune                  measure each device's batch again (ignore the tuning cache)\n"
    "  --api-port <N>            status API port (default 9478; 0 turns it off)\n"
    "  --api-host <host>         status API address (default 127.0.0.1)\n"
    "  --backup-http <url>       a node to fail over to (repeat, paired with --backup-ws)\n"
    "  --backup-ws <url>         the WebSocket URL of that node\n"
    "  --log-file <path>         also append every console line, timestamped, to this file\n"
    "  --watchdog <seconds>      exit with status 7 when a device finishes no batch this long (default 60; 0: off)\n"
    "  --temp-limit <C>          pause a card above this temperature, resume 5 C below (default 0: off)\n"
    "  --verdict-window <sec>    how long a sent block may take to show on the node's chain (default 20)\n"
    "  --submit-path, --myfee-pub, --myfee-pct, --reward-hint   accepted; they change nothing\n";

const char* const kValuedOptions[] = {
    "--priv",       "--http",        "--ws",           "--devices",        "--workers",     "--start-batch",
    "--max-batch",  "--step-factor", "--step-seconds", "--warmup-seconds", "--tolerance",   "--by-segment",
    "--precompute", "--submit-path", "--myfee-pub",    "--myfee-pct",      "--reward-hint", "--log-interval",
    "--priv-file",  "--api-port",    "--api-host",     "--backup-http",    "--backup-ws",   "--config",
    "--log-file",   "--watchdog",    "--temp-limit",   "--verdict-window"};

bool takes_value(const std::string& opt) {
    for (const char* name : kValuedOptions)
        if (opt == name) return true;
    return false;
}

bool is_switch(const std::string& opt) { return opt == "--goida" || opt == "--retune"; }

// One option and its value, wherever it came from; false after a message.
bool apply_option(Cli& cli, const std::string& opt, const std::string& value) {
    bool ok = true;
    if (opt == "--goida") cli.goida = true;
    else if (opt == "--retune") cli.retune = true;
    else if (opt == "--priv") cli.priv = value;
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
    else if (opt == "--log-file") cli.logFile = value;
    else if (opt == "--api-port") {
        ok = to_int(opt, value, cli.apiPort);
        if (ok && (cli.apiPort < 0 || cli.apiPort > 65535)) ok = reject(opt, value, "expected a port, 0 to 65535");
    }
    else if (opt == "--watchdog") {
        ok = to_int(opt, value, cli.watchdogSeconds);
        if (ok && cli.watchdogSeconds < 0) ok = reject(opt, value, "expected seconds, 0 to turn it off");
    }
    else if (opt == "--temp-limit") {
        ok = to_int(opt, value, cli.tempLimit);
        if (ok && (cli.tempLimit < 0 || cli.tempLimit > 150)) ok = reject(opt, value, "expected degrees Celsius, 0 to turn it off");
    }
    else if (opt == "--verdict-window") {
        ok = to_int(opt, value, cli.verdictWindowSeconds);
        if (ok && (cli.verdictWindowSeconds < 1 || cli.verdictWindowSeconds > 3600))
            ok = reject(opt, value, "expected seconds, 1 to 3600");
    }
    else if (opt == "--submit-path") cli.submitPath = value;
    else if (opt == "--myfee-pub") cli.myfeePub = value;
    else if (opt == "--myfee-pct") ok = to_double(opt, value, cli.myfeePct);
    else if (opt == "--reward-hint") cli.rewardHint = std::strtoull(value.c_str(), nullptr, 10);
    else if (opt == "--log-interval") {
        ok = to_int(opt, value, cli.logInterval);
        if (cli.logInterval < 1) cli.logInterval = 1;
    }
    return ok;
}

// The file's options a command line option of the same kind replaces: the
// repeatable ones would otherwise add up, and a key given on the command
// line replaces the file's key file.
bool overridden(const std::string& file_opt, const std::vector<std::string>& cmdline) {
    auto given = [&](const char* opt) {
        for (size_t i = 0; i < cmdline.size(); ++i) {
            if (cmdline[i] == opt) return true;
            if (takes_value(cmdline[i])) ++i;
        }
        return false;
    };
    if (file_opt == "--devices" || file_opt == "--backup-http" || file_opt == "--backup-ws") return given(file_opt.c_str());
    if (file_opt == "--priv-file") return given("--priv") || given("--priv-file");
    return false;
}

}  // namespace

bool parse_cli(int argc, char** argv, Cli& cli) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // The command line as options and values, and the config file it names.
    std::vector<std::string> cmdline;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& opt = args[i];
        if (opt == "--help") {
            std::cerr << usage_text() << "Options added since:\n" << kAddedOptions << "\n";
            return false;
        }
        if (is_switch(opt)) {
            cmdline.push_back(opt);
            continue;
        }
        if (!takes_value(opt) || i + 1 >= args.size()) {
            std::cerr << usage_text();
            return false;
        }
        if (opt == "--config") {
            cli.configFile = args[++i];
            continue;
        }
        cmdline.push_back(opt);
        cmdline.push_back(args[++i]);
    }
    if (!cli.configFile.empty()) {
        std::vector<ConfigArgument> from_file;
        std::string error;
        if (!config_arguments(cli.configFile, from_file, error)) {
            std::cerr << error + "\n";
            return false;
        }
        for (const ConfigArgument& a : from_file) {
            if (overridden(a.option, cmdline)) continue;
            std::ostringstream lost;
            // A value the conversion refuses is named by its place in the file.
            std::streambuf* const saved = std::cerr.rdbuf(lost.rdbuf());
            const bool ok = apply_option(cli, a.option, a.value);
            std::cerr.rdbuf(saved);
            if (!ok) {
                std::string why = lost.str();
                if (!why.empty() && why.back() == '\n') why.pop_back();
                std::cerr << a.origin + ": " + why + "\n";
                return false;
            }
        }
    }
    for (size_t i = 0; i < cmdline.size(); ++i) {
        const std::string& opt = cmdline[i];
        const std::string value = is_switch(opt) ? std::string() : cmdline[++i];
        if (!apply_option(cli, opt, value)) return false;
    }
    if (cli.backupHttp.size() != cli.backupWs.size()) {
        std::cerr << "give --backup-http and --backup-ws in pairs, in the same order\n";
        return false;
    }
    if (!cli.priv.empty() && !cli.privFile.empty()) {
        std::cerr << "give the key once: --priv or --priv-file\n";
        return false;
    }
    if (cli.priv.empty() && cli.privFile.empty()) {
        if (const char* env_key = std::getenv("ZEMBREL_PRIV")) cli.priv = env_key;
    }
    // Read once and gone: no program the miner starts (the OpenCL runtime
    // runs its compiler and linker) inherits the key.
    if (std::getenv("ZEMBREL_PRIV")) ::unsetenv("ZEMBREL_PRIV");
    if (cli.priv.empty() && cli.privFile.empty()) {
        std::cerr << "--priv is required\n"
                     "give the key with --priv-file FILE, the ZEMBREL_PRIV environment variable or --priv HEX\n";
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
