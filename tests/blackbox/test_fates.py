"""A device's state and a found block's fate, through the real miner against
the dev node: every block found ends sent or dropped with a reason, said and
counted; a device is judged by what it is doing, and a stop is bounded
whatever the devices do."""
import json
import re
import signal
import time
import urllib.request

import pytest

from conftest import FIXED, finish, free_port, start_miner, stderr_of, wait_for

DROP_REASONS = ("stale", "superseded", "cpu-check", "overflow", "stopped", "no-ws", "refused")


def metrics(port):
    """The miner's /metrics as {(name, labels...): value}, labels but device and worker."""
    text = urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10).read().decode()
    out = {}
    for name, labels, value in re.findall(r"^(zembrel_\w+)(?:\{([^}]*)\})? (\S+)$", text, re.M):
        kept = tuple(sorted(kv for kv in re.findall(r'(\w+)="([^"]*)"', labels) if kv[0] not in ("device", "worker")))
        out[(name,) + kept] = float(value)
    return out


def fates(port):
    m = metrics(port)
    found = m[("zembrel_miner_blocks_found_total",)]
    sent = m[("zembrel_miner_blocks_sent_total",)]
    dropped = {r: m[("zembrel_miner_blocks_dropped_total", ("reason", r))] for r in DROP_REASONS}
    return found, sent, dropped


def stop(proc, out, err, sig=signal.SIGINT):
    """Sends sig: (status, stdout, stderr, seconds the stop took). A miner
    left running by a failed test is killed by conftest."""
    proc.send_signal(sig)
    asked = time.time()
    code, stdout, stderr = finish(proc, out, err, timeout=60)
    return code, stdout, stderr, time.time() - asked


def status(port):
    return json.loads(urllib.request.urlopen(f"http://127.0.0.1:{port}/status", timeout=10).read())


# The difficulty flips every two seconds on the same tip, the node closes
# the socket after every second block, and its WebSocket side goes away for
# a few seconds now and then: whatever happens to a block, it is sent or
# dropped with a reason, in one line and one count, and found equals sent
# plus dropped once nothing is on its way. No block goes out for a
# difficulty the node no longer has while it waited.
@pytest.mark.long
def test_every_block_found_has_one_fate_through_flips_and_socket_outages(tmp_path, devnode):
    node = devnode("--expected-hashes", "40", "--flip-diff", "2000", "--close-ws-after", "2")
    port = free_port()
    proc, out, err = start_miner(tmp_path, "--http", node.http, "--ws", node.ws, "--api-port", str(port), *FIXED)
    assert wait_for(lambda: node.get("/status")["accepted"] >= 1, 60), stderr_of(tmp_path)
    for _ in range(3):
        node.post("/admin/ws?up=0")
        time.sleep(3)
        node.post("/admin/ws?up=1")
        time.sleep(3)
    # Settled: every block found has its fate.
    assert wait_for(lambda: fates(port)[0] == fates(port)[1] + sum(fates(port)[2].values()), 30), fates(port)
    found, sent, dropped = fates(port)
    code, stdout, stderr, _ = stop(proc, out, err)
    assert code == 0
    assert found > 0 and sent > 0
    said_sent = len(re.findall(r"\[submit\] GPU#0 OK ws=1 hash=", stdout))
    said_dropped = {r: len(re.findall(rf"\[block\] GPU#0 dropped {r} height=\d+ hash=", stderr)) for r in DROP_REASONS}
    # The last of them may come with the stop; the counts above were read before.
    assert said_sent >= sent and all(said_dropped[r] >= dropped[r] for r in DROP_REASONS), (said_dropped, dropped)
    # No block has two fates.
    fated = re.findall(r"\[submit\] GPU#0 OK ws=1 hash=([0-9a-f]{64})", stdout) + \
        re.findall(r"\[block\] GPU#0 dropped \S+ height=\d+ hash=([0-9a-f]{64})", stderr)
    assert len(fated) == len(set(fated)), "a block said twice"
    assert dropped["stale"] > 0, "the flips left no stale block: the test saw nothing"


# The node's WebSocket refuses handshakes for six seconds while its HTTP
# side answers: the block found meanwhile waits for the socket (no FAIL, no
# drop), and goes as soon as the socket is back.
def test_a_refused_websocket_loses_no_valid_block(tmp_path, devnode):
    node = devnode("--expected-hashes", "300")
    port = free_port()
    proc, out, err = start_miner(tmp_path, "--http", node.http, "--ws", node.ws, "--api-port", str(port), *FIXED)
    assert wait_for(lambda: node.get("/status")["accepted"] >= 1, 60), stderr_of(tmp_path)
    node.post("/admin/ws?up=0")
    waits = re.compile(r"\[submit\] a block for height (\d+) waits to be sent")
    assert wait_for(lambda: waits.search(stderr_of(tmp_path)), 60), stderr_of(tmp_path)
    height = int(waits.search(stderr_of(tmp_path)).group(1))
    time.sleep(6)
    up_at = time.time()
    node.post("/admin/ws?up=1")
    assert wait_for(lambda: node.get("/height")["height"] > height, 30), stderr_of(tmp_path)
    took = time.time() - up_at
    code, stdout, stderr, _ = stop(proc, out, err)
    assert code == 0
    # The block that waited is the one the node holds at that height.
    held = node.get(f"/block/{height}")["hash"]
    assert re.search(rf"\[submit\] GPU#0 OK ws=1 hash=0*{held}\n", stdout), (held, stdout)
    # It was never given up (hits of batches built on that height before the
    # node took it may be stale after: they are not the block that waited).
    assert "FAIL" not in stdout.split("Stopping...")[0]
    assert took < 10, f"the socket was back and the block waited {took:.1f} s"


# A unit's build that never returns (a kernel build stuck in the driver),
# and a first batch after a build that takes long (its first launch compiles
# kernels): neither is a hang, so the watchdog leaves them, the page says
# building or mining, and a stop ends the miner with status 0 and no line
# calling the device hung.
@pytest.mark.parametrize("drill, state, stop_within", [("hang-build@1", "building", 6), ("hang@1", "mining", 16)])
def test_a_long_build_or_first_batch_is_no_hang(tmp_path, devnode, drill, state, stop_within):
    node = devnode("--expected-hashes", "1000000")
    port = free_port()
    proc, out, err = start_miner(tmp_path, "--http", node.http, "--ws", node.ws, "--api-port", str(port),
                                 "--watchdog", "3", *FIXED, env={"ZEMBREL_FAULT": drill})
    assert wait_for(lambda: "never finishes" in stderr_of(tmp_path), 60), stderr_of(tmp_path)
    time.sleep(6)
    assert proc.poll() is None, "the watchdog ended the miner: " + stderr_of(tmp_path)
    assert status(port)["devices"][0]["state"] == state
    code, stdout, stderr, took = stop(proc, out, err)
    assert code == 0, stderr
    assert took < stop_within
    assert "hung" not in stderr
    assert stdout.endswith("Stopping...\n")


# A batch that never returns with the watchdog off: the device is shown hung
# (not mining at 0 H/s) once the batch is past its bound, is named once, and
# a stop (SIGTERM here) ends the miner with status 7 within its bound.
@pytest.mark.sanitized
def test_a_hung_device_with_the_watchdog_off_is_shown_hung_and_the_stop_ends_it(tmp_path, devnode):
    node = devnode("--expected-hashes", "1000000")
    port = free_port()
    proc, out, err = start_miner(tmp_path, "--http", node.http, "--ws", node.ws, "--api-port", str(port),
                                 "--watchdog", "0", *FIXED, env={"ZEMBREL_FAULT": "hang@6"})
    assert wait_for(lambda: "drill: batch 6 never finishes" in stderr_of(tmp_path), 60), stderr_of(tmp_path)
    assert wait_for(lambda: status(port)["devices"][0]["state"] == "hung", 30), stderr_of(tmp_path)
    m = metrics(port)
    assert m[("zembrel_miner_device_state", ("state", "hung"))] == 1
    assert m[("zembrel_miner_device_state", ("state", "mining"))] == 0
    assert proc.poll() is None, "the watchdog is off: the miner lives on"
    code, _, stderr, took = stop(proc, out, err, signal.SIGTERM)
    assert code == 7, stderr
    assert took < 15
    assert len(re.findall(r"\[gpu\] GPU#0 hung: no batch finished in \d+ s\n", stderr)) == 2, stderr


# The tuner's first measurement fails: its retry is said in a [tune] line
# and counted with the device's errors, and mining goes on.
def test_a_failed_first_tuning_measurement_is_said_and_counted(tmp_path, devnode):
    node = devnode("--expected-hashes", "100")
    port = free_port()
    proc, out, err = start_miner(tmp_path, "--http", node.http, "--ws", node.ws, "--api-port", str(port), *FIXED,
                                 env={"ZEMBREL_FAULT": "error@1"}, tuned=False)
    assert wait_for(lambda: node.get("/status")["accepted"] >= 1, 60), stderr_of(tmp_path)
    errors = metrics(port)[("zembrel_miner_device_errors_total",)]
    code, _, stderr, _ = stop(proc, out, err)
    assert code == 0
    assert re.search(r"\[tune\] B=4 -> error: .*drill: batch 1 failed.*; measuring again at B=4\n", stderr), stderr
    assert errors == 1


# A node that accepts connections and answers nothing is said to have
# stopped answering, and shown down, within seconds of its freeze (not once
# every read of a poll has timed out, some 40 s later).
@pytest.mark.serial
def test_a_frozen_node_is_said_within_seconds(tmp_path, devnode):
    node = devnode("--expected-hashes", "1000000", "--http-hang-after", "8")
    hang_at = time.time() + 8
    port = free_port()
    proc, out, err = start_miner(tmp_path, "--http", node.http, "--ws", node.ws, "--api-port", str(port), *FIXED)
    line = f"[node] {node.http} stopped answering: "
    assert wait_for(lambda: line in stderr_of(tmp_path), 30), stderr_of(tmp_path)
    said_at = time.time()
    assert metrics(port)[("zembrel_miner_node_up",)] == 0
    code, _, _, _ = stop(proc, out, err)
    assert code == 0
    assert said_at - hang_at < 7, said_at - hang_at


# A primary that never answered: every worker moves to the backup after
# 10 s, and nothing more is said of the primary while the backup is mined.
@pytest.mark.long
def test_a_failover_from_a_primary_that_never_answered_says_no_more_of_it(tmp_path, devnode):
    backup = devnode("--expected-hashes", "100")
    primary = f"http://127.0.0.1:{free_port()}"
    proc, out, err = start_miner(tmp_path, "--http", primary, "--ws", "ws://127.0.0.1:1", "--backup-http",
                                 backup.http, "--backup-ws", backup.ws, *FIXED)
    assert wait_for(lambda: backup.get("/status")["accepted"] >= 2, 60), stderr_of(tmp_path)
    code, _, stderr, _ = stop(proc, out, err)
    assert code == 0
    moved = stderr.index(f"every worker moves to {backup.http}")
    assert f"cannot reach {primary}" in stderr[:moved]
    assert f"cannot reach {primary}" not in stderr[moved:], stderr
