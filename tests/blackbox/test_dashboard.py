"""The status page a rig serves on /, loaded in a real browser against a real miner."""
import asyncio
import base64
import http.server
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import threading
import time
import urllib.parse
import urllib.request

import aiohttp
import pytest

from conftest import FIXED, ROOT, finish, free_port, start_miner, wait_for

# A backup node's URL is whatever the operator typed, and the page shows it.
# These are valid URLs that read differently when parsed as HTML: a page that
# inserted them as markup would show "<img>" and "&" instead.
HOSTILE_HTTP = "http://127.0.0.1:9/?a=&lt;img&gt;&amp;b=%3Cb%3E"
HOSTILE_WS = "ws://127.0.0.1:9/&lt;script&gt;"
# So is the rig's name, which the page also puts in its title.
HOSTILE_RIG = 'rig <b>7</b> &amp; "north"'
# A token as a token file may hold it: "+" and "/" must survive the address.
TOKEN = "Zq+9/kT3=x-rig-7-page"

# What every device card and the page's header must show, as /status names it.
DEVICE_FIELDS = ("index", "name", "state", "batch", "hashrate.10s", "hashrate.60s", "hashrate.15m", "hashes",
                 "accepted", "stale", "rejected", "unconfirmed", "errors", "cpu_check_failures", "found", "sent")
PAGE_FIELDS = ("rig", "version", "backend", "uptime_s", "wallet", "myfee", "chain.height", "chain.tip",
               "chain.last_accepted_s", "node.http", "node.ws", "node.role", "node.up")
NODE_FIELDS = ("http", "ws", "role", "active", "state", "last_answer_s")
SWITCH_FIELDS = ("s_ago", "from", "to", "why")

# How the page words a boolean, by the last part of its field name.
BOOLEAN_TEXT = {"up": {"up": True, "down": False}, "active": {"in use": True, "standby": False},
                "myfee": {"MyFee on (reward receiver window = 5 min/hour)": True, "MyFee off": False},
                "held": {"paused by the operator": True, "pausing, as the operator asked": True, "too hot": False}}
# How it words a value that is not there yet (null, or an empty tip).
NOTHING_TEXT = {"height": "not read yet", "tip": "not read yet", "last_accepted_s": "none yet",
                "last_answer_s": "never"}

# The colour class of each device state's badge, and of each node state's.
STATE_CLASS = {"mining": "good", "building": "info", "tuning": "info", "waiting": "idle", "paused": "warn",
               "failing": "warn", "hung": "bad", "stopped": "idle"}
NODE_STATE_CLASS = {"answering": "good", "not answering": "bad", "never answered": "bad", "not asked": "idle"}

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

VISIBLE_BUTTONS_JS = """
JSON.stringify([...document.querySelectorAll('button')].filter(b => b.offsetWidth || b.offsetHeight)
  .map(b => b.textContent.trim()).filter(t => /pause|resume/i.test(t)))
"""

# Each device card's state badge and the note beside it, and each node's.
BADGES_JS = """
JSON.stringify({
  devices: [...document.querySelectorAll('[data-field$=".state"][data-field^="devices."]')].map(e => {
    const held = document.querySelector(`[data-field="${e.getAttribute('data-field').replace(/state$/, 'held')}"]`);
    return {state: e.textContent, cls: e.className,
            held: held && (held.offsetWidth || held.offsetHeight) ? held.textContent : null};
  }),
  nodes: [...document.querySelectorAll('[data-field$=".state"][data-field^="nodes."]')].map(e => (
    {state: e.textContent, cls: e.className}))})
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

    def wait_updates(self, more, timeout=30):
        """Waits until the page has shown `more` further /status replies."""
        updates = lambda: int(self.evaluate("(document.body && document.body.getAttribute('data-updates')) || 0"))
        target = updates() + more
        assert wait_for(lambda: updates() >= target, timeout), self.evaluate("document.body.innerText")

    def screenshot(self, path):
        """The whole page as a PNG."""
        size = self.call("Page.getLayoutMetrics")["cssContentSize"]
        shot = self.call("Page.captureScreenshot", format="png", captureBeyondViewport=True,
                         clip={"x": 0, "y": 0, "width": size["width"], "height": size["height"], "scale": 1})
        path.write_bytes(base64.b64decode(shot["data"]))

    def problems(self):
        """Script errors and error lines the page has caused so far."""
        return [e["params"] for e in self.events
                if e["method"] == "Runtime.exceptionThrown"
                or (e["method"] == "Runtime.consoleAPICalled" and e["params"]["type"] in ("error", "assert"))
                or (e["method"] == "Log.entryAdded" and e["params"]["entry"]["level"] == "error")]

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
    b.call("Network.enable")
    b.call("Runtime.enable")
    b.call("Log.enable")
    yield b
    b.close()


@pytest.fixture
def shots(tmp_path):
    """Where the page's pictures go: ZEMBREL_PAGE_SHOTS to keep them, else the test's own folder."""
    folder = pathlib.Path(os.environ.get("ZEMBREL_PAGE_SHOTS") or tmp_path)
    folder.mkdir(parents=True, exist_ok=True)
    return lambda b, name: b.screenshot(folder / f"page-{name}.png")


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


def is_duration(field):
    return re.search(r"(^|\.|_)s(_ago)?$", field.rsplit(".", 1)[-1]) is not None


def parse_shown(field, text, scale):
    """(value, half the precision shown) of a number as the page shows it."""
    if is_duration(field):
        return parse_duration(text)
    assert re.fullmatch(r"-?\d{1,3}(,\d{3})*(\.\d+)?", text), f"{field}: {text!r} is not a number"
    decimals = len(text.split(".")[1]) if "." in text else 0
    return float(text.replace(",", "")) / scale, 0.5 * 10 ** -decimals / scale + 1e-9


def check_field(item, snapshots):
    """A shown field against the /status replies read around the page's own read."""
    field, text = item["field"], item["text"]
    values = []
    for doc in snapshots:
        # A list that grew (a new warning) has places the earlier replies lack.
        try:
            if item["agg"] == "sum":
                prefix, _, rest = field.partition(".*.")
                values.append(sum(lookup(d, rest) for d in lookup(doc, prefix)))
            else:
                values.append(lookup(doc, field))
        except KeyError:
            pass
    assert values, f"{field} is shown but no /status reply has it"
    last = field.rsplit(".", 1)[-1]
    if text == NOTHING_TEXT.get(last):
        assert any(v is None or v == "" for v in values), (field, text, values)
        return
    values = [v for v in values if v is not None and v != ""]
    assert values, (field, text)
    sample = values[-1]
    if isinstance(sample, bool):
        words = BOOLEAN_TEXT[last]
        assert text in words and words[text] in values, (field, text, values)
    elif isinstance(sample, (int, float)):
        shown, tolerance = parse_shown(field, text, float(item["scale"] or 1))
        # Counters and rates move while the test watches: the page read one
        # of the replies in between.
        assert min(values) - tolerance <= shown <= max(values) + tolerance, (field, text, values)
    else:
        assert text in values, (field, text, values)


def expected_fields(doc, warnings=True):
    """Every field of a /status reply the page must show."""
    expected = set(PAGE_FIELDS)
    for i, dev in enumerate(doc["devices"]):
        expected |= {f"devices.{i}.{f}" for f in DEVICE_FIELDS}
        expected |= {f"devices.{i}.health.{k}" for k in dev["health"]}
        if dev["bus_id"] != "none":
            expected.add(f"devices.{i}.bus_id")
        if dev["held"] or dev["state"] == "paused":
            expected.add(f"devices.{i}.held")
    if len(doc["nodes"]) > 1:
        expected |= {f"nodes.{i}.{f}" for i in range(len(doc["nodes"])) for f in NODE_FIELDS}
    if doc["last_switch"]:
        expected |= {f"last_switch.{f}" for f in SWITCH_FIELDS}
    if warnings:
        expected |= {f"warnings.{i}.{f}" for i in range(len(doc["warnings"])) for f in ("s_ago", "line")}
    return expected


SHOWN_WARNINGS_JS = """
JSON.stringify([...document.querySelectorAll('#warnings li')].filter(li => li.querySelector('.line')).map(li => (
  {age: li.querySelector('.age [data-field]').textContent, line: li.querySelector('.line').textContent})))
"""


def check_warnings(shown, snapshots):
    """The page's warning lines against the /status replies around its read.
    A busy miner adds lines faster than the replies are read, and a full list
    drops its oldest, so a line is looked for by its text, not its place."""
    counts = [len(doc["warnings"]) for doc in snapshots]
    assert min(counts) <= len(shown) <= max(counts), (shown, counts)
    ages = [parse_duration(w["age"])[0] for w in shown]
    assert ages == sorted(ages), f"not newest first: {shown}"
    for w, age in zip(shown, ages):
        seen = [e["s_ago"] for doc in snapshots for e in doc["warnings"] if e["line"] == w["line"]]
        assert seen, f"{w['line']!r} is in no /status reply"
        assert min(seen) - 1 <= age <= max(seen) + 1, (w, seen)


def check_page(browser, status):
    """The page against /status: every field it must show is shown, and says
    what /status said. Returns the last reply."""
    # The page reads /status on its own clock. Once two of its reads have
    # finished after ours began, the one it shows was served in between.
    updates = lambda: int(browser.evaluate("(document.body && document.body.getAttribute('data-updates')) || 0"))
    snapshots = [status()]
    seen = updates()
    deadline = time.time() + 30
    while updates() < seen + 2:
        assert time.time() < deadline, "the page stopped reading /status"
        snapshots.append(status())
        time.sleep(0.1)
    shown = json.loads(browser.evaluate(COLLECT_FIELDS_JS))
    warnings = json.loads(browser.evaluate(SHOWN_WARNINGS_JS))
    snapshots.append(status())
    doc = snapshots[-1]
    visible = {item["field"] for item in shown if item["visible"]}
    missing = expected_fields(doc, warnings=False) - visible
    assert not missing, sorted(missing)
    for item in shown:
        if item["visible"] and not item["field"].startswith("warnings."):
            check_field(item, snapshots)
    check_warnings(warnings, snapshots)
    return doc, warnings


def badges(browser):
    return json.loads(browser.evaluate(BADGES_JS))


def page_requests(browser):
    return [e["params"]["request"] for e in browser.events if e["method"] == "Network.requestWillBeSent"]


def write_token(tmp_path, token):
    path = tmp_path / "api-token"
    path.write_text(token + "\n")
    path.chmod(0o600)
    return str(path)


def test_page_shows_what_status_says_and_when_the_miner_is_gone(tmp_path, devnode, browser, shots):
    node = devnode("--expected-hashes", "100")
    port = free_port()
    base = f"http://127.0.0.1:{port}"
    proc, out, err = start_miner(tmp_path, "--http", node.http, "--ws", node.ws, "--api-port", str(port),
                                 "--backup-http", HOSTILE_HTTP, "--backup-ws", HOSTILE_WS, "--name", HOSTILE_RIG,
                                 "--failover-seconds", "3", "--api-token-file", write_token(tmp_path, TOKEN), *FIXED)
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

        browser.call("Page.navigate", url=base + "/")
        browser.wait_updates(1)
        doc, _ = check_page(browser, status)
        assert len(doc["nodes"]) == 2 and doc["nodes"][1]["http"] == HOSTILE_HTTP
        assert doc["rig"] == HOSTILE_RIG
        assert HOSTILE_RIG in browser.evaluate("document.title")
        assert HOSTILE_RIG in browser.evaluate("document.querySelector('h1').textContent")
        # A healthy primary and a spare nobody needed yet.
        shown = badges(browser)
        assert [(n["state"], n["cls"]) for n in shown["nodes"]] == \
            [("answering", "badge good"), ("not asked", "badge idle")], shown
        assert all(d["cls"] == "badge good" and d["held"] is None for d in shown["devices"]), shown
        # The miner takes commands, but this page was opened without the token.
        assert doc["control"]["enabled"] is True
        assert json.loads(browser.evaluate(VISIBLE_BUTTONS_JS)) == []
        shots(browser, "mining")

        requests = page_requests(browser)
        assert requests and all(r["url"].startswith(base + "/") for r in requests), requests
        assert not browser.problems(), browser.problems()

        # The primary goes away: the page tells which node stopped answering,
        # where the miner went and why, and the lines the miner wrote about it.
        node.stop()
        names_a_url = lambda line: HOSTILE_HTTP in line or HOSTILE_WS in line
        assert wait_for(lambda: (status()["last_switch"] or {}).get("to") == HOSTILE_HTTP
                        and status()["nodes"][1]["state"] != "not asked"
                        and any(names_a_url(w["line"]) for w in status()["warnings"]), 60), status()
        doc, warnings = check_page(browser, status)
        assert doc["nodes"][0]["state"] == "not answering"
        assert badges(browser)["nodes"][0]["cls"] == "badge bad"
        # The lines naming the backup's URLs, word for word (check_warnings
        # found each shown line in /status).
        assert any(names_a_url(w["line"]) for w in warnings), warnings
        shots(browser, "node-down")
        assert not browser.problems(), browser.problems()

        # Gone: the page must say so rather than go on showing the last numbers.
        assert not browser.evaluate(ALERT_SHOWN_JS)
        proc.send_signal(signal.SIGINT)
        assert finish(proc, out, err)[0] == 0
        assert wait_for(lambda: browser.evaluate(ALERT_SHOWN_JS), 20), browser.evaluate("document.body.innerText")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def click(browser, selector):
    """Clicks a button once the page shows it and takes clicks (not while a command is on its way)."""
    js = (f"(() => {{ const b = document.querySelector({json.dumps(selector)});"
          " if (!b || b.disabled || !(b.offsetWidth || b.offsetHeight)) return false; b.click(); return true; })()")
    assert wait_for(lambda: browser.evaluate(js), 10), (selector, browser.evaluate("document.body.innerText"))


def result_text(browser):
    return browser.evaluate("document.getElementById('action-result').textContent")


# The buttons come only with the token, which leaves the address at once and
# goes nowhere but in the commands' Authorization header.
def test_page_opened_with_the_token_pauses_and_resumes(tmp_path, devnode, browser, shots):
    node = devnode("--expected-hashes", "100")
    port = free_port()
    base = f"http://127.0.0.1:{port}"
    proc, out, err = start_miner(tmp_path, "--http", node.http, "--ws", node.ws, "--api-port", str(port),
                                 "--api-token-file", write_token(tmp_path, TOKEN), *FIXED)

    def status():
        return json.loads(urllib.request.urlopen(base + "/status", timeout=10).read())

    def device_is(state, held):
        return lambda: [(d["state"], d["held"]) for d in status()["devices"]] == [(state, held)]

    assert wait_for(lambda: "[api] serving" in (tmp_path / "miner.err").read_text(), 30)
    assert wait_for(device_is("mining", False), 90), (tmp_path / "miner.err").read_text()

    browser.call("Page.navigate", url=base + "/#token=" + urllib.parse.quote(TOKEN, safe=""))
    browser.wait_updates(1)
    assert browser.evaluate("location.href") == base + "/"
    assert browser.evaluate("sessionStorage.length === 1 && Object.values(sessionStorage)[0]") == TOKEN
    assert browser.evaluate("localStorage.length") == 0
    assert json.loads(browser.evaluate(VISIBLE_BUTTONS_JS)) == ["Pause the miner", "Resume the miner", "Pause"]

    click(browser, 'button[data-action="pause"][data-device="0"]')
    assert wait_for(lambda: "done" in result_text(browser), 15), result_text(browser)
    assert wait_for(device_is("paused", True), 15), status()["devices"]
    browser.wait_updates(1)
    assert badges(browser)["devices"] == [{"state": "paused", "cls": "badge warn", "held": "paused by the operator"}]
    assert json.loads(browser.evaluate(VISIBLE_BUTTONS_JS)) == ["Pause the miner", "Resume the miner", "Resume"]
    check_page(browser, status)
    shots(browser, "paused")

    click(browser, 'button[data-action="resume"][data-device="0"]')
    assert wait_for(device_is("mining", False), 30), status()["devices"]
    browser.wait_updates(1)
    assert badges(browser)["devices"] == [{"state": "mining", "cls": "badge good", "held": None}]

    # The whole miner, the same way.
    click(browser, '#control-buttons button[data-action="pause"]')
    assert wait_for(device_is("paused", True), 15), status()["devices"]
    click(browser, '#control-buttons button[data-action="resume"]')
    assert wait_for(device_is("mining", False), 30), status()["devices"]

    assert not browser.problems(), browser.problems()

    # A token that is not the miner's: refused, said so, and nothing changes
    # (the browser's own note of the 401 is the only error line).
    browser.evaluate("sessionStorage.setItem(Object.keys(sessionStorage)[0], 'not-the-token')")
    click(browser, 'button[data-action="pause"][data-device="0"]')
    assert wait_for(lambda: "wrong token" in result_text(browser), 15), result_text(browser)
    assert device_is("mining", False)()

    commands = [r for r in page_requests(browser) if r["method"] == "POST"]
    assert [urllib.parse.urlparse(r["url"]).path for r in commands] == \
        ["/devices/0/pause", "/devices/0/resume", "/control/pause", "/control/resume", "/devices/0/pause"]
    authorization = lambda r: {k.lower(): v for k, v in r["headers"].items()}.get("authorization")
    assert [authorization(r) for r in commands] == ["Bearer " + TOKEN] * 4 + ["Bearer not-the-token"]
    reads = [r for r in page_requests(browser) if r["method"] != "POST"]
    assert reads and not any(authorization(r) for r in reads)
    assert not any(TOKEN in r["url"] or "token" in urllib.parse.urlparse(r["url"]).query
                   for r in page_requests(browser))
    assert not any(TOKEN in json.dumps(e["params"]) for e in browser.events
                   if e["method"] in ("Runtime.consoleAPICalled", "Log.entryAdded"))
    problems = browser.problems()
    assert [(p.get("entry", {}).get("source"), "401" in p.get("entry", {}).get("text", "")) for p in problems] == \
        [("network", True)], problems

    # Forgotten, the token takes the buttons with it.
    click(browser, "#forget-token")
    assert json.loads(browser.evaluate(VISIBLE_BUTTONS_JS)) == []
    assert browser.evaluate("sessionStorage.length") == 0

    proc.send_signal(signal.SIGINT)
    assert finish(proc, out, err)[0] == 0


def test_page_shows_a_hung_device_in_red(tmp_path, devnode, browser, shots):
    node = devnode("--expected-hashes", "1000000")
    port = free_port()
    base = f"http://127.0.0.1:{port}"
    proc, out, err = start_miner(tmp_path, "--http", node.http, "--ws", node.ws, "--api-port", str(port),
                                 "--fault-drills", "hang@6", "--watchdog", "0", *FIXED)

    def status():
        return json.loads(urllib.request.urlopen(base + "/status", timeout=10).read())

    assert wait_for(lambda: "[api] serving" in (tmp_path / "miner.err").read_text(), 30)
    assert wait_for(lambda: status()["devices"][0]["state"] == "hung", 60), (tmp_path / "miner.err").read_text()
    browser.call("Page.navigate", url=base + "/")
    browser.wait_updates(1)
    check_page(browser, status)
    assert badges(browser)["devices"] == [{"state": "hung", "cls": "badge bad", "held": None}]
    shots(browser, "hung")
    assert not browser.problems(), browser.problems()
    proc.send_signal(signal.SIGINT)
    assert finish(proc, out, err)[0] == 7


# What a CPU-only machine cannot make a miner say (a card's power draw, a
# failing or heat-paused device, a spare that stopped answering), served as
# /status by a stand-in so that the page shows each as the operator must see it.
HOSTILE_LINE = '[node] <img src=x onerror="document.body.dataset.owned=1"> &amp; ' + HOSTILE_HTTP
DEVICE_CASES = [
    # state, held, bus id, power (W), the badge's class, the note beside it
    ("building", False, "0000:01:00.0", None, "info", None),
    ("tuning", False, "0000:02:00.0", None, "info", None),
    ("mining", False, "0000:03:00.0", 200.0, "good", None),
    ("waiting", False, "0000:04:00.0", 0.0, "idle", None),
    ("paused", True, "0000:05:00.0", None, "warn", "paused by the operator"),
    ("paused", False, "0000:06:00.0", None, "warn", "too hot"),
    ("failing", False, "0000:07:00.0", None, "warn", None),
    ("hung", False, "0000:08:00.0", None, "bad", None),
    ("stopped", False, "none", None, "idle", None),
    ("mining", True, "0000:09:00.0", None, "good", "pausing, as the operator asked"),
]
NODE_CASES = [
    # state, seconds since its last answer, in use
    ("never answered", None, True),
    ("not asked", None, False),
    ("answering", 2, False),
    ("not answering", 47, False),
]


def stand_in_status():
    devices = []
    for i, (state, held, bus, power, _, _) in enumerate(DEVICE_CASES):
        devices.append({
            "index": i, "worker": 0, "name": "<i>card</i> &amp;" if i == 0 else f"card {i}", "state": state,
            "held": held, "bus_id": bus, "batch": 64, "hashrate": {"10s": 5100.0, "60s": 5000.0, "15m": 4900.0},
            "hashrate_history": {"step_s": 10, "hps": [4800.0, 5000.0]}, "hashes": 123456, "found": 3, "sent": 3,
            "dropped": {"stale": 0}, "accepted": 2, "stale": 1, "rejected": 0, "unconfirmed": 0, "errors": 0,
            "cpu_check_failures": 0, "health": {} if power is None else {"power_w": power, "temperature_c": 61.0}})
    nodes = [{"http": f"http://10.0.0.{i}:8000" if i != 1 else HOSTILE_HTTP, "ws": f"ws://10.0.0.{i}:8001",
              "role": "primary" if i == 0 else "backup", "active": active, "state": state, "last_answer_s": ago}
             for i, (state, ago, active) in enumerate(NODE_CASES)]
    return {
        "rig": HOSTILE_RIG, "version": "9.9.9", "backend": "cuda", "uptime_s": 3725,
        "wallet": "02" + "ab" * 32, "myfee": False,
        "chain": {"height": None, "tip": "", "last_accepted_s": None},
        "node": {"http": nodes[0]["http"], "ws": nodes[0]["ws"], "role": "primary", "up": False},
        "last_switch": {"s_ago": 125, "from": HOSTILE_HTTP, "to": "http://10.0.0.0:8000", "why": "<b>timeout</b>"},
        "nodes": nodes, "devices": devices,
        "warnings": [{"s_ago": 300, "line": "[ws] reconnect failed (connection refused)"},
                     {"s_ago": 5, "line": HOSTILE_LINE}],
        "control": {"enabled": False},
    }


# /status as a miner without the newer fields gives it.
def older_status():
    doc = stand_in_status()
    for key in ("rig", "wallet", "myfee", "chain", "last_switch", "warnings", "control"):
        del doc[key]
    for n in doc["nodes"]:
        del n["state"], n["last_answer_s"]
    for d in doc["devices"]:
        del d["held"], d["bus_id"]
    return doc


@pytest.fixture
def stand_in():
    """Serves the page as it is in the tree, and whatever /status the test sets."""
    page = (ROOT / "driver" / "dashboard.html").read_bytes()
    state = {"doc": None}

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body, kind = (page, "text/html") if self.path == "/" else (json.dumps(state["doc"]).encode(),
                                                                      "application/json")
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    state["base"] = f"http://127.0.0.1:{server.server_address[1]}"
    yield state
    server.shutdown()
    server.server_close()


def test_page_shows_every_state_and_outside_text_as_text(browser, stand_in, shots):
    doc = stand_in["doc"] = stand_in_status()
    # With the token, but the miner takes no commands: no buttons.
    browser.call("Page.navigate", url=stand_in["base"] + "/#token=" + TOKEN)
    browser.wait_updates(1)

    shown = json.loads(browser.evaluate(COLLECT_FIELDS_JS))
    visible = {item["field"] for item in shown if item["visible"]}
    missing = expected_fields(doc) - visible
    assert not missing, sorted(missing)
    assert "devices.8.bus_id" not in visible
    for item in shown:
        if item["visible"]:
            check_field(item, [doc])

    cards = badges(browser)
    assert [(d["state"], d["cls"], d["held"]) for d in cards["devices"]] == \
        [(state, "badge " + cls, note) for state, _, _, _, cls, note in DEVICE_CASES]
    assert [(n["state"], n["cls"]) for n in cards["nodes"]] == \
        [(state, "badge " + NODE_STATE_CLASS[state]) for state, _, _ in NODE_CASES]
    # H/s per watt from the minute's rate, only where power is read and not 0.
    efficiency = json.loads(browser.evaluate(
        "JSON.stringify([...document.querySelectorAll('.device')].map(c =>"
        " (c.querySelector('[data-derived=efficiency]') || {}).textContent || null))"))
    assert efficiency == [None, None, "25.0"] + [None] * (len(DEVICE_CASES) - 3)

    text = browser.evaluate("document.body.innerText")
    rate = f"{round(5.1 * len(DEVICE_CASES), 1):g} kH/s"  # every card's 10 s rate, in the tab's title
    assert "MyFee off" in text
    assert browser.evaluate("document.getElementById('wallet').title") == doc["wallet"]
    assert browser.evaluate("document.getElementById('switch').textContent") == \
        f"Last switch 2m 05s ago, from {HOSTILE_HTTP} to http://10.0.0.0:8000: <b>timeout</b>."
    lines = json.loads(browser.evaluate(
        "JSON.stringify([...document.querySelectorAll('#warnings li')].map(e => e.innerText.split('\\n').join(' ')))"))
    assert [re.sub(r"\s+", " ", x) for x in lines] == \
        ["5s ago " + HOSTILE_LINE, "5m 00s ago [ws] reconnect failed (connection refused)"], lines
    assert browser.evaluate("document.title") == f"{rate} · {HOSTILE_RIG} · Zembrel miner"
    assert browser.evaluate("document.querySelectorAll('main img, main b, main i, main script').length") == 0
    assert browser.evaluate("document.body.dataset.owned") is None
    assert json.loads(browser.evaluate(VISIBLE_BUTTONS_JS)) == []
    assert "takes no commands" in text
    assert browser.evaluate("location.hash") == ""
    shots(browser, "every-state")

    # A phone: long keys and URLs wrap instead of widening the page.
    browser.call("Emulation.setDeviceMetricsOverride", width=390, height=844, deviceScaleFactor=1, mobile=True)
    browser.wait_updates(1)
    assert browser.evaluate("document.documentElement.scrollWidth") <= 390
    shots(browser, "phone")
    browser.call("Emulation.clearDeviceMetricsOverride")

    # A miner from before these fields: nothing of them shows, nothing breaks.
    stand_in["doc"] = older_status()
    browser.wait_updates(2)
    text = browser.evaluate("document.body.innerText")
    assert not re.search(r"undefined|null|NaN|\[object", text), text
    for panel in ("chain-panel", "warnings-panel", "switch", "control", "rig"):
        assert browser.evaluate(f"document.getElementById('{panel}').hidden"), panel
    assert browser.evaluate("document.title") == f"{rate} · {urllib.parse.urlparse(stand_in['base']).netloc} · Zembrel miner"
    assert [(d["state"], d["held"]) for d in badges(browser)["devices"]][4:6] == [("paused", None), ("paused", None)]
    assert not browser.problems(), browser.problems()
