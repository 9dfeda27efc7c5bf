// The miner's core as the driver wires it, against fake nodes on real
// sockets and a scripted device: the node set, the core (chain view,
// verdicts, submitter, block pipeline) and one worker, each on its own thread.
// A test sets things up, calls start(), and looks at what reached the node.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "chain/signer.h"
#include "miner/core.h"
#include "miner/worker.h"
#include "support/fake_node.h"
#include "support/scripted_backend.h"

class MinerCore {
public:
    MinerCore() {
        use_drills("");
        std::string why;
        EXPECT_TRUE(make_signer(std::string(63, '0') + "1", signer, why));
        // Batches beyond `allowed` wait on the device until the test allows
        // them: a test can step the worker batch by batch.
        script.on_process = [this](size_t) {
            std::unique_lock<std::mutex> lock(gate_mu);
            ++started;
            gate_cv.notify_all();
            gate_cv.wait(lock, [this] { return started <= allowed || stop.load(); });
            // A batch held until the stop finds nothing: what a test counts
            // happened while it looked.
            if (started > allowed) script.tag.assign(32, 0xff);
            if (on_batch) on_batch(started);
        };
    }
    ~MinerCore() { finish(); }

    // The scripted device, with these fault drills (ZEMBREL_FAULT's form).
    void use_drills(const std::string& drills) {
        std::vector<std::unique_ptr<zembrel::gpu::Backend>> backends;
        backends.push_back(std::make_unique<ScriptedBackend>(script));
        hasher.reset();
        global = std::make_unique<zembrel::gpu::GlobalContext>(std::move(backends), drills);
        hasher = std::make_unique<GpuHasher>(&global->getAllDevices()[0], false, true);
        hasher->init(*global);
    }

    void start() {
        std::vector<NodeSet::Node> list{{node.http_url(), node.ws_url()}, {backup.http_url(), backup.ws_url()}};
        nodes = factory ? std::make_unique<NodeSet>(addresses, factory) : std::make_unique<NodeSet>(list);
        Core::Options options;
        options.view = view_options;
        options.verdict_window_ms = verdict_window_ms;
        core = std::make_unique<Core>(*nodes, signer, stop, options);
        view = &core->view();
        pipeline = &core->pipeline();
        submitter = &core->submitter();
        worker.gpu_index = 0;
        worker.batch = 4;
        worker.rebuild = rebuild;
        worker.hasher = hasher.get();
        worker.wallet_pub = signer.pub_hex;
        worker.myfee_on = false;
        worker.view = view;
        worker.hits = pipeline;
        worker.stop = &stop;
        thread = std::thread(worker_thread, &worker);
    }
    // Stops everything in the driver's order; what was found still goes out.
    void finish() {
        stop = true;
        gate_cv.notify_all();
        if (thread.joinable()) thread.join();
        core.reset();
    }
    // Lets the device run n more batches.
    void allow(int n) {
        std::lock_guard<std::mutex> lock(gate_mu);
        allowed += n;
        gate_cv.notify_all();
    }
    // Waits (at most ten seconds) until the device is held at batch n, or has passed it.
    bool reached(int n) {
        std::unique_lock<std::mutex> lock(gate_mu);
        return gate_cv.wait_for(lock, std::chrono::seconds(10), [&] { return started >= n; });
    }
    // Waits until what was handed on so far has been dealt with.
    void settle() {
        pipeline->wait_idle();
        submitter->wait_idle();
    }

    Script script;
    FakeNode node, backup;
    std::unique_ptr<zembrel::gpu::GlobalContext> global;
    std::unique_ptr<GpuHasher> hasher;
    Signer signer;
    ChainView::Options view_options;
    int64_t verdict_window_ms = 20000;
    // The device's rebuild pauses, short: the rule is the back-off's own test.
    Backoff rebuild{20, 200};
    std::atomic<bool> stop{false};
    // When set, the node set has these addresses and reaches them through factory.
    NodeClientFactory factory;
    std::vector<NodeSet::Node> addresses;
    std::unique_ptr<NodeSet> nodes;
    std::unique_ptr<Core> core;
    ChainView* view = nullptr;
    BlockPipeline* pipeline = nullptr;
    Submitter* submitter = nullptr;
    WorkerCtx worker;
    std::thread thread;

    std::mutex gate_mu;
    std::condition_variable gate_cv;
    int started = 0;  // batches the device has begun to finish
    int allowed = 1 << 30;
    // Runs on the device's thread as batch n finishes (after the gate).
    std::function<void(int)> on_batch;
};
