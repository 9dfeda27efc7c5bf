"""Shared helpers for tests that run the real binaries and read what they print."""
import fcntl
import json
import os
import pathlib
import signal
import socket
import subprocess
import sys
import time
import urllib.request

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("ZEMBREL_BUILD_DIR", ROOT / "build"))
MINER = BUILD / "zembrel-gpu-miner"
UTIL = BUILD / "zembrel-util"

# Private key 1: its public key is the curve's generator point.
KEY_ONE = "0" * 63 + "1"
PUB_ONE = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"

TUNING_ENV = ("BY_SEGMENT", "PRECOMPUTE", "GPU_BATCH", "DIFF_OVERRIDE", "GPU_BACKEND", "CPU_THREADS",
              "CPU_SIMD", "CPU_HUGEPAGES")


def pytest_configure(config):
    config.addinivalue_line("markers", "serial: measures time or rates, so it runs alone, after the others")
    config.addinivalue_line("markers", "long: takes half a minute or more; started first when tests run side by side")
    config.addinivalue_line("markers", "sanitized: also run against the AddressSanitizer build (the binary's whole "
                                       "life: start, mining, recovery, the stop and the exit)")


def pytest_collection_modifyitems(items):
    # The longest tests first, so that side by side the run is not left
    # waiting for one that started last.
    items.sort(key=lambda item: item.get_closest_marker("long") is None)


# Miners a test started: one that a failing test left running is killed at
# its end, so it never hashes on beside the next tests.
STARTED = []


@pytest.fixture(autouse=True)
def no_miner_outlives_its_test():
    yield
    while STARTED:
        proc = STARTED.pop()
        if proc.poll() is None:
            proc.kill()
            proc.wait()


# The tuning settings tests mine with (a batch of 4), and a cache that
# already holds their result: a test that is not about tuning mines at once.
FIXED = ["--start-batch", "4", "--max-batch", "4", "--step-seconds", "1", "--warmup-seconds", "1"]
_TUNED = {}


def miner_env(tmp_path, env=None, tuned=True):
    """A clean environment for a miner: none of the caller's tuning settings,
    a tuning cache of the test's own (holding the common settings' results
    unless tuned is False), one CPU thread (tests run side by side)."""
    full_env = {k: v for k, v in os.environ.items() if k not in TUNING_ENV}
    cache = tmp_path / "cache"
    full_env["XDG_CACHE_HOME"] = str(cache)  # never the user's tuning cache
    full_env["CPU_THREADS"] = "1"
    full_env.update(env or {})
    if tuned and _TUNED:
        (cache / "zembrel-gpu-miner").mkdir(parents=True, exist_ok=True)
        for name, text in _TUNED.items():
            (cache / "zembrel-gpu-miner" / name).write_text(text)
    return full_env


def miner_args(args):
    """Each miner of a test gets no status API unless the test asks for one
    (tests that run side by side must not contend for its default port), and
    a statistics block every second unless the test says otherwise (a stop
    waits for the end of the interval)."""
    args = [*args]
    if "--api-port" not in args:
        args += ["--api-port", "0"]
    if "--log-interval" not in args:
        args += ["--log-interval", "1"]
    return args

# ---- Running the miner -------------------------------------------------------

KEY = "1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100"


def start_miner(tmp_path, *args, env=None, tuned=True):
    out, err = open(tmp_path / "miner.out", "w+"), open(tmp_path / "miner.err", "w+")
    proc = subprocess.Popen([str(MINER), "--priv", KEY, *miner_args(args)], stdout=out, stderr=err,
                            env=miner_env(tmp_path, env, tuned), cwd=tmp_path)
    STARTED.append(proc)
    return proc, out, err


def finish(proc, out, err, timeout=60):
    proc.wait(timeout=timeout)
    out.seek(0)
    err.seek(0)
    return proc.returncode, out.read(), err.read()


def wait_for(predicate, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.2)
    return False


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stderr_of(tmp_path):
    return (tmp_path / "miner.err").read_text()


def accepted(node):
    """The node's accepted count, 0 while it does not answer."""
    try:
        return node.get("/status")["accepted"]
    except OSError:
        return 0



@pytest.fixture(scope="session", autouse=True)
def tuning_cache(tmp_path_factory):
    if not MINER.exists():
        return
    # Tuned once per run, by whichever worker of a parallel run comes first.
    run_id = os.environ.get("PYTEST_XDIST_TESTRUNUID")
    root = tmp_path_factory.getbasetemp().parent if run_id else tmp_path_factory.getbasetemp()
    work = root / f"tuning-{run_id or 'serial'}"
    with open(root / f"tuning-{run_id or 'serial'}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not work.exists():
            tune(work)
    for f in (work / "cache" / "zembrel-gpu-miner").glob("tune-*.json"):
        _TUNED[f.name] = f.read_text()


def tune(work):
    work.mkdir()
    cache = work / "cache" / "zembrel-gpu-miner"
    for settings in (FIXED,):
        env = miner_env(work, tuned=False)
        before = set(cache.glob("tune-*.json"))
        proc = subprocess.Popen([str(MINER), "--priv", KEY_ONE, "--http", "http://127.0.0.1:1", "--ws", "",
                                 "--api-port", "0", *settings], cwd=work, env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The result is kept once tuning ends (a stop before would keep nothing).
        deadline = time.time() + 60
        while time.time() < deadline and set(cache.glob("tune-*.json")) == before:
            time.sleep(0.1)
        proc.send_signal(signal.SIGINT)
        try:
            proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


@pytest.fixture
def run_miner(tmp_path):
    """Runs the miner in a temporary directory with a clean tuning environment."""

    def run(*args, env=None, timeout=60):
        return subprocess.run([str(MINER), *miner_args(args)], cwd=tmp_path, env=miner_env(tmp_path, env),
                              capture_output=True, text=True, timeout=timeout)

    return run

TOOLS = ROOT / "tools"
sys.path.insert(0, str(TOOLS))

from zembrel_node import chain  # noqa: E402

DEV_WALLET = "03dc65685983faecbb4287c525a100ecdfc6b243f92444afaee2de1257fb1fd008"
MINER_PRIV = 0x1F1E1D1C1B1A191817161514131211100F0E0D0C0B0A09080706050403020100


def make_block(prev_hash, diff, height, *, priv=MINER_PRIV, mempool=(), nonce=7, edit=None):
    """A block as a miner would build it; edit(block) may spoil it before it is signed."""
    _, dev, miner = chain.reward_split(height)
    pub = chain.public_hex(priv)
    ts = 1700000000000
    txs = [dict(t) for t in mempool] + [
        {"sender": "network", "receiver": DEV_WALLET, "amount": dev, "signature": "", "nonce": 11, "timestamp": ts},
        {"sender": "network", "receiver": pub, "amount": miner, "signature": "", "nonce": 12, "timestamp": ts},
    ]
    block = {"timestamp": ts, "transactions": txs, "prev_hash": prev_hash, "nonce": nonce, "signature": "",
             "proposer": pub, "hash": "", "diff": diff}
    if edit:
        edit(block)
    return block


def seal(block, priv=MINER_PRIV):
    """(document bytes, pow hash) with the signature and hash filled in."""
    text = chain.canonical(block)
    h = chain.pow_hash(text)
    return chain.render(block, chain.sign(text, priv), chain.norm_hex(h)), h


class DevNode:
    """The dev node as a subprocess on free loopback ports."""

    def __init__(self, tmp_path, *args):
        ports_file = tmp_path / "ports"
        self.log_path = tmp_path / "devnode.log"
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(["/usr/bin/python3", str(TOOLS / "devnode"), "--http-port", "0",
                                      "--ws-port", "0", "--ports-file", str(ports_file), *args],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 20
        while not ports_file.exists():
            if self.proc.poll() is not None or time.time() > deadline:
                raise RuntimeError("devnode did not start: " + self.log_path.read_text())
            time.sleep(0.05)
        http_port, ws_port = ports_file.read_text().split()
        self.http = f"http://127.0.0.1:{http_port}"
        self.ws = f"ws://127.0.0.1:{ws_port}"

    def get(self, path):
        with urllib.request.urlopen(self.http + path, timeout=10) as r:
            return json.loads(r.read())

    def post(self, path):
        req = urllib.request.Request(self.http + path, method="POST", data=b"")
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            self.proc.wait(timeout=20)
        self.log.close()
        return self.log_path.read_text()


@pytest.fixture
def devnode(tmp_path):
    nodes = []

    def start(*args):
        # Each node of a test has a directory of its own: a second one would
        # otherwise read the first one's ports.
        where = tmp_path if not nodes else tmp_path / f"devnode{len(nodes)}"
        where.mkdir(exist_ok=True)
        node = DevNode(where, *args)
        nodes.append(node)
        return node

    yield start
    for n in nodes:
        n.stop()
