/*
 * Rereads the config file under the same command line and applies the live settings to whichever
 * running parts were handed over. reload() holds the mutex, parses anew, and sorts each changed
 * setting into applied now or waiting for a restart by comparing its text with now_. apply() then
 * passes the new values to the parts and copies only the live fields into now_. SIGHUP only sets a
 * flag and asks for the log's reopening; a thread polls that flag every 200 ms until finish() or
 * the shared stop.
 */
#include "driver/reload.h"

#include <csignal>
#include <iostream>
#include <sstream>

#include "common/background_thread.h"
#include "common/clock.h"
#include "driver/console.h"
#include "driver/settings.h"
#include "driver/startup.h"
#include "driver/watchdog.h"
#include "miner/health_watch.h"
#include "miner/node_set.h"

namespace {

// Settings a reload never looks at: the key, and what only starts a run.
bool ignored(const Setting& s) {
    const std::string n = s.name;
    return n == "priv" || n == "priv-file" || n == "config" || n == "version";
}

std::vector<NodeSet::Node> node_list(const Cli& cli) {
    std::vector<NodeSet::Node> nodes{{cli.httpUrl, cli.wsUrl}};
    // Backup i pairs the i-th HTTP URL with the i-th WebSocket URL, so backupWs needs at least as
    // many entries as backupHttp.
    for (size_t i = 0; i < cli.backupHttp.size(); ++i) nodes.push_back({cli.backupHttp[i], cli.backupWs[i]});
    return nodes;
}

}  // namespace

Reloader::Reloader(std::vector<std::string> args, const Cli& started_with, Parts parts)
    : args_(std::move(args)), parts_(std::move(parts)), now_(started_with) {}

std::string Reloader::reload() {
    std::lock_guard<std::mutex> lock(mu_);
    Cli next;
    std::string error;
    if (!reread_settings(args_, next, error)) {
        const std::string line = "the config file is refused: " + error + "; the settings stay as they were";
        std::cerr << "[reload] " + line + "\n" << std::flush;
        // Even a refused file reopens the log at the current path, so logrotate's SIGHUP still
        // works.
        if (parts_.log_file) parts_.log_file(now_.logFile);
        return line;
    }
    std::vector<std::string> changed, waiting;
    for (const Setting& s : settings()) {
        // Settings are compared by their text, so rereading an unchanged file reports "nothing to
        // change".
        if (ignored(s) || setting_text(s, next) == setting_text(s, now_)) continue;
        (s.live ? changed : waiting).push_back(s.option());
    }
    apply(next, changed);
    std::string line = changed.empty() ? "nothing to change" : "changed:";
    for (const std::string& c : changed) line += " " + c;
    std::ostringstream lines;
    for (const std::string& w : waiting) lines << "[reload] " << w << " changed; it takes effect at the next start\n";
    std::cerr << lines.str() + "[reload] " + line + "\n" << std::flush;
    return line;
}

void Reloader::apply(const Cli& next, std::vector<std::string>& changed) {
    auto is = [&](const char* option) {
        for (const std::string& c : changed)
            if (c == option) return true;
        return false;
    };
    // The node list is replaced only when a node option changed, so an unrelated reload keeps the
    // node set's current choice.
    if (parts_.nodes && (is("--http") || is("--ws") || is("--backup-http") || is("--backup-ws"))) {
        std::ostringstream lines;
        parts_.nodes->replace(node_list(next), steady_ms(), lines);
        std::cerr << lines.str();
    }
    // The other setters run on every reload, even with unchanged values; for example 30 seconds
    // becomes 30000 ms.
    if (parts_.nodes) parts_.nodes->set_failover_ms(int64_t(next.failoverSeconds) * 1000);
    if (parts_.health) parts_.health->set_limit(next.tempLimit);
    if (parts_.watchdog) parts_.watchdog->set_limit_ms(int64_t(next.watchdogSeconds) * 1000);
    if (parts_.name) parts_.name->set(rig_name(next));
    if (parts_.log_file) parts_.log_file(next.logFile);
    // Only the live settings move on; the others stay as the run started.
    Cli source = next;
    // A non-live change stays out of now_, so later reloads keep naming it as waiting.
    for (const Setting& s : settings())
        if (s.live) std::visit([&](auto get) { get(now_) = get(source); }, s.field);
}

namespace {

std::atomic<bool> g_reload{false};

void on_sighup(int) {
    g_reload.store(true);
    // The log file is reopened at once, as logrotate expects, also while a
    // reload waits for its turn.
    Console::request_reopen();
}

}  // namespace

ReloadOnSignal::ReloadOnSignal(Reloader& reloader, const std::atomic<bool>& stop) : reloader_(reloader), stop_(stop) {
    struct sigaction sa {};
    sa.sa_handler = on_sighup;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART makes system calls interrupted by the signal resume.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &sa, nullptr);
    thread_ = start_background_thread([this] {
        while (!quit_.load() && !stop_.load()) {
            // exchange clears the flag, so several SIGHUPs within one 200 ms poll make one reload.
            if (g_reload.exchange(false)) reloader_.reload();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
}

void ReloadOnSignal::finish() {
    quit_.store(true);
    if (thread_.joinable()) thread_.join();
}
