#include "driver/cli.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "driver/config_file.h"
#include "driver/settings.h"

namespace {

// Where a row's value came from, as the messages about it name it.
struct Origin {
    std::string place;  // empty, or "FILE:LINE: key 'NAME': "
    std::string name;   // the option or the variable
    std::string value;  // as written there
};

// One value for one row.
struct Given {
    const Setting* setting;
    std::string value;
    Origin origin;
};

size_t row_of(const Setting& s) { return size_t(&s - settings().data()); }

// The values of one run, from wherever each came; on false, error says why
// and where.
class Assembly {
public:
    explicit Assembly(Cli& cli) : cli_(cli) {
        for (const Setting& s : settings()) origins_.push_back({"", s.option(), s.fallback});
    }

    bool set(const Given& g) {
        const Setting& s = *g.setting;
        std::string why;
        if (!assign_setting(s, g.value, cli_, why)) return fail(g.origin, why);
        origins_[row_of(s)] = g.origin;
        if (!s.checked_last && !within_bounds(s, cli_)) return fail(g.origin, s.expected);
        return true;
    }

    // The rows checked on the value the run ends with.
    bool check_last() {
        for (const Setting& s : settings())
            if (s.checked_last && !within_bounds(s, cli_)) return fail(origins_[row_of(s)], s.expected);
        return true;
    }

    // The environment's values: those ranked below the command line, or
    // (winning) those ranked above it.
    bool apply_environment(const Environment& env, bool winning) {
        for (const Setting& s : settings()) {
            const std::optional<std::string>& v = env.values[row_of(s)];
            if (!v || winning != (s.env_rule != EnvRule::AsOption)) continue;
            std::string value = *v;
            if (s.env_rule == EnvRule::AsOption && value.empty()) continue;
            if (s.env_rule == EnvRule::Key) continue;
            if (s.env_rule == EnvRule::LeadingInteger) value = std::strtol(v->c_str(), nullptr, 10) != 0 ? "1" : "0";
            if (s.env_rule == EnvRule::PositiveOrIgnored) {
                const auto n = static_cast<int32_t>(std::strtol(v->c_str(), nullptr, 10));
                if (n <= 0) continue;
                value = std::to_string(n);
            }
            if (!set({&s, value, {"", s.env, *v}})) return false;
        }
        return true;
    }

    // What chose the back end, as the device layer's messages name it: the
    // variable, the option, or the config file's key.
    std::string source_of(const Setting& s) const {
        const Origin& o = origins_[row_of(s)];
        return o.place.empty() ? o.name : s.name;
    }

    const std::string& error() const { return error_; }

private:
    bool fail(const Origin& o, const std::string& why) {
        error_ = o.place + invalid_value(o.name, o.value, why);
        return false;
    }

    Cli& cli_;
    std::vector<Origin> origins_;
    std::string error_;
};

bool named(const Setting* s, const char* name) { return s && std::strcmp(s->name, name) == 0; }

// The file's values a command-line option replaces: the repeatable ones
// would otherwise add up, and a key given on the command line replaces the
// file's key file.
bool replaced(const Setting& file_row, const std::vector<Given>& cmdline) {
    for (const Given& g : cmdline) {
        if (file_row.repeatable() && g.setting == &file_row) return true;
        if (named(&file_row, "priv-file") && (named(g.setting, "priv") || named(g.setting, "priv-file"))) return true;
    }
    return false;
}

bool apply_file(const std::string& path, const std::vector<Given>& cmdline, Assembly& run, std::ostream& err) {
    std::vector<ConfigArgument> from_file;
    std::string error;
    if (!config_arguments(path, from_file, error)) {
        err << error + "\n";
        return false;
    }
    for (const ConfigArgument& a : from_file) {
        if (replaced(*a.setting, cmdline)) continue;
        if (!run.set({a.setting, a.value, {a.origin + ": ", a.setting->option(), a.value}})) {
            err << run.error() + "\n";
            return false;
        }
    }
    return true;
}

enum class Scan { Go, Stop, Version };

// The command line as rows and values; --config and --version take effect
// at once. Stop after a message.
Scan scan(const std::vector<std::string>& args, Cli& cli, std::vector<Given>& cmdline, std::ostream& err) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& opt = args[i];
        if (opt == "--help") {
            err << help_text();
            return Scan::Stop;
        }
        const Setting* s = find_option(opt);
        if (named(s, "version")) return Scan::Version;
        if (s && s->kind == SettingKind::Switch) {
            cmdline.push_back({s, "", {"", opt, ""}});
            continue;
        }
        if (!s || i + 1 >= args.size()) {
            err << usage_text();
            return Scan::Stop;
        }
        const std::string& value = args[++i];
        if (named(s, "config")) cli.configFile = value;
        else cmdline.push_back({s, value, {"", opt, value}});
    }
    return Scan::Go;
}

// The key from exactly one place; ZEMBREL_PRIV is gone from the environment
// afterwards, whatever happens.
bool settle_key(Cli& cli, const std::optional<std::string>& env_key) {
    if (!cli.priv.empty() && !cli.privFile.empty()) {
        std::cerr << "give the key once: --priv or --priv-file\n";
        return false;
    }
    if (cli.priv.empty() && cli.privFile.empty() && env_key) cli.priv = *env_key;
    // Read once and gone: no program the miner starts (the OpenCL runtime
    // runs its compiler and linker) inherits the key.
    if (env_key) ::unsetenv(find_option("--priv")->env);
    if (cli.priv.empty() && cli.privFile.empty()) {
        std::cerr << "--priv is required\n"
                     "give the key with --priv-file FILE, the ZEMBREL_PRIV environment variable or --priv HEX\n";
        return false;
    }
    return true;
}

void take_directories(const Environment& env, const Assembly& run, Cli& cli) {
    cli.tuneCacheDir = env.tune_cache_dir;
    cli.runtimeDir = env.runtime_dir;
    cli.device.backend_source = run.source_of(*find_option("--backend"));
}

// The run's settings from the command line (already scanned), the config
// file and the environment; the key only when it is asked for. False after
// a message on err.
bool assemble(const std::vector<Given>& cmdline, Cli& cli, bool with_key, std::ostream& err) {
    const Environment env = read_environment();
    Assembly run(cli);
    if (!cli.configFile.empty() && !apply_file(cli.configFile, cmdline, run, err)) return false;
    bool ok = run.apply_environment(env, false);
    for (size_t i = 0; ok && i < cmdline.size(); ++i) ok = run.set(cmdline[i]);
    ok = ok && run.apply_environment(env, true);
    if (!ok) {
        err << run.error() + "\n";
        return false;
    }
    if (cli.backupHttp.size() != cli.backupWs.size()) {
        err << "give --backup-http and --backup-ws in pairs, in the same order\n";
        return false;
    }
    if (!cli.devices.empty() && !cli.deviceIds.empty()) {
        err << "give the devices once: --devices or --device-ids\n";
        return false;
    }
    if (with_key && !settle_key(cli, env.values[row_of(*find_option("--priv"))])) return false;
    if (!run.check_last()) {
        err << run.error() + "\n";
        return false;
    }
    take_directories(env, run, cli);
    return true;
}

}  // namespace

bool parse_cli(int argc, char** argv, Cli& cli) {
    std::vector<Given> cmdline;
    switch (scan(std::vector<std::string>(argv + 1, argv + argc), cli, cmdline, std::cerr)) {
        case Scan::Stop: return false;
        case Scan::Version: cli.version = true; return true;
        case Scan::Go: break;
    }
    return assemble(cmdline, cli, true, std::cerr);
}

bool reread_settings(const std::vector<std::string>& args, Cli& cli, std::string& error) {
    std::vector<Given> cmdline;
    std::ostringstream err;
    // Into a stream of its own: the miner's threads write std::cerr meanwhile.
    const bool ok = scan(args, cli, cmdline, err) == Scan::Go && assemble(cmdline, cli, false, err);
    error = err.str().substr(0, err.str().find('\n'));
    return ok;
}

Cli settings_from_environment() {
    Cli cli;
    const Environment env = read_environment();
    Assembly run(cli);
    if (!run.apply_environment(env, false) || !run.apply_environment(env, true) || !run.check_last())
        throw std::runtime_error(run.error());
    take_directories(env, run, cli);
    return cli;
}
