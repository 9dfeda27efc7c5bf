"""The miner's core against nodes that misbehave: each case is a fault a
rig met in the field, driven through the real binary and the dev node."""
import fcntl
import json
import os
import re
import signal
import subprocess
import time
import urllib.request

import pytest

from conftest import (FIXED, KEY, MINER, STARTED, DevNode, accepted,
                      finish, free_port, miner_args, miner_env, start_miner, stderr_of, wait_for)


# A difficulty that goes back and forth on one tip: a hash is judged against
# its own round's target, so no block whose hash misses its own difficulty
# ever goes out, even when it meets the newer, easier one.
@pytest.mark.long
def test_no_block_misses_its_own_difficulty_when_the_difficulty_flips(tmp_path, devnode):
    node = devnode("--expected-hashes", "8", "--flip-diff", "300")
    proc, out, err = start_miner(tmp_path, "--http", node.http, "--ws", node.ws, *FIXED)
    assert wait_for(lambda: node.get("/status")["accepted"] >= 25, 90), stderr_of(tmp_path)
    proc.send_signal(signal.SIGINT)
    assert finish(proc, out, err)[0] == 0
    reasons = node.get("/status")["reasons"]
    assert not [r for r in reasons if "does not meet the target" in r], reasons


# A node whose difficulty cannot be read gets no blocks (no made-up target
# stands in for it), and the operator is told why nothing is mined.
@pytest.mark.sanitized
def test_a_node_without_a_readable_difficulty_gets_no_blocks(tmp_path, devnode):
    node = devnode("--nested-diff")
    port = free_port()
    proc, out, err = start_miner(tmp_path, "--http", node.http, "--ws", node.ws, "--api-port", str(port), *FIXED)
    assert wait_for(lambda: "serves no readable difficulty" in stderr_of(tmp_path), 20), stderr_of(tmp_path)
    time.sleep(2)
    # The status page shows the device as waiting, not as mining at 0 H/s.
    status = json.loads(urllib.request.urlopen(f"http://127.0.0.1:{port}/status", timeout=10).read())
    assert status["devices"][0]["state"] == "waiting", status
    proc.send_signal(signal.SIGINT)
    assert finish(proc, out, err)[0] == 0
    status = node.get("/status")
    assert status["accepted"] + status["rejected"] == 0, status
    assert stderr_of(tmp_path).count("serves no readable difficulty") == 1


# Standard output that nobody reads (a full pipe) holds neither mining nor
# the stop: lines are dropped with a count instead.
@pytest.mark.long
def test_an_unread_standard_output_holds_neither_mining_nor_the_stop(tmp_path, devnode):
    node = devnode("--expected-hashes", "10")
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, 1031, 4096)  # F_SETPIPE_SZ: a small pipe fills fast
    err = open(tmp_path / "miner.err", "w+")
    proc = subprocess.Popen([str(MINER), "--priv", KEY,
                             *miner_args(["--http", node.http, "--ws", node.ws, "--log-interval", "1", *FIXED])],
                            stdout=write_end, stderr=err, env=miner_env(tmp_path), cwd=tmp_path)
    STARTED.append(proc)
    os.close(write_end)
    try:
        # About 90 bytes a block: far more than the pipe (4 KiB) holds.
        assert wait_for(lambda: node.get("/status")["accepted"] >= 100, 120), stderr_of(tmp_path)
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
        os.close(read_end)
    assert proc.returncode == 0


# The first blocks after a late node answers carry its mempool.
def test_the_first_blocks_carry_the_mempool(tmp_path, devnode):
    node = devnode("--expected-hashes", "40", "--demo-mempool", "--keep-mempool", "--http-late", "2")
    proc, out, err = start_miner(tmp_path, "--http", node.http, "--ws", node.ws, *FIXED)
    assert wait_for(lambda: accepted(node) >= 1, 90), stderr_of(tmp_path)
    proc.send_signal(signal.SIGINT)
    finish(proc, out, err)
    assert len(node.get("/block/1")["transactions"]) == 3 + 2


# A primary that accepts connections and never answers: every worker moves to
# the backup about 10 s after the first unanswered read, and the device
# hashes on meanwhile.
@pytest.mark.serial
def test_a_hung_primary_fails_over_in_ten_seconds_and_hashing_goes_on(tmp_path, devnode):
    primary = devnode("--expected-hashes", "300", "--http-hang-after", "12")
    (tmp_path / "b").mkdir()
    backup = DevNode(tmp_path / "b", "--expected-hashes", "300")
    hang_at = time.time() + 12
    try:
        proc, out, err = start_miner(tmp_path, "--http", primary.http, "--ws", primary.ws, "--backup-http",
                                     backup.http, "--backup-ws", backup.ws, "--log-interval", "1", *FIXED)
        line = f"[node] {primary.http} has not answered for 10 s; every worker moves to {backup.http}\n"
        assert wait_for(lambda: line in stderr_of(tmp_path), 40), stderr_of(tmp_path)
        moved_at = time.time()
        assert wait_for(lambda: backup.get("/status")["accepted"] >= 1, 30), stderr_of(tmp_path)
        proc.send_signal(signal.SIGINT)
        code, stdout, _ = finish(proc, out, err)
    finally:
        backup.stop()
    assert code == 0
    assert moved_at - hang_at < 14, moved_at - hang_at
    # Every second of the hang the device hashed (it once stood still
    # until the move).
    stamps = [(time.mktime(time.strptime(t, "%Y-%m-%d %H:%M:%S")), int(r))
              for t, r in re.findall(r"\[stats\] (\S+ \S+)  total=(\d+) H/s", stdout)]
    during = [r for t, r in stamps if hang_at + 1 <= t < moved_at - 1]
    assert len(during) >= 5 and all(during), (during, stdout)


# A node whose height runs ahead of the blocks it serves is named once, and
# nothing is built on a tip that cannot be read.
def test_a_height_ahead_of_the_blocks_is_said_once_and_nothing_is_sent(tmp_path, devnode):
    node = devnode("--expected-hashes", "20", "--height-ahead", "3")
    proc, out, err = start_miner(tmp_path, "--http", node.http, "--ws", node.ws, *FIXED)
    line = (f"[node] {node.http} claims height 4 but its tip, block 3, cannot be read: HTTP status 404 "
            "(no blocks are built until it can)\n")
    assert wait_for(lambda: line in stderr_of(tmp_path), 60), stderr_of(tmp_path)
    time.sleep(2)
    proc.send_signal(signal.SIGINT)
    code, stdout, stderr = finish(proc, out, err)
    assert code == 0
    assert stderr.count(line) == 1
    assert "[submit]" not in stdout
    assert node.get("/status")["accepted"] + node.get("/status")["rejected"] == 0


# Ctrl-C with a node that accepts connections and never answers: every read
# under way is cut short, and the miner is gone within the interval plus a
# few seconds.
@pytest.mark.serial
def test_the_stop_does_not_wait_for_a_node_that_never_answers(tmp_path, devnode):
    node = devnode("--http-hang-after", "0")
    proc, out, err = start_miner(tmp_path, "--http", node.http, "--ws", node.ws, "--log-interval", "2", *FIXED)
    assert wait_for(lambda: "[tune] best BATCH=" in stderr_of(tmp_path), 60), stderr_of(tmp_path)
    time.sleep(3)
    asked = time.time()
    proc.send_signal(signal.SIGINT)
    code, stdout, _ = finish(proc, out, err, timeout=30)
    assert code == 0
    assert time.time() - asked < 6
    assert stdout.endswith("\nStopping...\n")


# Blocks sent into the socket of a node that then dies cannot be asked
# about: unconfirmed, never rejected. The blocks found while it is gone are
# not a flood of FAIL lines (one per batch, once): one block per height
# waits, and each try to reach the node waits its back-off.
def test_blocks_of_a_node_that_died_are_unconfirmed(tmp_path, devnode):
    node = devnode("--expected-hashes", "20", "--die-after-frames", "2")
    proc, out, err = start_miner(tmp_path, "--http", node.http, "--ws", node.ws, "--verdict-window", "4", *FIXED)
    verdicts = lambda: re.findall(r"\[block\] GPU#0 (\w+) height=", stderr_of(tmp_path))
    assert wait_for(lambda: "unconfirmed" in verdicts(), 60), stderr_of(tmp_path)
    time.sleep(5)
    proc.send_signal(signal.SIGINT)
    _, stdout, _ = finish(proc, out, err)
    assert "rejected" not in verdicts(), verdicts()
    assert stdout.count(" FAIL ") <= 8, stdout
