#include "driver/run.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "common/clock.h"
#include "miner/core.h"
#include "miner/health_watch.h"

#include "driver/startup.h"
#include "driver/console.h"
#include "driver/device_selection.h"
#include "driver/reload.h"
#include "driver/status_api.h"
#include "driver/watchdog.h"
#include "driver/stop.h"
#include "gpu/tuning/autotune.h"
#include "gpu/device/backend.h"
#include "gpu/tuning/tune_cache.h"
#include "common/background_thread.h"

namespace gpu = zembrel::gpu;

namespace {

// Where the CPU lock lives: the user's runtime directory, else a directory
// of the user's own (0700, checked, never a link) under /tmp, where anyone
// could otherwise plant a link at the lock's name.
std::string lock_dir(const std::string& runtime_dir) {
    if (!runtime_dir.empty()) return runtime_dir;
    const std::string dir = "/tmp/zembrel-gpu-miner-" + std::to_string(getuid());
    ::mkdir(dir.c_str(), 0700);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077))
        return std::string();
    return dir;
}

// Two miners hashing on the same processor each run at half speed without
// knowing why: a lock held for the process's life lets the second one say so.
void claim_cpu_device(const std::string& runtime_dir) {
    const std::string dir = lock_dir(runtime_dir);
    if (dir.empty()) return;
    const std::string path = dir + "/zembrel-cpu-device.lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        std::cerr << "[device] another miner already uses the CPU device (" << path
                  << " is locked): they share its cores\n";
        ::close(fd);
    }
    // Kept open (and locked) until the process ends.
}

// What one device's record and card say now, for the status API. Fates are
// read before the count of blocks found, so that no copy ever shows more
// fates than blocks.
DeviceStatus device_status(const PerGpu& g, size_t i, const HealthWatch& health) {
    const WorkerCtx& w = *g.worker;
    const DeviceCounters& c = w.counters;
    DeviceStatus d;
    d.index = g.gpu_index;
    d.worker = i;
    d.name = g.name;
    d.state = DeviceState::name(w.state.kind());
    d.held = w.held.load();
    d.bus_id = g.bus_id;
    d.batch = g.batch.load();
    d.hashes = w.hashes.load();
    for (DropReason r : kDropReasons) d.dropped[size_t(r)] = c.dropped[size_t(r)].load();
    d.sent = c.sent.load();
    d.found = c.found.load();
    d.accepted = c.accepted.load();
    d.stale = c.stale.load();
    d.rejected = c.rejected.load();
    d.unconfirmed = c.unconfirmed.load();
    d.errors = c.device_errors.load();
    d.cpu_check_failures = c.cpu_check_failures.load();
    const zembrel::gpu::Health h = health.latest(i);
    d.temperature_c = h.temperature_c;
    d.power_w = h.power_w;
    d.fan_ratio = h.fan_ratio;
    d.clock_hz = h.clock_hz;
    return d;
}

NodeStatus node_status(const NodeSet& nodes, size_t id, bool in_use_up, int64_t now) {
    const NodeSet::Report r = nodes.report(id);
    const NodeSet::Node node = nodes.node(id);
    NodeStatus n{node.http, node.ws, id == nodes.current(), nodes.role(id), "", std::nullopt};
    if (r.last_answer_ms >= 0) n.last_answer_s = (now - r.last_answer_ms) / 1000;
    if (n.active) n.state = in_use_up ? "answering" : r.last_answer_ms >= 0 ? "not answering" : "never answered";
    else if (!r.asked) n.state = "not asked";
    else if (r.last_answer_ms < 0) n.state = "never answered";
    else n.state = r.last_answer_ms >= r.last_failure_ms ? "answering" : "not answering";
    return n;
}

// What the node set and the chain view know, for the status API.
void chain_status(const NodeSet& nodes, const ChainView& view, MinerStatus& s, int64_t now) {
    s.node_up = view.node_up();
    for (size_t id : nodes.ids()) s.nodes.push_back(node_status(nodes, id, s.node_up, now));
    const NodeSet::Switch sw = nodes.last_switch();
    if (sw.at_ms >= 0) s.last_switch = NodeSwitchStatus{(now - sw.at_ms) / 1000, nodes.name(sw.from), nodes.name(sw.to), sw.why};
    if (const auto snap = view.latest(); snap && snap->seq > 0) {
        s.height = snap->height;
        s.tip = snap->prev_hash;
    }
}

// What the status API shows and controls.
struct ApiParts {
    const Rig& rig;
    const NodeSet& nodes;
    const ChainView& view;
    const HealthWatch& health;
    const RigName& name;
    std::string backend, wallet;
    int64_t started_ms;
};

std::unique_ptr<StatusApi> start_status_api(const Cli& cli, const ApiParts& p, StatusApi::Controls controls) {
    if (cli.apiPort <= 0) return nullptr;
    // A copy of what the parts keep, made at each request.
    const bool myfee = !cli.goida;
    auto source = [&rig = p.rig, &nodes = p.nodes, &view = p.view, &health = p.health, &name = p.name,
                   backend = p.backend, wallet = p.wallet, myfee, started_ms = p.started_ms] {
        const int64_t now = steady_ms();
        MinerStatus s;
        s.version = kMinerVersion;
        s.backend = backend;
        s.rig = name.get();
        s.uptime_s = (now - started_ms) / 1000;
        s.wallet = wallet;
        s.myfee = myfee;
        chain_status(nodes, view, s, now);
        int64_t last_accepted = -1;
        for (size_t i = 0; i < rig.devices().size(); ++i) {
            s.devices.push_back(device_status(*rig.devices()[i], i, health));
            last_accepted = std::max(last_accepted, rig.devices()[i]->worker->counters.last_accepted_ms.load());
        }
        if (last_accepted >= 0) s.last_accepted_s = (now - last_accepted) / 1000;
        for (const RecentWarnings::Line& w : recent_warnings()) s.warnings.push_back({(now - w.at_ms) / 1000, w.text});
        return s;
    };
    auto api = std::make_unique<StatusApi>(source);
    api->set_controls(std::move(controls));
    std::string why;
    if (!api->start(cli.apiHost, cli.apiPort, why)) {
        std::cerr << "[api] cannot listen on " + cli.apiHost + ":" + std::to_string(cli.apiPort) + ": " + why +
                         " (mining goes on without it)\n";
        return nullptr;
    }
    std::cerr << "[api] serving /, /status and /metrics on " + cli.apiHost + ":" + std::to_string(cli.apiPort) + "\n";
    return api;
}

}  // namespace

std::string stats_block(const std::vector<std::unique_ptr<PerGpu>>& gpus, int interval, const std::string& time_text) {
    std::ostringstream lines;
    uint64_t total = 0;
    const uint64_t secs = static_cast<uint64_t>(interval);
    for (auto& g : gpus) {
        const uint64_t now = g->worker->hashes.load();
        const uint64_t delta = now - g->last_hashes;
        g->last_hashes = now;
        total += delta;
        lines << "  GPU#" << g->gpu_index << " (" << g->name << ")" << "  B=" << g->batch << "  " << delta / secs
              << " H/s\n";
    }
    std::ostringstream out;
    out << "[stats] " << time_text << "  total=" << total / secs << " H/s" << "  gpus=" << gpus.size() << "\n"
        << lines.str();
    return out.str();
}

namespace {

// The devices the miner is asked to use, or an exit status saying why there
// are none.
int open_devices(const Cli& cli, std::unique_ptr<gpu::GlobalContext>& global, std::vector<int>& selection) {
    try {
        global = std::make_unique<gpu::GlobalContext>(cli.device);
    } catch (const std::exception& e) {
        std::cerr << "device enumeration failed: " << e.what() << "\n";
        return kExitEnumerationFailed;
    }
    const auto& devices = global->getAllDevices();
    if (!global->choice().empty()) std::cerr << "[device] " + global->choice() + "\n";
    if (devices.empty()) {
        std::cerr << "no CUDA devices\n";
        return kExitNoDevices;
    }
    std::vector<std::string> bus_ids;
    for (const gpu::Device& d : devices) {
        bus_ids.push_back(gpu::bus_id(d));
        std::cerr << "[device] #" + std::to_string(d.index()) + " " + d.getName() + " (bus " + bus_ids.back() + ")\n";
    }
    std::ostringstream warnings;
    if (!cli.deviceIds.empty()) {
        selection = select_by_ids(cli.deviceIds, bus_ids, warnings);
    } else {
        warn_unknown_devices(cli.devices, devices.size(), warnings);
        selection = select_devices(cli.devices, devices.size());
    }
    std::cerr << warnings.str();
    if (selection.empty()) {
        std::cerr << "no usable devices\n";
        return kExitNoUsableDevices;
    }
    for (int index : selection)
        if (std::string(devices[size_t(index)].backend().name()) == "cpu") {
            claim_cpu_device(cli.runtimeDir);
            break;
        }
    return 0;
}

NodeSet make_node_set(const Cli& cli) {
    if (cli.wsUrl.empty()) std::cerr << "[cfg] no WebSocket URL: blocks that are found are not submitted\n";
    std::vector<NodeSet::Node> node_list{{cli.httpUrl, cli.wsUrl}};
    for (size_t i = 0; i < cli.backupHttp.size(); ++i) node_list.push_back({cli.backupHttp[i], cli.backupWs[i]});
    return NodeSet(std::move(node_list));
}

// A device whose batch stops coming back ends the miner with status 7, so
// that its supervisor restarts it: a hung card cannot be recovered here.
std::unique_ptr<Watchdog> make_watchdog(const Cli& cli, const Rig& rig) {
    std::vector<Watchdog::Device> watched;
    for (const auto& g : rig.devices()) watched.push_back({g->gpu_index, &g->worker->state});
    return std::make_unique<Watchdog>(std::move(watched), int64_t(cli.watchdogSeconds) * 1000, g_stop, [] {
        flush_console(2000);
        std::_Exit(kExitDeviceHung);
    });
}

// What a health read stuck in a driver call may hold the stop for.
constexpr int64_t kHealthStopMs = 2000;

}  // namespace

int run_miner(const Cli& cli, const Signer& signer, const RunStart& start) {
    const int64_t started_ms = steady_ms();
    std::unique_ptr<gpu::GlobalContext> global;
    std::vector<int> selection;
    if (const int code = open_devices(cli, global, selection)) return code;
    const auto& devices = global->getAllDevices();

    NodeSet nodes = make_node_set(cli);
    nodes.set_failover_ms(int64_t(cli.failoverSeconds) * 1000);
    // The chain is read from the start, so the first device to finish its
    // tuning mines at once; blocks go out from threads of their own.
    Core::Options core_options;
    core_options.view.diff_override = cli.diffOverride;
    core_options.verdict_window_ms = int64_t(cli.verdictWindowSeconds) * 1000;
    auto core = std::make_unique<Core>(nodes, signer, g_stop, core_options);

    // Every device's record exists before the first is tuned, so the status
    // API can be served from the start: tuning a rig's devices can take minutes.
    auto rig = std::make_unique<Rig>(selection, devices);
    // Card health for the status API, and the temperature limit.
    std::vector<HealthWatch::Card> cards;
    for (const auto& g : rig->devices())
        cards.push_back({g->gpu_index, &devices[size_t(g->gpu_index)], &g->worker->pause_requested});
    auto health = std::make_unique<HealthWatch>(std::move(cards), cli.tempLimit, g_stop);
    std::unique_ptr<Watchdog> watchdog = make_watchdog(cli, *rig);
    RigName name(rig_name(cli));
    Reloader reloader(start.args, cli, {&nodes, health.get(), watchdog.get(), &name, switch_console_log});
    StatusApi::Controls controls;
    if (!start.api_token.empty()) {
        controls.token = start.api_token;
        controls.rig = [&rig](bool pause) { rig->hold(pause); };
        controls.device = [&rig](int index, bool pause) { return rig->hold(index, pause); };
        controls.reload = [&reloader] { return reloader.reload(); };
    }
    std::unique_ptr<StatusApi> api =
        start_status_api(cli,
                         {*rig, nodes, core->view(), *health, name, devices[size_t(selection[0])].backend().name(),
                          signer.pub_hex, started_ms},
                         std::move(controls));
    // A SIGHUP reloads as the control API does.
    ReloadOnSignal on_sighup(reloader, g_stop);

    const TuneCache cache(cli.tuneCacheDir);
    const Rig::Setup setup{cli, *global, cache, signer, core->view(), core->pipeline(), g_stop};
    int status = 0;
    if (rig->start(setup)) {
        const int interval = cli.logInterval >= 1 ? cli.logInterval : 1;
        while (!g_stop.load()) {
            // sleep_for resumes after a signal until the whole interval has passed.
            std::this_thread::sleep_for(std::chrono::seconds(interval));
            std::cout << stats_block(rig->devices(), interval, local_time_text()) << std::flush;
        }
    } else if (rig->failed_tuning()) {
        status = kExitTuningFailed;
    }
    if (status == 0) std::cout << "\nStopping...\n" << std::flush;

    // Every part stops within a bound of its own, in the order work flows:
    // the devices, the hits they found, the blocks made of them; then the
    // readers.
    g_stop.store(true);
    const int devices_status = rig->stop();
    if (status == 0) status = devices_status;
    on_sighup.finish();
    watchdog.reset();
    core->finish();
    const bool health_done = health->finish(kHealthStopMs);
    if (rig->abandoned() || !health_done) {
        // A thread is still in a driver call that may never return: nothing
        // it uses may be freed, and the process ends here.
        flush_console(2000);
        std::_Exit(status);
    }
    api.reset();  // it reads the records below
    core.reset();
    health.reset();
    rig.reset();
    return status;
}
