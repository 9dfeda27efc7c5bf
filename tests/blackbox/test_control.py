"""Rig control as an operator meets it: pause and resume from afar behind a
token, and a reload that changes the nodes while the miner mines."""
import json
import os
import signal
import subprocess
import urllib.error
import urllib.request

import pytest

from conftest import FIXED, KEY, MINER, finish, free_port, miner_args, miner_env, start_miner, stderr_of, wait_for

TOKEN = "s3cret-token-of-the-rig-0123456789"


def token_file(tmp_path, mode=0o600):
    path = tmp_path / "api-token"
    path.write_text(TOKEN + "\n")
    os.chmod(path, mode)
    return path


def call(port, path, method="POST", token=None):
    """The answer's status and body (JSON when it is)."""
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method,
                                 data=b"" if method == "POST" else None)
    if token is not None:
        req.add_header("Authorization", "Bearer " + token)
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            body = r.read()
            return r.status, json.loads(body) if r.headers.get_content_type() == "application/json" else body
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def status(port):
    return call(port, "/status", "GET")[1]


def device_state(port, index=0):
    return status(port)["devices"][index]["state"]


def test_pause_and_resume_need_the_token_and_say_who_asked(tmp_path, devnode):
    node = devnode("--expected-hashes", "50")
    port = free_port()
    proc, out, err = start_miner(tmp_path, "--http", node.http, "--ws", node.ws, "--api-port", str(port),
                                 "--api-token-file", str(token_file(tmp_path)), *FIXED)
    assert wait_for(lambda: node.get("/status")["accepted"] >= 1, 60), stderr_of(tmp_path)
    assert status(port)["control"] == {"enabled": True}
    # Nothing changes without the token, or with another method.
    assert call(port, "/control/pause")[0] == 401
    assert call(port, "/control/pause", token="wrong-token-of-the-same-size-12345")[0] == 401
    assert call(port, "/control/pause", "GET", token=TOKEN)[0] == 405
    assert call(port, "/devices/9/pause", token=TOKEN)[0] == 404
    assert device_state(port) == "mining"

    assert call(port, "/devices/0/pause", token=TOKEN) == (200, {"ok": True})
    assert wait_for(lambda: device_state(port) == "paused", 20), stderr_of(tmp_path)
    assert status(port)["devices"][0]["held"] is True
    hashes = status(port)["devices"][0]["hashes"]
    assert not wait_for(lambda: status(port)["devices"][0]["hashes"] != hashes, 3), "a held device went on hashing"
    assert call(port, "/devices/0/resume", token=TOKEN)[0] == 200
    assert wait_for(lambda: device_state(port) == "mining", 20), stderr_of(tmp_path)

    assert call(port, "/control/pause", token=TOKEN)[0] == 200
    assert wait_for(lambda: device_state(port) == "paused", 20)
    assert node.get("/status")["height"] >= 2 and status(port)["node"]["up"], "a paused miner keeps its node"
    assert call(port, "/control/resume", token=TOKEN)[0] == 200
    assert wait_for(lambda: device_state(port) == "mining", 20)

    proc.send_signal(signal.SIGINT)
    assert finish(proc, out, err)[0] == 0
    log = stderr_of(tmp_path)
    for line in ("[api] pause of GPU#0 asked by 127.0.0.1", "[api] resume of GPU#0 asked by 127.0.0.1",
                 "[api] pause of every device asked by 127.0.0.1", "[api] resume of every device asked by 127.0.0.1"):
        assert line + "\n" in log, log
    assert TOKEN not in log


def test_without_a_token_the_api_is_read_only(tmp_path):
    port = free_port()
    proc, out, err = start_miner(tmp_path, "--http", "http://127.0.0.1:9", "--ws", "", "--api-port", str(port),
                                 *FIXED)
    assert wait_for(lambda: "[api] serving" in stderr_of(tmp_path), 30), stderr_of(tmp_path)
    assert call(port, "/control/pause", token=TOKEN)[0] == 404
    assert status(port)["control"] == {"enabled": False}
    proc.send_signal(signal.SIGINT)
    finish(proc, out, err)


@pytest.mark.parametrize("mode, text, message", [
    (0o644, TOKEN, "other users can read it"),
    (0o600, "short", "a token is at least 16 characters"),
])
def test_a_token_file_others_can_read_is_refused(tmp_path, mode, text, message):
    path = tmp_path / "api-token"
    path.write_text(text)
    os.chmod(path, mode)
    r = subprocess.run([str(MINER), "--priv", KEY, *miner_args(["--api-token-file", str(path)])], cwd=tmp_path,
                       env=miner_env(tmp_path), capture_output=True, text=True, timeout=30)
    assert r.returncode == 1, r.stderr
    assert f"cannot use the API token file {path}: {message}" in r.stderr
    assert r.stdout == "", "refused before the banner"


def write_config(path, node, name, extra=""):
    path.write_text(f'http = "{node.http}"\nws = "{node.ws}"\nname = "{name}"\n{extra}')


# A reload moves every worker to the node the file now names, renames the
# rig, says what waits for a restart, and refuses a broken file whole.
def test_a_reload_changes_the_nodes_while_mining(tmp_path, devnode):
    first, second = devnode("--expected-hashes", "40"), devnode("--expected-hashes", "40")
    port = free_port()
    config = tmp_path / "rig.toml"
    write_config(config, first, "one")
    proc, out, err = start_miner(tmp_path, "--config", str(config), "--api-port", str(port),
                                 "--api-token-file", str(token_file(tmp_path)), *FIXED)
    assert wait_for(lambda: first.get("/status")["accepted"] >= 2, 60), stderr_of(tmp_path)
    assert status(port)["rig"] == "one"

    write_config(config, second, "two", "verdict-window = 30\n")
    proc.send_signal(signal.SIGHUP)
    assert wait_for(lambda: "[reload] changed:" in stderr_of(tmp_path), 20), stderr_of(tmp_path)
    accepted_first = first.get("/status")["accepted"]
    assert wait_for(lambda: second.get("/status")["accepted"] >= 2, 60), stderr_of(tmp_path)
    assert status(port)["rig"] == "two"
    assert status(port)["node"]["http"] == second.http

    config.write_text("http = [\n")
    status_code, body = call(port, "/control/reload", token=TOKEN)
    assert status_code == 200 and body["outcome"].startswith("the config file is refused: "), body
    assert status(port)["node"]["http"] == second.http

    proc.send_signal(signal.SIGINT)
    assert finish(proc, out, err)[0] == 0
    log = stderr_of(tmp_path)
    assert f"[node] the nodes are now {second.http}\n" in log
    assert f"[node] {first.http} is no longer in the list; every worker moves to {second.http}\n" in log
    assert "[reload] --verdict-window changed; it takes effect at the next start\n" in log
    assert "[reload] changed: --http --ws --name\n" in log
    assert "[api] a reload asked by 127.0.0.1\n" in log
    assert "[reload] the config file is refused: " in log
    assert first.get("/status")["accepted"] - accepted_first <= 2, "blocks went on to the node left out"
