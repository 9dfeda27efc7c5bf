"""The miner against hostile or failing nodes, signals and closed pipes, as a rig runs it."""
import json
import os
import re
import signal
import subprocess
import time

import pytest

from conftest import (FIXED, KEY, MINER, STARTED, accepted, finish,
                      miner_args, miner_env, start_miner, wait_for)


def mine_until(node, tmp_path, count, *args, timeout=90, env=None):
    proc, out, err = start_miner(tmp_path, "--http", node.http, "--ws", node.ws, "--log-interval", "1",
                                 *FIXED, *args, env=env)
    ok = wait_for(lambda: accepted(node) >= count, timeout)
    proc.send_signal(signal.SIGINT)
    code, stdout, stderr = finish(proc, out, err)
    assert ok, stderr
    return code, stdout, stderr


def test_malformed_and_deep_mempool_entries_are_left_out_and_the_rest_is_mined(tmp_path, devnode):
    node = devnode("--expected-hashes", "60", "--demo-mempool", "--bad-mempool", "--keep-mempool")
    code, stdout, stderr = mine_until(node, tmp_path, 2)
    status = node.get("/status")
    assert code == 0 and status["rejected"] == 0, status
    # Each bad entry is named once, however many rounds read it.
    assert len(re.findall(r"\[mempool\] left out transaction #3 .*type must be number, but is string\n",
                          stderr)) == 1, stderr
    assert len(re.findall(r"\[mempool\] left out transaction #4 .*nested deeper than 128 levels\n",
                          stderr)) == 1, stderr
    # The good transactions went into the blocks.
    assert len(node.get("/block/1")["transactions"]) == 3 + 2


MEMPOOL_CAP = 16 << 20


def mempool_file(tmp_path, reply_bytes):
    """A mempool whose /mempool reply, as the dev node writes it, is about reply_bytes long (under it)."""
    txs, size = [], 2
    while True:
        i = len(txs)
        tx = {"sender": "02" + "a" * 64, "receiver": "03" + "b" * 64, "amount": 1000 + i,
              "signature": "3045" + "c" * 140, "nonce": i, "timestamp": 1700000000000 + i}
        size += len(json.dumps(tx)) + 1
        if size > reply_bytes:
            break
        txs.append(tx)
    path = tmp_path / "mempool.json"
    path.write_text(json.dumps(txs))
    return path, len(txs)


def test_a_mempool_just_under_the_cap_is_mined_whole(tmp_path, devnode):
    path, count = mempool_file(tmp_path, MEMPOOL_CAP)
    node = devnode("--expected-hashes", "60", "--mempool", str(path), "--keep-mempool")
    code, _, stderr = mine_until(node, tmp_path, 1)
    status = node.get("/status")
    assert code == 0, stderr
    # The node takes a while to check a block this large: another one found
    # meanwhile for the same height may lose the race, and nothing else.
    assert all(r.startswith("prev_hash does not name the tip") for r in status["reasons"]), status
    assert "[mempool]" not in stderr
    assert len(node.get("/block/1")["transactions"]) == count + 2


def test_a_mempool_over_the_cap_is_not_read_and_said_so_and_blocks_go_on(tmp_path, devnode):
    path, _ = mempool_file(tmp_path, MEMPOOL_CAP + 4096)
    node = devnode("--expected-hashes", "60", "--mempool", str(path), "--keep-mempool")
    line = (f"[mempool] {node.http} serves no usable mempool: reply larger than 16 MiB "
            "(blocks carry the last one read: 0 transactions)\n")
    proc, out, err = start_miner(tmp_path, "--http", node.http, "--ws", node.ws, "--log-interval", "1", *FIXED)
    # Said after 3 s of such replies.
    ok = wait_for(lambda: accepted(node) >= 2 and line in (tmp_path / "miner.err").read_text(), 90)
    proc.send_signal(signal.SIGINT)
    code, _, stderr = finish(proc, out, err)
    assert ok and code == 0, stderr
    assert stderr.count(line) == 1, stderr
    assert node.get("/status")["rejected"] == 0
    assert len(node.get("/block/1")["transactions"]) == 2


def test_a_failed_first_tip_read_is_retried_and_no_block_is_refused(tmp_path, devnode):
    node = devnode("--expected-hashes", "60", "--fail-block-reads", "3")
    code, _, _ = mine_until(node, tmp_path, 2)
    assert code == 0
    assert node.get("/status")["rejected"] == 0


def test_a_node_that_comes_up_late_gets_no_flood_and_then_blocks(tmp_path, devnode):
    node = devnode("--expected-hashes", "60", "--http-late", "4")
    code, stdout, stderr = mine_until(node, tmp_path, 1)
    assert code == 0
    status = node.get("/status")
    assert status["rejected"] == 0, status
    assert f"[node] cannot reach {node.http}: Couldn't connect to server (waiting for it;" in stderr
    assert f"[node] {node.http} answers; mining\n" in stderr
    assert "FAIL" not in stdout


def test_sigterm_stops_like_sigint_and_every_block_is_in_the_file(tmp_path, devnode):
    node = devnode("--expected-hashes", "40")
    proc, out, err = start_miner(tmp_path, "--http", node.http, "--ws", node.ws, "--log-interval", "1",
                                 *FIXED)
    assert wait_for(lambda: node.get("/status")["accepted"] >= 2, 90)
    # Flushed when written: the file shows the blocks before any stop.
    assert wait_for(lambda: (tmp_path / "miner.out").read_text().count("[submit]") >= 2, 10)
    proc.send_signal(signal.SIGTERM)
    code, stdout, _ = finish(proc, out, err)
    assert code == 0
    assert re.search(r"\[stats\] [^\n]+\n  GPU#0 [^\n]+\n\nStopping...\n$", stdout), stdout[-300:]
    assert stdout.count("[submit] GPU#0 OK") >= node.get("/status")["accepted"]


def test_a_standard_output_that_goes_away_never_stops_mining(tmp_path, devnode):
    node = devnode("--expected-hashes", "40")
    err_path = tmp_path / "miner.err"
    with open(err_path, "w") as err:
        proc = subprocess.Popen([str(MINER), "--priv", KEY,
                                 *miner_args(["--http", node.http, "--ws", node.ws, "--log-interval", "1", *FIXED])],
                                stdout=subprocess.PIPE, stderr=err, env=miner_env(tmp_path))
        STARTED.append(proc)
        proc.stdout.read(10)
        proc.stdout.close()  # like `miner | head -c 10`
        before = node.get("/status")["accepted"]
        assert wait_for(lambda: node.get("/status")["accepted"] >= before + 2, 90), err_path.read_text()
        assert proc.poll() is None
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=30) == 0
    text = err_path.read_text()
    assert text.count("[console] standard output is gone (Broken pipe); mining goes on without it\n") == 1, text


def test_a_silent_websocket_peer_does_not_hold_the_stop(tmp_path, devnode):
    node = devnode("--ws-silent")
    proc, out, err = start_miner(tmp_path, "--http", node.http, "--ws", node.ws, "--log-interval", "2", *FIXED)
    assert wait_for(lambda: "[cfg]" in (tmp_path / "miner.err").read_text(), 10)
    time.sleep(1)  # the handshake is pending: the peer never answers it
    proc.send_signal(signal.SIGINT)
    started = time.time()
    code, _, stderr = finish(proc, out, err, timeout=30)
    assert code == 0
    assert time.time() - started < 6, "the stop waited for the stalled peer"
    assert f"[ws] connect failed: {node.ws}\n[ws] reason: " in stderr


# A node that takes a block and then stops reading its WebSocket (frozen,
# swapping) holds neither the hashing nor the stop: a Ctrl-C while a block's
# send waits ends in time, with status 0 and no device called hung (the send
# once held the stop past the watchdog's limit). With the default interval
# the signal lands just after a statistics block, so the stop first sleeps
# out most of the interval: finished devices must not be judged meanwhile.
@pytest.mark.sanitized
@pytest.mark.parametrize("interval, bound", [(2, 6), (10, 15)])
def test_a_node_that_stops_reading_holds_neither_mining_nor_the_stop(tmp_path, devnode, interval, bound):
    # Blocks of about 2.5 MB: one fills the socket buffers on both sides.
    txs = [{"sender": "%066x" % i, "receiver": "%066x" % (i + 1), "amount": 1, "signature": "ab" * 70,
            "nonce": i, "timestamp": 1} for i in range(8000)]
    (tmp_path / "mempool.json").write_text(json.dumps(txs))
    node = devnode("--expected-hashes", "4", "--stop-reading-after", "1", "--mempool", str(tmp_path / "mempool.json"),
                   "--keep-mempool")
    proc, out, err = start_miner(tmp_path, "--http", node.http, "--ws", node.ws, "--log-interval", str(interval),
                                 *FIXED)
    # The next height's block waits for the node to read, and blocks found
    # meanwhile are dropped.
    assert wait_for(lambda: "waits to be sent" in (tmp_path / "miner.err").read_text(), 60), \
        (tmp_path / "miner.err").read_text()
    stats = lambda: re.findall(r"total=(\d+) H/s", (tmp_path / "miner.out").read_text())
    seen = len(stats())
    assert wait_for(lambda: len(stats()) > seen, interval + 5)
    assert int(stats()[-1]) > 0, stats()
    proc.send_signal(signal.SIGINT)
    started = time.time()
    code, _, stderr = finish(proc, out, err, timeout=30)
    assert time.time() - started < bound, "the stop waited for the node to read"
    assert code == 0, stderr
    assert "hung" not in stderr
    if interval == 2:  # the send still waited when the stop came
        assert "[ws] send error: stopped" in stderr


def test_the_key_from_a_file_stays_out_of_the_process_list(tmp_path, devnode):
    node = devnode("--expected-hashes", "1000000")
    key_file = tmp_path / "miner.key"
    key_file.write_text(KEY + "\n")
    key_file.chmod(0o600)
    proc = subprocess.Popen([str(MINER), "--priv-file", str(key_file),
                             *miner_args(["--http", node.http, "--ws", node.ws, *FIXED])],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=miner_env(tmp_path), text=True)
    STARTED.append(proc)
    time.sleep(1)
    cmdline = open(f"/proc/{proc.pid}/cmdline", "rb").read()
    proc.send_signal(signal.SIGINT)
    _, stderr = proc.communicate(timeout=60)
    assert KEY.encode() not in cmdline
    assert proc.returncode == 0
    assert "pub: 0" in stderr and "warning: key file" not in stderr


def test_key_sources_and_refusals(tmp_path, run_miner):
    loose = tmp_path / "loose.key"
    loose.write_text(KEY)
    loose.chmod(0o644)
    stop_early = ["--devices", "99"]  # the key is read, then the run ends (status 4)
    r = run_miner("--priv-file", str(loose), *stop_early)
    assert r.returncode == 4
    assert f"warning: key file {loose} can be read by other users; run chmod 600 {loose}\n" in r.stderr
    r = run_miner(*stop_early, env={"ZEMBREL_PRIV": KEY})
    assert r.returncode == 4 and "pub: 0" in r.stderr
    r = run_miner("--priv-file", str(tmp_path / "missing"), *stop_early)
    assert r.returncode == 2
    assert r.stderr.endswith(f"cannot read key file {tmp_path / 'missing'}: No such file or directory\n"
                             "signer init failed\n")
    # A FIFO (or a device) at the key's path never holds the start.
    fifo = tmp_path / "fifo.key"
    os.mkfifo(fifo)
    r = run_miner("--priv-file", str(fifo), *stop_early, timeout=10)
    assert r.returncode == 2
    assert r.stderr.endswith(f"cannot read key file {fifo}: not a regular file\nsigner init failed\n")
    r = run_miner("--priv", "zz" + KEY[2:], *stop_early)
    assert r.returncode == 2
    assert r.stderr.endswith("bad priv: not a hex digit\nsigner init failed\n")
    assert "pub:" not in r.stderr


def test_a_slow_node_still_gets_fresh_blocks(tmp_path, devnode):
    # Every HTTP reply takes a second: the chain is read in the background and
    # only a winner's freshness check waits for the node.
    node = devnode("--expected-hashes", "200", "--delay-ms", "1000")
    code, stdout, _ = mine_until(node, tmp_path, 2, timeout=120)
    assert code == 0
    assert node.get("/status")["rejected"] == 0
    assert "FAIL" not in stdout


@pytest.mark.long
def test_failover_to_a_backup_node_and_back(tmp_path, devnode):
    from conftest import DevNode
    primary = devnode("--expected-hashes", "100")
    (tmp_path / "b").mkdir()
    (tmp_path / "p2").mkdir()
    backup = DevNode(tmp_path / "b", "--expected-hashes", "100")
    back = None
    proc, out, err = start_miner(tmp_path, "--http", primary.http, "--ws", primary.ws, "--backup-http", backup.http,
                                 "--backup-ws", backup.ws, "--log-interval", "1", *FIXED)
    try:
        assert wait_for(lambda: accepted(primary) >= 1, 60)
        http_port, ws_port = primary.http.rsplit(":", 1)[1], primary.ws.rsplit(":", 1)[1]
        primary.stop()
        assert wait_for(lambda: accepted(backup) >= 2, 60), (tmp_path / "miner.err").read_text()
        # The primary comes back on its ports, its chain ahead of the
        # backup's: within the 30 s check every worker returns to it.
        back = DevNode(tmp_path / "p2", "--expected-hashes", "100", "--http-port", http_port, "--ws-port", ws_port)
        back.post(f"/admin/advance?n={backup.get('/height')['height'] + 2000}")
        assert wait_for(lambda: accepted(back) >= 1, 45), (tmp_path / "miner.err").read_text()
    finally:
        proc.send_signal(signal.SIGINT)
        code, _, stderr = finish(proc, out, err)
        logs = [backup.stop()] + ([back.stop()] if back else [])
    assert code == 0
    assert f"[node] {primary.http} has not answered for 10 s; every worker moves to {backup.http}\n" in stderr
    assert f"[node] the primary {primary.http} answers again; every worker moves back to it\n" in stderr
    # Blocks built on one node's tip never went to the other.
    for log in logs:
        assert re.search(r"accepted \d+, rejected 0\n", log), log
