"""Fault drills (ZEMBREL_FAULT) through the real miner: the recovery code and
the watchdog run as on a rig whose card fails, on the CPU device."""
import json
import re
import signal
import time
import urllib.request

import pytest

from conftest import FIXED, finish, free_port, start_miner, stderr_of, wait_for


# A batch that fails once, and a device whose context is lost: each is
# reported, the device rebuilt (its context reset for the second), mining
# goes on, and the failures are counted in the metrics.
@pytest.mark.sanitized
def test_failed_batches_are_recovered_and_counted(tmp_path, devnode):
    for drill, said in (("error@4", "drill: batch 4 failed"), ("sticky@4", "every call fails until the device is reset")):
        work = tmp_path / drill.replace("@", "-")
        work.mkdir()
        node = devnode("--expected-hashes", "60")
        port = free_port()
        proc, out, err = start_miner(work, "--http", node.http, "--ws", node.ws, "--api-port", str(port), *FIXED,
                                     env={"ZEMBREL_FAULT": drill})
        assert wait_for(lambda: "[gpu] GPU#0 works again\n" in stderr_of(work), 60), stderr_of(work)
        before = node.get("/status")["accepted"]
        assert wait_for(lambda: node.get("/status")["accepted"] > before, 60), stderr_of(work)
        metrics = urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10).read().decode()
        status = json.loads(urllib.request.urlopen(f"http://127.0.0.1:{port}/status", timeout=10).read())
        proc.send_signal(signal.SIGINT)
        code, _, stderr = finish(proc, out, err)
        assert code == 0
        assert said in stderr
        assert 'zembrel_miner_device_errors_total{device="0",worker="0"} 1\n' in metrics, metrics
        assert status["devices"][0]["errors"] == 1


# A batch that never finishes: the watchdog names the device and the miner
# exits with status 7, so that a supervisor restarts it.
def test_a_hung_device_ends_the_miner_with_status_7(tmp_path, devnode):
    node = devnode("--expected-hashes", "1000000")
    proc, out, err = start_miner(tmp_path, "--http", node.http, "--ws", node.ws, "--watchdog", "3", *FIXED,
                                 env={"ZEMBREL_FAULT": "hang@6"})
    code, _, stderr = finish(proc, out, err, timeout=60)
    assert code == 7, stderr
    assert "drill: batch 6 never finishes" in stderr
    assert re.search(r"\[gpu\] GPU#0 hung: no batch finished in [34] s\n$", stderr), stderr


# Ctrl-C with a hung device: the stop does not wait for it forever.
def test_the_stop_does_not_wait_for_a_hung_device(tmp_path, devnode):
    node = devnode("--expected-hashes", "1000000")
    proc, out, err = start_miner(tmp_path, "--http", node.http, "--ws", node.ws, *FIXED,
                                 env={"ZEMBREL_FAULT": "hang@6"})
    assert wait_for(lambda: "never finishes" in stderr_of(tmp_path), 60), stderr_of(tmp_path)
    asked = time.time()
    proc.send_signal(signal.SIGINT)
    code, _, stderr = finish(proc, out, err, timeout=60)
    assert code == 7
    assert time.time() - asked < 20
    assert "[gpu] GPU#0 hung: no batch finished in" in stderr
