"""The whole miner as a user runs it, against the dev node."""
import re
import signal
import socket
import time

import pytest

from conftest import FIXED, KEY, finish, free_port, start_miner, wait_for


@pytest.mark.sanitized
def test_mines_blocks_the_node_accepts_and_stops_cleanly(tmp_path, devnode):
    # The node drops the connection after every second block, so the run
    # also shows the worker reconnecting and its next blocks being accepted.
    node = devnode("--expected-hashes", "150", "--close-ws-after", "2", "--demo-mempool")
    proc, out, err = start_miner(tmp_path, "--http", node.http, "--ws", node.ws, "--log-interval", "1",
                                 *FIXED)
    assert wait_for(lambda: node.get("/status")["accepted"] >= 4, 90), (tmp_path / "miner.err").read_text()
    proc.send_signal(signal.SIGINT)
    code, stdout, stderr = finish(proc, out, err)
    status = node.get("/status")
    assert code == 0
    assert status["rejected"] == 0, status
    assert stdout.endswith("\nStopping...\n")
    assert "[ws] connected: " + node.ws in stderr
    assert "[ws] reconnected: " + node.ws in stderr
    submits = re.findall(r"\n\[submit\] GPU#0 (OK|FAIL) ws=([01]) hash=([0-9a-f]{64})\n", stdout)
    assert len(submits) >= status["accepted"]
    stats = re.findall(r"\[stats\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d  total=(\d+) H/s  gpus=1\n"
                       r"  GPU#0 \(CPU: [^\n]+\)  B=(\d+)  (\d+) H/s\n", stdout)
    assert stats, stdout
    assert all(total == gpu for total, _, gpu in stats)
    assert any(int(total) > 0 for total, _, _ in stats)
    assert re.search(r"\[tune\] best BATCH=\d+ \(\d+ H/s\)\n", stderr)


def test_every_block_sent_gets_the_nodes_verdict(tmp_path, devnode):
    node = devnode("--expected-hashes", "100")
    proc, out, err = start_miner(tmp_path, "--http", node.http, "--ws", node.ws, "--log-interval", "1",
                                 *FIXED)
    verdicts = lambda: re.findall(r"\[block\] GPU#0 (accepted|stale|rejected) height=(\d+) hash=([0-9a-f]{64})\n",
                                  (tmp_path / "miner.err").read_text())
    assert wait_for(lambda: len(verdicts()) >= 3, 90), (tmp_path / "miner.err").read_text()
    proc.send_signal(signal.SIGINT)
    finish(proc, out, err)
    for verdict, height, block_hash in verdicts()[:3]:
        assert verdict == "accepted"
        assert node.get(f"/block/{height}")["hash"] == block_hash.lstrip("0")


def test_sigint_during_tuning_ends_with_the_tune_line_and_no_statistics(tmp_path):
    proc, out, err = start_miner(tmp_path, "--http", "http://127.0.0.1:1", "--ws", "",
                                 "--start-batch", "2", "--step-seconds", "60", "--warmup-seconds", "1")
    assert wait_for(lambda: "[cfg]" in (tmp_path / "miner.err").read_text(), 10)
    time.sleep(2)
    proc.send_signal(signal.SIGINT)
    proc.send_signal(signal.SIGINT)  # a second one changes nothing
    code, stdout, stderr = finish(proc, out, err)
    assert code == 0
    assert "[stats]" not in stdout
    assert stdout.endswith("=" * 71 + "\nRig       : " + socket.gethostname() + "\n\nStopping...\n")
    assert re.search(r"\[tune\] B=2 -> \d+ H/s\n\[tune\] best BATCH=2 \(\d+ H/s\)\n", stderr), stderr


def test_device_errors(run_miner):
    r = run_miner("--priv", KEY, "--devices", "99")
    assert r.returncode == 4 and r.stderr.endswith("no usable devices\n")
    r = run_miner("--priv", KEY, "--devices", "-1,5")
    assert r.returncode == 4


def test_mines_on_an_opencl_device(tmp_path, devnode):
    node = devnode("--expected-hashes", "40")
    proc, out, err = start_miner(tmp_path, "--http", node.http, "--ws", node.ws, "--log-interval", "1",
                                 "--start-batch", "4", "--max-batch", "4", "--step-seconds", "1",
                                 "--warmup-seconds", "1", env={"GPU_BACKEND": "opencl"})
    ok = wait_for(lambda: node.get("/status")["accepted"] >= 2, 120)
    proc.send_signal(signal.SIGINT)
    code, stdout, stderr = finish(proc, out, err)
    assert ok, stderr
    assert code == 0
    assert node.get("/status")["rejected"] == 0
    assert "GPU#0 (OpenCL: " in stdout
    assert "failed CPU verification" not in stderr


def test_cuda_without_a_driver_has_no_devices(run_miner):
    built_in = run_miner("--version").stdout.splitlines()[1]
    r = run_miner("--priv", KEY, env={"GPU_BACKEND": "cuda"})
    if "cuda" in built_in:
        # The build has the CUDA back end; this machine has no NVIDIA
        # driver, so it finds no devices.
        assert (r.returncode, r.stderr.splitlines()[-1]) == (3, "no CUDA devices")
    else:
        assert r.returncode == 5 and "no CUDA back end" in r.stderr


@pytest.mark.long
def test_the_tuning_result_is_kept_for_the_next_start(tmp_path):
    # The node is not needed: tuning happens before the first round.
    args = ("--http", "http://127.0.0.1:1", "--ws", "", "--start-batch", "2", "--max-batch", "3",
            "--step-seconds", "1", "--warmup-seconds", "1", "--log-interval", "1")

    def start_and_stop(*extra):
        proc, out, err = start_miner(tmp_path, *args, *extra, tuned=False)
        assert wait_for(lambda: "[tune] best BATCH=" in (tmp_path / "miner.err").read_text()
                        or "[tune] cached BATCH=" in (tmp_path / "miner.err").read_text(), 60)
        proc.send_signal(signal.SIGINT)
        code, _, stderr = finish(proc, out, err)
        assert code == 0
        return stderr

    first = start_and_stop()
    best = re.search(r"\[tune\] best BATCH=(\d+) \((\d+) H/s\)\n", first)
    assert best, first
    cache_files = list((tmp_path / "cache" / "zembrel-gpu-miner").glob("tune-*.json"))
    assert len(cache_files) == 1
    second = start_and_stop()
    # A cached start ends its tuning with the line log readers look for, too.
    assert (f"[tune] cached BATCH={best.group(1)} ({best.group(2)} H/s)\n"
            f"[tune] best BATCH={best.group(1)} ({best.group(2)} H/s)\n") in second
    assert "[tune] B=" not in second
    assert "[tune] B=2 -> " in start_and_stop("--retune")
    # Other tuner bounds are other settings: measured, and kept beside.
    assert "[tune] B=2 -> " in start_and_stop("--tolerance", "0.5")
    cache_files[0].write_text("{not json")
    corrupt = start_and_stop()
    assert corrupt.count(f"[tune] ignoring the tuning cache {cache_files[0]}: not a tuning result\n") == 1
    assert "[tune] B=2 -> " in corrupt
    assert "[tune] cached BATCH=" in start_and_stop()  # the corrupt file was replaced


def test_stale_and_rejected_blocks_get_their_verdicts(tmp_path, devnode):
    # A node where another block always wins the race for the height: stale.
    # A node whose fee rules the blocks break: rejected (after the verdict window).
    racing = devnode("--expected-hashes", "60", "--race-blocks")
    (tmp_path / "r").mkdir()
    from conftest import DevNode
    refusing = DevNode(tmp_path / "r", "--expected-hashes", "60", "--dev-wallet", "02" + "77" * 32)
    try:
        for node, verdict, timeout in ((racing, "stale", 60), (refusing, "rejected", 60)):
            (tmp_path / verdict).mkdir()
            proc, out, err = start_miner(tmp_path / verdict, "--http", node.http, "--ws", node.ws,
                                         "--verdict-window", "4", *FIXED)
            lines = lambda: re.findall(r"\[block\] GPU#0 (\w+) height=\d+ hash=[0-9a-f]{64}\n",
                                       (tmp_path / verdict / "miner.err").read_text())
            assert wait_for(lambda: len(lines()) >= 1, timeout), (tmp_path / verdict / "miner.err").read_text()
            proc.send_signal(signal.SIGINT)
            finish(proc, out, err)
            assert set(lines()) == {verdict}, lines()
    finally:
        refusing.stop()


@pytest.mark.sanitized
def test_status_api_serves_json_and_prometheus_metrics(tmp_path, devnode):
    import json
    import socket
    import urllib.error
    import urllib.request
    node = devnode("--expected-hashes", "100")
    port = free_port()
    proc, out, err = start_miner(tmp_path, "--http", node.http, "--ws", node.ws, "--log-interval", "1",
                                 "--api-port", str(port), *FIXED)
    base = f"http://127.0.0.1:{port}"
    assert wait_for(lambda: "[api] serving" in (tmp_path / "miner.err").read_text(), 60)
    assert wait_for(lambda: node.get("/status")["accepted"] >= 2, 90)
    # A client that connects and says nothing, and a burst beside it.
    silent = socket.create_connection(("127.0.0.1", port))
    for _ in range(100):
        urllib.request.urlopen(base + "/metrics", timeout=10).read()
    time.sleep(1.5)
    status = json.loads(urllib.request.urlopen(base + "/status", timeout=10).read())
    metrics = urllib.request.urlopen(base + "/metrics", timeout=10).read().decode()
    errors = {}
    for path, method in (("/nope", "GET"), ("/status", "POST")):
        try:
            urllib.request.urlopen(urllib.request.Request(base + path, method=method, data=b"" if method == "POST"
                                                          else None), timeout=10)
        except urllib.error.HTTPError as e:
            errors[path] = e.code
    started = time.time()
    proc.send_signal(signal.SIGINT)
    code, stdout, stderr = finish(proc, out, err)
    silent.close()
    assert code == 0 and time.time() - started < 10
    assert errors == {"/nope": 404, "/status": 405}
    assert status["uptime_s"] >= 1
    assert status["node"] == {"http": node.http, "ws": node.ws, "role": "primary", "up": True}
    (dev,) = status["devices"]
    assert dev["index"] == 0 and dev["name"].startswith("CPU: ") and dev["batch"] >= 1
    assert set(dev["hashrate"]) == {"10s", "60s", "15m"} and dev["hashrate"]["10s"] > 0
    assert dev["hashes"] > 0 and dev["accepted"] >= 1 and dev["rejected"] == 0
    samples = {}
    for line in metrics.splitlines():
        if not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            samples[name] = float(value)
    for family in ("hashrate_hps", "hashes_total", "blocks_total", "uptime_seconds", "node_up"):
        assert f"# HELP zembrel_miner_{family} " in metrics and f"# TYPE zembrel_miner_{family} " in metrics
    assert samples['zembrel_miner_hashrate_hps{device="0",worker="0"}'] > 0
    assert samples['zembrel_miner_hashes_total{device="0",worker="0"}'] > 0
    assert samples['zembrel_miner_blocks_total{device="0",worker="0",verdict="accepted"}'] >= 1
    assert samples["zembrel_miner_node_up"] == 1
    assert KEY not in metrics and KEY not in json.dumps(status)


def test_status_api_is_served_while_the_devices_are_tuned(tmp_path, devnode):
    import json
    import urllib.request
    node = devnode("--expected-hashes", "100")
    port = free_port()
    # Two long tuning steps leave time to look at a device that is not mining yet.
    proc, out, err = start_miner(tmp_path, "--http", node.http, "--ws", node.ws, "--api-port", str(port),
                                 "--start-batch", "4", "--max-batch", "8", "--step-seconds", "4",
                                 "--warmup-seconds", "1")
    base = f"http://127.0.0.1:{port}"

    def read(path):
        return urllib.request.urlopen(base + path, timeout=10).read().decode()

    assert wait_for(lambda: "[api] serving" in (tmp_path / "miner.err").read_text(), 30)
    tuning = json.loads(read("/status"))
    tuning_metrics = read("/metrics")
    assert wait_for(lambda: json.loads(read("/status"))["devices"][0]["hashes"] > 0, 60)
    mining = json.loads(read("/status"))
    proc.send_signal(signal.SIGINT)
    code, _, stderr = finish(proc, out, err)
    assert code == 0
    assert "[tune] best BATCH=" in stderr
    (dev,) = tuning["devices"]
    assert (dev["state"], dev["batch"], dev["hashes"]) == ("tuning", 0, 0)
    assert 'zembrel_miner_batch{device="0",worker="0"} 0\n' in tuning_metrics
    (dev,) = mining["devices"]
    assert dev["state"] == "mining" and f"[tune] best BATCH={dev['batch']} (" in stderr


# A batch fixed per device mines at once: nothing is measured for it.
def test_a_fixed_batch_skips_tuning(tmp_path, devnode):
    node = devnode("--expected-hashes", "20")
    proc, out, err = start_miner(tmp_path, "--http", node.http, "--ws", node.ws, "--batch-for", "0=6",
                                 "--api-port", "0", tuned=False)
    assert wait_for(lambda: node.get("/status")["accepted"] >= 1, 60), (tmp_path / "miner.err").read_text()
    proc.send_signal(signal.SIGINT)
    status, stdout, stderr = finish(proc, out, err)
    assert status == 0
    assert "[tune] fixed BATCH=6 (--batch-for, not measured)\n" in stderr
    assert "[tune] best" not in stderr and "[tune] B=" not in stderr, stderr
    assert "B=6 " in stdout
