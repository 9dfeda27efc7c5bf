"""Start-up as a user meets it: command-line errors, key errors, the banner."""
import re
import signal
import socket

import pytest

from conftest import KEY_ONE, PUB_ONE, finish, start_miner, stderr_of, wait_for

USAGE_HEAD = "zembrel-gpu-miner\n  --priv <hex32>            secp256k1 private key (32-byte hex)\n"


def test_no_arguments_asks_for_the_key_and_names_every_way_to_give_one(run_miner):
    r = run_miner()
    assert (r.returncode, r.stdout, r.stderr) == (
        1, "", "--priv is required\n"
        "give the key with --priv-file FILE, the ZEMBREL_PRIV environment variable or --priv HEX\n")


@pytest.mark.parametrize("args", [["--priv"], ["--priv", KEY_ONE, "--goida", "1"]])
def test_command_line_errors_print_usage(run_miner, args):
    r = run_miner(*args)
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.startswith(USAGE_HEAD) and r.stderr.endswith(")\n\n")
    assert "http://127.0.0.1:8000" in r.stderr


def test_help_is_the_usage_then_every_added_option(run_miner):
    r = run_miner("--help")
    assert (r.returncode, r.stdout) == (1, "")
    usage, added = r.stderr.split("\n\nOptions added since:\n")
    assert usage.startswith(USAGE_HEAD) and usage.endswith("(default 10)")
    for option in ("--priv-file", "--config", "--goida", "--retune", "--api-port", "--api-host", "--backup-http",
                   "--backup-ws", "--log-file", "--watchdog", "--temp-limit", "--verdict-window", "--version",
                   "--backend", "--fault-drills", "--cpu-threads", "--cpu-simd", "--cpu-hugepages"):
        assert f"\n  {option} " in "\n" + added, option
    for variable in ("ZEMBREL_PRIV", "GPU_BATCH", "BY_SEGMENT", "PRECOMPUTE", "GPU_BACKEND", "ZEMBREL_FAULT",
                     "CPU_THREADS", "CPU_SIMD", "CPU_HUGEPAGES", "DIFF_OVERRIDE"):
        assert f"\n  {variable} " in added.split("\nEnvironment")[1], variable


def test_version_needs_no_key_and_names_the_back_ends_built_in(run_miner):
    # Nothing else is read: not even a bad variable stops it.
    r = run_miner("--version", env={"GPU_BACKEND": "quantum"})
    assert (r.returncode, r.stderr) == (0, "")
    lines = r.stdout.splitlines()
    assert lines[0] == "zembrel-gpu-miner 0.1.15.13"
    assert re.fullmatch(r"back ends: (cuda, )?(opencl, )?cpu", lines[1]), lines
    assert len(lines) == 2


@pytest.mark.parametrize("args, message", [
    (["--start-batch", "x"], "invalid value for --start-batch: 'x' (expected an integer)\n"),
    (["--step-seconds", "0"], "invalid value for --step-seconds: '0' (must be a positive integer)\n"),
])
def test_bad_values_stop_before_the_key_is_read(run_miner, args, message):
    r = run_miner("--priv", "00", *args)  # the bad key would give exit 2 if it were read
    assert (r.returncode, r.stdout, r.stderr) == (1, "", message)


@pytest.mark.parametrize("env, message", [
    ({"GPU_BACKEND": "quantum"}, "invalid value for GPU_BACKEND: 'quantum' (expected auto, cuda, opencl or cpu)\n"),
    ({"CPU_THREADS": "lots"}, "invalid value for CPU_THREADS: 'lots' (expected a whole number)\n"),
    ({"CPU_HUGEPAGES": "yes"}, "invalid value for CPU_HUGEPAGES: 'yes' (expected 0 or 1)\n"),
    ({"ZEMBREL_FAULT": "hang"}, "invalid value for ZEMBREL_FAULT: 'hang' ('hang' is not a drill (error@N, sticky@N or "
                                "hang@N, N a batch number from 1, or hang-build@N, N a unit build's number from 1))\n"),
])
def test_bad_environment_values_stop_before_the_banner(run_miner, env, message):
    r = run_miner("--priv", KEY_ONE, env=env)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", message)


@pytest.mark.parametrize("text, message", [
    ("temp-limit = 500\n", ":3: key 'temp-limit': invalid value for --temp-limit: '500' "
                           "(expected degrees Celsius, 0 to turn it off)\n"),
    ("start-batch = 0\n", ":3: key 'start-batch': invalid value for --start-batch: '0' (must be a positive integer)\n"),
    ("backend = \"gpu\"\n", ":3: key 'backend': invalid value for --backend: 'gpu' (expected auto, cuda, opencl or cpu)\n"),
])
def test_a_bad_config_value_stops_before_the_banner(run_miner, tmp_path, text, message):
    rig = tmp_path / "rig.toml"
    rig.write_text('http = "http://127.0.0.1:1"\n\n' + text)
    r = run_miner("--priv", KEY_ONE, "--config", str(rig))
    assert (r.returncode, r.stdout, r.stderr) == (1, "", str(rig) + message)


@pytest.mark.parametrize("priv, lines", [
    (KEY_ONE[2:], ["bad priv size", "signer init failed"]),
    (KEY_ONE + "00", ["bad priv size", "signer init failed"]),
    ("0" * 64, ["invalid secp256k1 priv", "signer init failed"]),
    ("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141",
     ["invalid secp256k1 priv", "signer init failed"]),
])
@pytest.mark.sanitized
def test_key_errors_exit_2_after_the_cfg_line(run_miner, priv, lines):
    r = run_miner("--priv", priv)
    assert r.returncode == 2
    assert r.stdout == ""
    assert r.stderr.splitlines() == ["[cfg] bySegment=0 precompute=1 startBatch=128", *lines]


def banner_lines(ws="ws://127.0.0.1:6061", http="http://127.0.0.1:8000", myfee=True):
    return [
        "==================== Zembrel GPU Miner ====================",
        "Version   : 0.1.15.13",
        "Algorithm : Argon2id (GPU)",
        f"Node HTTP : {http}",
        f"WS Submit : {ws}",
        f"Wallet(pub): {PUB_ONE}",
        "DevFee(JS): 7% (protocol)",
        "MyFee mode: " + ("ON (reward receiver window = 5 min/hour)" if myfee else "OFF"),
    ]


@pytest.mark.parametrize("extra, expected", [
    ([], banner_lines()),
    (["--goida"], banner_lines(myfee=False)),
    (["--ws", "", "--http", "http://node:1"], banner_lines(ws="", http="http://node:1")),
])
def test_banner(run_miner, extra, expected):
    # --devices 99 names no device, so the run ends right after the banner
    # without touching the network.
    r = run_miner("--priv", "0x" + KEY_ONE, "--devices", "99", *extra)
    out = r.stdout.splitlines()
    assert out[:8] == expected
    assert re.fullmatch(r"Start time: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d", out[8])
    assert out[9] == "=" * 71
    assert out[10] == "Rig       : " + socket.gethostname()
    assert r.stderr.splitlines()[:2] == ["[cfg] bySegment=0 precompute=1 startBatch=128", f"pub: {PUB_ONE}"]


def test_the_rigs_name_follows_the_banner(run_miner):
    r = run_miner("--priv", KEY_ONE, "--devices", "99", "--name", "rack 3 / rig 7")
    assert r.stdout.splitlines()[10] == "Rig       : rack 3 / rig 7"


# Each card is listed with its bus id; an index or a bus id that names no
# device is said and skipped, and the two ways of choosing are not mixed.
@pytest.mark.parametrize("args, status, lines", [
    (["--device-ids", "0000:05:00.0"], 4, ["[device] #0 " , "[device] --device-ids: no device is 0000:05:00.0; "
                                           "it is skipped", "no usable devices"]),
    (["--devices", "0", "--device-ids", "0"], 1, ["give the devices once: --devices or --device-ids"]),
    (["--device-ids", "gpu0"], 1, ["invalid value for --device-ids: 'gpu0' ('gpu0' is neither a device index nor "
                                   "a PCI bus id such as 0000:01:00.0)"]),
])
def test_devices_by_bus_id(run_miner, args, status, lines):
    r = run_miner("--priv", KEY_ONE, "--api-port", "0", *args, env={"GPU_BACKEND": "cpu"})
    assert r.returncode == status, r.stderr
    err = r.stderr.splitlines()
    for line in lines:
        assert any(e.startswith(line) for e in err), r.stderr
    if status == 4:
        assert [e for e in err if e.startswith("[device] #0 ")][0].endswith("(bus none)"), r.stderr


def test_a_device_index_that_names_no_device_is_said(tmp_path):
    proc, out, err = start_miner(tmp_path, "--devices", "0,1", "--api-port", "0", "--http", "http://127.0.0.1:9",
                                 "--ws", "", env={"GPU_BACKEND": "cpu"})
    assert wait_for(lambda: "[tune]" in stderr_of(tmp_path), 30), stderr_of(tmp_path)
    proc.send_signal(signal.SIGINT)
    finish(proc, out, err)
    assert "[device] --devices: there is no device 1; it is skipped\n" in stderr_of(tmp_path)


def test_cfg_line_shows_values_after_environment(run_miner):
    r = run_miner("--priv", KEY_ONE, "--start-batch", "64", "--by-segment", "0",
                  "--devices", "99", env={"GPU_BATCH": "256", "BY_SEGMENT": "1", "PRECOMPUTE": ""})
    assert r.stderr.splitlines()[0] == "[cfg] bySegment=1 precompute=0 startBatch=256"


def test_the_chosen_back_end_is_named_at_start(run_miner):
    # With no GPU on the machine, auto falls back to the processor and says so.
    r = run_miner("--priv", "0" * 63 + "1", "--devices", "99")
    assert r.returncode == 4
    assert "[device] " in r.stderr
    r = run_miner("--priv", "0" * 63 + "1", "--devices", "99", env={"GPU_BACKEND": "cpu"})
    assert "[device] GPU_BACKEND=cpu\n" in r.stderr
    # The option wins over the variable, and the line names the option.
    r = run_miner("--priv", "0" * 63 + "1", "--devices", "99", "--backend", "cpu", env={"GPU_BACKEND": "opencl"})
    assert "[device] --backend=cpu\n" in r.stderr


def test_an_empty_websocket_url_is_said_once_and_not_tried(tmp_path, devnode):
    import re
    import signal
    from conftest import FIXED
    from test_mining import finish, start_miner, wait_for
    node = devnode("--expected-hashes", "20")
    proc, out, err = start_miner(tmp_path, "--http", node.http, "--ws", "", "--log-interval", "1", *FIXED)
    assert wait_for(lambda: (tmp_path / "miner.out").read_text().count("[submit]") >= 2, 60)
    proc.send_signal(signal.SIGINT)
    code, stdout, stderr = finish(proc, out, err)
    assert code == 0
    assert stderr.count("[cfg] no WebSocket URL: blocks that are found are not submitted\n") == 1
    assert "reconnect" not in stderr
    assert re.search(r"\[submit\] GPU#0 FAIL ws=0 hash=[0-9a-f]{64}\n", stdout)
    assert node.get("/status")["accepted"] == 0


def test_a_second_miner_on_the_cpu_device_is_warned(tmp_path, devnode):
    import signal
    from conftest import FIXED
    from test_mining import finish, start_miner, wait_for
    node = devnode("--expected-hashes", "1000000")
    (tmp_path / "one").mkdir()
    (tmp_path / "two").mkdir()
    env = {"XDG_RUNTIME_DIR": str(tmp_path)}
    args = ("--http", node.http, "--ws", "", "--log-interval", "1", *FIXED)
    first = start_miner(tmp_path / "one", *args, env=env)
    assert wait_for(lambda: "[tune]" in (tmp_path / "one" / "miner.err").read_text(), 30)
    second = start_miner(tmp_path / "two", *args, env=env)
    assert wait_for(lambda: "[tune]" in (tmp_path / "two" / "miner.err").read_text(), 30)
    for proc, out, err in (second, first):
        proc.send_signal(signal.SIGINT)
        finish(proc, out, err)
    assert "another miner already uses the CPU device" not in (tmp_path / "one" / "miner.err").read_text()
    assert "[device] another miner already uses the CPU device" in (tmp_path / "two" / "miner.err").read_text()
    # A link planted at the lock's name is never followed.
    (tmp_path / "planted").mkdir()
    (tmp_path / "planted" / "zembrel-cpu-device.lock").symlink_to(tmp_path / "victim")
    (tmp_path / "three").mkdir()
    third = start_miner(tmp_path / "three", *args, env={"XDG_RUNTIME_DIR": str(tmp_path / "planted")})
    assert wait_for(lambda: "[tune]" in (tmp_path / "three" / "miner.err").read_text(), 30)
    third[0].send_signal(signal.SIGINT)
    finish(*third)
    assert not (tmp_path / "victim").exists()
