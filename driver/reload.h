// A reload (SIGHUP, POST /control/reload): the config file is read again
// under the same command line, and the settings that can change while the
// miner runs take effect (the nodes and their order, the temperature limit,
// the watchdog, the failover time, the log file, the rig's name). A change
// that needs a restart is named in a line and left as it is; a file with an
// error is refused in one line and the settings stay as they were. The log
// file is reopened whatever the file says (what logrotate's SIGHUP is for).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/cli.h"

class HealthWatch;
class NodeSet;
class Watchdog;

// The rig's name as it is now, for whoever shows it.
class RigName {
public:
    explicit RigName(std::string name) : name_(std::move(name)) {}
    std::string get() const {
        std::lock_guard<std::mutex> lock(mu_);
        return name_;
    }
    void set(std::string name) {
        std::lock_guard<std::mutex> lock(mu_);
        name_ = std::move(name);
    }

private:
    mutable std::mutex mu_;
    std::string name_;
};

class Reloader {
public:
    // The parts a reload changes; any may be null (not running).
    struct Parts {
        NodeSet* nodes = nullptr;
        HealthWatch* health = nullptr;
        Watchdog* watchdog = nullptr;
        RigName* name = nullptr;
        // Opens the log file at a path ("" : none) or reopens the one there is.
        std::function<void(const std::string& path)> log_file;
    };
    // args: the command line without the program's name.
    Reloader(std::vector<std::string> args, const Cli& started_with, Parts parts);

    // Reads and applies; says what changed in lines on standard error and
    // returns the outcome in one line.
    std::string reload();

private:
    void apply(const Cli& next, std::vector<std::string>& changed);

    const std::vector<std::string> args_;
    Parts parts_;
    std::mutex mu_;  // one reload at a time
    Cli now_;
};

// SIGHUP, from construction to finish(), reloads through reloader (the
// reload runs on a thread of its own: a signal handler can only set a flag).
class ReloadOnSignal {
public:
    ReloadOnSignal(Reloader& reloader, const std::atomic<bool>& stop);
    ~ReloadOnSignal() { finish(); }
    void finish();
    ReloadOnSignal(const ReloadOnSignal&) = delete;
    ReloadOnSignal& operator=(const ReloadOnSignal&) = delete;

private:
    Reloader& reloader_;
    const std::atomic<bool>& stop_;
    std::atomic<bool> quit_{false};
    std::thread thread_;
};
