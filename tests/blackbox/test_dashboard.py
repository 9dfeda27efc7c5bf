"""The status page a rig serves on /, loaded in a real browser against a real miner."""
import asyncio
import json
import re
import shutil
import signal
import subprocess
import time
import urllib.request

import aiohttp
import pytest

from conftest import FIXED, finish, free_port, start_miner, wait_for

# A backup node's URL is whatever the operator typed, and the page shows it.
# These are valid URLs that read differently when parsed as HTML: a page that
# inserted them as markup would show "<img>" and "&" instead.
HOSTILE_HTTP = "http://127.0.0.1:9/?a=&lt;img&gt;&amp;b=%3Cb%3E"
HOSTILE_WS = "ws://127.0.0.1:9/&lt;script&gt;"

# What every device card and the page's header must show, as /status names it.
DEVICE_FIELDS = ("index", "name", "state", "batch", "hashrate.10s", "hashrate.60s", "hashrate.15m", "hashes",
                 "accepted", "stale", "rejected", "unconfirmed", "errors", "cpu_check_failures", "found", "sent")
PAGE_FIELDS = ("version", "backend", "uptime_s", "node.http", "node.ws", "node.role", "node.up")
NODE_FIELDS = ("http", "ws", "role", "active")

# How the page words a boolean, by the last part of its field name.
BOOLEAN_TEXT = {"up": {"up": True, "down": False}, "active": {"in use": True, "standby": False}}

COLLECT_FIELDS_JS = """
JSON.stringify([...document.querySelectorAll('[data-field]')].map(e => ({
  field: e.getAttribute('data-field'), text: e.textContent.trim(),
  agg: e.getAttribute('data-agg'), scale: e.getAttribute('data-scale'),
  visible: !!(e.offsetWidth || e.offsetHeight || e.getClientRects().length)})))
"""

ALERT_SHOWN_JS = """
[...document.querySelectorAll('[role=alert]')].some(e =>
  (e.offsetWidth || e.offsetHeight) && /miner not answering/i.test(e.textContent))
"""


class Browser:
    """Headless Chromium driven over the DevTools protocol."""

    def __init__(self, tmp_path):
        profile = tmp_path / "chromium-profile"
        self.log = open(tmp_path / "chromium.log", "w")
        self.proc = subprocess.Popen(
            [shutil.which("chromium"), "--headless", "--disable-gpu", "--no-sandbox", "--no-first-run",
             "--no-default-browser-check", "--disable-extensions", "--disable-background-networking",
             "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0", f"--user-data-dir={profile}",
             "--window-size=1280,900", "about:blank"],
            stdout=self.log, stderr=subprocess.STDOUT)
        port_file = profile / "DevToolsActivePort"
        if not wait_for(lambda: port_file.exists() and port_file.read_text().strip(), 30):
            self.close()
            raise RuntimeError("chromium did not open its DevTools port: " + (tmp_path / "chromium.log").read_text())
        port = port_file.read_text().split()[0]
        targets = json.loads(urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=10).read())
        page = next(t for t in targets if t["type"] == "page")
        self.loop = asyncio.new_event_loop()
        self.events = []
        self.next_id = 0
        self.loop.run_until_complete(self._connect(page["webSocketDebuggerUrl"]))

    async def _connect(self, url):
        self.session = aiohttp.ClientSession()
        self.ws = await self.session.ws_connect(url, max_msg_size=0)

    async def _call(self, method, params):
        self.next_id += 1
        call_id = self.next_id
        await self.ws.send_json({"id": call_id, "method": method, "params": params})
        while True:
            msg = await asyncio.wait_for(self.ws.receive_json(), 30)
            if "method" in msg:
                self.events.append(msg)
            elif msg.get("id") == call_id:
                if "error" in msg:
                    raise RuntimeError(f"{method}: {msg['error']}")
                return msg["result"]

    def call(self, method, **params):
        return self.loop.run_until_complete(self._call(method, params))

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        if "exceptionDetails" in result:
            raise RuntimeError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def close(self):
        if hasattr(self, "session"):
            self.loop.run_until_complete(self.session.close())
            self.loop.close()
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


@pytest.fixture
def browser(tmp_path):
    if not shutil.which("chromium"):
        pytest.skip("chromium is not installed (Debian package chromium)")
    b = Browser(tmp_path)
    yield b
    b.close()


def lookup(doc, path):
    """The value at a dotted path of /status, or KeyError."""
    value = doc
    for part in path.split("."):
        if isinstance(value, list):
            if not part.isdigit() or int(part) >= len(value):
                raise KeyError(path)
            value = value[int(part)]
        elif isinstance(value, dict) and part in value:
            value = value[part]
        else:
            raise KeyError(path)
    return value


def parse_duration(text):
    units = {"d": 86400, "h": 3600, "m": 60, "s": 1}
    parts = re.findall(r"(\d+)([dhms])", text)
    assert parts and "".join(n + u for n, u in parts) == text.replace(" ", ""), f"not a duration: {text!r}"
    return sum(int(n) * units[u] for n, u in parts), (60 if "d" in text else 1)


def parse_shown(field, text, scale):
    """(value, half the precision shown) of a number as the page shows it."""
    if field == "uptime_s":
        value, precision = parse_duration(text)
        return value, precision
    assert re.fullmatch(r"-?\d{1,3}(,\d{3})*(\.\d+)?", text), f"{field}: {text!r} is not a number"
    decimals = len(text.split(".")[1]) if "." in text else 0
    return float(text.replace(",", "")) / scale, 0.5 * 10 ** -decimals / scale + 1e-9


def check_field(item, snapshots):
    """A shown field against the /status replies read around the page's own read."""
    field, text = item["field"], item["text"]
    if item["agg"] == "sum":
        prefix, _, rest = field.partition(".*.")
        values = []
        for doc in snapshots:
            values.append(sum(lookup(d, rest) for d in lookup(doc, prefix)))
    else:
        values = [lookup(doc, field) for doc in snapshots]
    sample = values[-1]
    if isinstance(sample, bool):
        words = BOOLEAN_TEXT[field.rsplit(".", 1)[-1]]
        assert text in words and words[text] in values, (field, text, values)
    elif isinstance(sample, (int, float)):
        shown, tolerance = parse_shown(field, text, float(item["scale"] or 1))
        # Counters and rates move while the test watches: the page read one
        # of the replies in between.
        assert min(values) - tolerance <= shown <= max(values) + tolerance, (field, text, values)
    else:
        assert text in values, (field, text, values)


def test_page_shows_what_status_says_and_when_the_miner_is_gone(tmp_path, devnode, browser):
    node = devnode("--expected-hashes", "100")
    port = free_port()
    base = f"http://127.0.0.1:{port}"
    proc, out, err = start_miner(tmp_path, "--http", node.http, "--ws", node.ws, "--api-port", str(port),
                                 "--backup-http", HOSTILE_HTTP, "--backup-ws", HOSTILE_WS, *FIXED)
    try:
        def status():
            return json.loads(urllib.request.urlopen(base + "/status", timeout=10).read())

        assert wait_for(lambda: "[api] serving" in (tmp_path / "miner.err").read_text(), 30)
        assert wait_for(lambda: node.get("/status")["accepted"] >= 2 and
                        all(d["state"] == "mining" for d in status()["devices"]), 90), \
            (tmp_path / "miner.err").read_text()

        with urllib.request.urlopen(base + "/", timeout=10) as r:
            assert r.headers.get_content_type() == "text/html"
            page = r.read().decode()
        external = re.findall(r"""(?:src|href|action)\s*=\s*["']?\s*(?:https?:)?//|url\(\s*["']?\s*(?:https?:)?//|@import""",
                              page, re.I)
        assert not external, external

        browser.call("Network.enable")
        browser.call("Runtime.enable")
        browser.call("Log.enable")
        browser.call("Page.navigate", url=base + "/")
        updates = lambda: int(browser.evaluate("(document.body && document.body.getAttribute('data-updates')) || 0"))
        assert wait_for(lambda: updates() >= 1, 30), browser.evaluate("document.body.innerText")

        # The page reads /status on its own clock. Once two of its reads have
        # finished after ours began, the one it shows was served in between.
        snapshots = [status()]
        seen = updates()
        deadline = time.time() + 30
        while updates() < seen + 2:
            assert time.time() < deadline, "the page stopped reading /status"
            snapshots.append(status())
            time.sleep(0.2)
        shown = json.loads(browser.evaluate(COLLECT_FIELDS_JS))
        snapshots.append(status())

        doc = snapshots[-1]
        expected = set(PAGE_FIELDS)
        for i, dev in enumerate(doc["devices"]):
            expected |= {f"devices.{i}.{f}" for f in DEVICE_FIELDS}
            expected |= {f"devices.{i}.health.{k}" for k in dev["health"]}
        assert len(doc["nodes"]) == 2
        expected |= {f"nodes.{i}.{f}" for i in range(len(doc["nodes"])) for f in NODE_FIELDS}
        visible = {item["field"] for item in shown if item["visible"]}
        assert expected <= visible, sorted(expected - visible)
        for item in shown:
            if item["visible"]:
                check_field(item, snapshots)

        assert doc["nodes"][1]["http"] == HOSTILE_HTTP
        requests = [e["params"]["request"]["url"] for e in browser.events if e["method"] == "Network.requestWillBeSent"]
        assert requests and all(u.startswith(base + "/") for u in requests), requests
        problems = [e["params"] for e in browser.events
                    if e["method"] == "Runtime.exceptionThrown"
                    or (e["method"] == "Runtime.consoleAPICalled" and e["params"]["type"] in ("error", "assert"))
                    or (e["method"] == "Log.entryAdded" and e["params"]["entry"]["level"] == "error")]
        assert not problems, problems

        # Gone: the page must say so rather than go on showing the last numbers.
        assert not browser.evaluate(ALERT_SHOWN_JS)
        proc.send_signal(signal.SIGINT)
        assert finish(proc, out, err)[0] == 0
        assert wait_for(lambda: browser.evaluate(ALERT_SHOWN_JS), 20), browser.evaluate("document.body.innerText")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
