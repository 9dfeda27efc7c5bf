"""scripts/demo as a new user runs it (the build is already there, so it is quick)."""
import os
import signal
import subprocess
import time

import pytest

from conftest import ROOT

DEMO = str(ROOT / "scripts" / "demo")

# Every demo run works in build/demo: two at once would share its files and
# see each other's node.
pytestmark = pytest.mark.xdist_group("demo")


def run_demo(*args, timeout=120):
    return subprocess.run(["bash", DEMO, *args], capture_output=True, text=True, timeout=timeout,
                          env={**os.environ, "XDG_CACHE_HOME": "/nonexistent-cache"})


def test_bad_or_too_short_run_times_are_refused():
    for value in ("abc", "10", "-5", ""):
        r = run_demo("--seconds", value)
        assert r.returncode == 2, value
        assert "[demo] --seconds needs a whole number of seconds, 20 or more" in r.stderr
        assert "integer expression expected" not in r.stderr


@pytest.mark.long
def test_a_short_demo_shows_blocks_and_the_nodes_verdicts():
    r = run_demo("--seconds", "20")
    assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-2000:]
    out = r.stdout + r.stderr
    assert "[devnode] " in out and " accepted block " in out
    assert "[submit] GPU#0 OK ws=1" in out
    assert "[block] GPU#0 accepted height=" in out
    assert "\nStopping...\n" in out
    log = ROOT / "build" / "demo" / "devnode.log"
    assert f"[demo] the dev node's whole log: {log}" in out and log.exists()
    assert "Traceback" not in out
    # The build is quiet: no compiler or CMake lines before the demo's own.
    assert "Building CXX" not in out and "-- Configuring" not in out


def as_from_a_terminal():
    # A shell started in the background (nohup, `cmd &`, some CI runners)
    # passes SIGINT on ignored, and bash cannot trap a signal that was ignored
    # when it started; in a terminal Ctrl-C reaches the demo with its default.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGQUIT, signal.SIG_DFL)


def demo_processes(session):
    """What is left running of a demo: its session (the script, the miner,
    the verdict tail) and its node (a session of its own). A build cut short
    leaves exited compilers until they are reaped; they run nothing."""
    ps = subprocess.run(["ps", "-s", str(session), "-o", "pid=,stat=,args="], capture_output=True, text=True).stdout
    found = "".join(line + "\n" for line in ps.splitlines() if not line.split()[1].startswith("Z"))
    return found + subprocess.run(["pgrep", "-a", "-f", "build/demo/ports"], capture_output=True, text=True).stdout


def test_ctrl_c_at_any_moment_stops_everything_cleanly():
    for delay in (0.5, 3.0, 8.0):
        proc = subprocess.Popen(["bash", DEMO], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                start_new_session=True, preexec_fn=as_from_a_terminal)
        try:
            time.sleep(delay)
            os.killpg(proc.pid, signal.SIGINT)  # as the terminal sends it: to the whole group
            out, _ = proc.communicate(timeout=60)
            assert proc.returncode == 0, out
            assert "Traceback" not in out, out
            # The node outlives the miner: no connection to it is ever refused
            # (a connect the stop itself ends says "(stopped)").
            assert "connection refused" not in out and "cannot reach" not in out, out
            # Nothing of the demo keeps running.
            left = demo_processes(proc.pid)
            assert left == "", f"still running after the stop (delay {delay} s): {left}"
        finally:
            # A failed run must not leave a miner hashing through the rest of the suite.
            if demo_processes(proc.pid):
                subprocess.run(["pkill", "-KILL", "-s", str(proc.pid)])
                subprocess.run(["pkill", "-KILL", "-f", "build/demo/ports"])
                proc.wait(timeout=10)
