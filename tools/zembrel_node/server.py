"""The dev node's HTTP and WebSocket servers and its in-memory chain."""
import asyncio
import hashlib
import json
import os
import sys
import time

from aiohttp import WSCloseCode, WSMsgType, web

from . import chain

BLOCK_PREFIX = b'{"event":"block","data":'
DEFAULT_DEV_WALLET = "03dc65685983faecbb4287c525a100ecdfc6b243f92444afaee2de1257fb1fd008"
# How long a stop waits for a request or a closing handshake in flight.
STOP_GRACE_SECONDS = 0.5

# Transactions that exercise every optional piece of the canonical text.
DEMO_MEMPOOL = [
    {"sender": "02" + "11" * 32, "receiver": "03" + "22" * 32, "amount": 1500, "signature": "3044" + "ab" * 34,
     "nonce": 1, "timestamp": 1700000000000},
    {"sender": "02" + "33" * 32, "receiver": "03" + "44" * 32, "amount": 25, "signature": "3045" + "cd" * 35,
     "nonce": 7, "timestamp": 1700000000500, "unlock": 0, "token": "GOLD\tBAR"},
    {"sender": "02" + "55" * 32, "receiver": "03" + "66" * 32, "amount": 1, "signature": "3044" + "ef" * 34,
     "nonce": 9, "timestamp": 1700000001000, "token": "NFT", "mint": {"name": "Zembrel \u2116 1", "supply": 1,
                                                                   "tags": ["a", None, True]}},
]


# Mempool entries a hostile peer could get into a node's mempool: a string
# amount, and a mint nested far deeper than any real transaction (written by
# hand: Python's own JSON writer cannot nest this deep).
JUNK_MEMPOOL = [
    json.dumps({"sender": "02" + "77" * 32, "receiver": "03" + "88" * 32, "amount": "15",
                "signature": "3044" + "aa" * 34, "nonce": 11, "timestamp": 1700000002000}),
    '{"sender":"02' + "99" * 32 + '","receiver":"03' + "aa" * 32 + '","amount":2,"signature":"3044' + "bb" * 34 +
    '","nonce":12,"timestamp":1700000003000,"mint":' + "[" * 100000 + "]" * 100000 + "}",
]


class Node:
    def __init__(self, args):
        self.args = args
        self.dev_wallet = args.dev_wallet
        self.diff = chain.target_for(args.expected_hashes) if args.diff is None else chain.norm_hex(args.diff)
        genesis_hash = hashlib.sha256(b"zembrel devnode genesis").hexdigest()
        self.chain = [{"timestamp": 0, "transactions": [], "prev_hash": "", "nonce": 0, "signature": "",
                       "proposer": "", "hash": genesis_hash, "diff": self.diff}]
        self.mempool = list(DEMO_MEMPOOL) if args.demo_mempool else []
        if args.mempool:
            with open(args.mempool, encoding="utf-8") as f:
                self.mempool = json.load(f)
        self.junk = list(JUNK_MEMPOOL) if args.bad_mempool else []
        self.block_reads_to_fail = args.fail_block_reads
        self.started = time.monotonic()
        self.frames_taken = 0
        self.frozen = []  # connections no longer read: ended at once at shutdown
        self.ws_down = False  # POST /admin/ws?up=0: handshakes are refused
        self.open_ws = set()
        self.stopping = False  # a stop signal came: no block is judged any more
        self.accepted = 0
        self.rejected = 0
        self.reasons = {}
        self.http_requests = 0

    def log(self, text):
        print(f"[devnode] {time.strftime('%H:%M:%S')} {text}", flush=True)

    # ---- verification -------------------------------------------------
    def check(self, message: bytes):
        """None when the block event is valid, else the reason it is refused."""
        if not (message.startswith(BLOCK_PREFIX) and message.endswith(b"}")):
            return 'message is not {"event":"block","data":<document>}'
        document = message[len(BLOCK_PREFIX):-1]
        try:
            block = json.loads(document.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as e:
            return f"document is not JSON: {e}"
        if not isinstance(block, dict):
            return "document is not an object"
        sig, hash_text = block.get("signature"), block.get("hash")
        if not isinstance(sig, str) or not isinstance(hash_text, str):
            return "signature and hash must be strings"
        try:
            rebuilt = chain.render(block, sig, hash_text)
            text = chain.canonical(block)
        except chain.BlockError as e:
            return f"malformed block: {e}"
        if rebuilt != document:
            return "document is not in canonical form"
        height = len(self.chain)
        tip = self.chain[-1]
        if block["prev_hash"] != tip["hash"]:
            return f"prev_hash does not name the tip (block {height - 1})"
        diff = self.current_diff()
        if block["diff"] != diff:
            return f"diff {block['diff']} is not the node's {diff}"
        computed = chain.pow_hash(text)
        if chain.norm_hex(hash_text) != chain.norm_hex(computed):
            return f"hash {hash_text} is not the block's Argon2id hash {computed}"
        if int(computed, 16) > int(diff, 16):
            return "hash does not meet the target"
        why = chain.verify_signature(text, sig, block["proposer"])
        if why:
            return why
        txs = block["transactions"] or []
        if len(txs) < 2:
            return "block lacks the developer-fee and reward transactions"
        _, dev, miner = chain.reward_split(height)
        fee, reward = txs[-2], txs[-1]
        if fee.get("sender") != "network" or fee.get("receiver") != self.dev_wallet or fee.get("amount") != dev:
            return f"developer-fee transaction must pay {dev} from network to {self.dev_wallet}"
        if reward.get("sender") != "network" or reward.get("amount") != miner:
            return f"reward transaction must pay {miner} from network"
        return None

    def current_diff(self):
        """The difficulty right now: with --flip-diff every other period is 256 times harder."""
        if self.args.flip_diff:
            period = int((time.monotonic() - self.started) * 1000 / self.args.flip_diff)
            if period % 2:
                return chain.norm_hex(format(int(self.diff, 16) >> 8, "x"))
        return self.diff

    def submit(self, message: bytes):
        self.frames_taken += 1
        if self.args.race_blocks:
            # Another miner's block got there first: it takes the height.
            self.advance()
        why = self.check(message)
        if why:
            self.rejected += 1
            self.reasons[why] = self.reasons.get(why, 0) + 1
            self.log(f"rejected block for height {len(self.chain)}: {why}")
            return False
        block = json.loads(message[len(BLOCK_PREFIX):-1])
        self.chain.append(block)
        self.accepted += 1
        if not self.args.keep_mempool:
            included = {json.dumps(t, sort_keys=True) for t in block["transactions"]}
            self.mempool = [t for t in self.mempool if json.dumps(t, sort_keys=True) not in included]
        self.log(f"accepted block {len(self.chain) - 1} hash={block['hash']} proposer={block['proposer'][:16]}...")
        return True

    def advance(self):
        """Appends a block of the node's own, moving the tip under the miners."""
        prev = self.chain[-1]
        block = {"timestamp": int(time.time() * 1000), "transactions": [], "prev_hash": prev["hash"],
                 "nonce": len(self.chain), "signature": "", "proposer": "devnode", "hash": "", "diff": self.diff}
        block["hash"] = hashlib.sha256(chain.canonical(block)).hexdigest()
        self.chain.append(block)
        self.log(f"advanced the tip to block {len(self.chain) - 1}")

    def status(self):
        return {"height": len(self.chain), "accepted": self.accepted, "rejected": self.rejected,
                "diff": self.current_diff(), "reasons": self.reasons}

    # ---- HTTP ---------------------------------------------------------
    @web.middleware
    async def faults(self, request, handler):
        self.http_requests += 1
        hang_after = self.args.http_hang_after
        if hang_after is not None and time.monotonic() - self.started >= hang_after \
                and not request.path.startswith(("/status", "/admin")):
            # Accepted and never answered, as a wedged node does.
            await asyncio.Event().wait()
        if self.args.delay_ms:
            await asyncio.sleep(self.args.delay_ms / 1000)
        every = self.args.http_500_every
        if every and self.http_requests % every == 0 and not request.path.startswith(("/status", "/admin")):
            return web.Response(status=500, text="injected failure\n")
        return await handler(request)

    def styled(self, style, key, value):
        if style == "object":
            return web.json_response({key: value})
        if style == "number":
            return web.Response(text=json.dumps(value), content_type="application/json")
        return web.Response(text=f"{value}\r\n", content_type="text/plain")

    async def height_handler(self, _):
        return self.styled(self.args.height_style, "height", len(self.chain) + self.args.height_ahead)

    async def diff_handler(self, _):
        if self.args.nested_diff:
            return web.Response(text="[" * 200 + "]" * 200, content_type="application/json")
        return self.styled(self.args.diff_style, "diff", self.current_diff())

    async def block_handler(self, request):
        try:
            index = int(request.match_info["index"])
        except ValueError:
            return web.Response(status=400, text="bad index\n")
        if self.block_reads_to_fail > 0:
            self.block_reads_to_fail -= 1
            return web.Response(status=500, text="injected failure\n")
        if not 0 <= index < len(self.chain):
            return web.Response(status=404, text="no such block\n")
        return web.json_response(self.chain[index])

    async def mempool_handler(self, _):
        if self.args.rotate_mempool and self.mempool:
            # A busy node's mempool is another one at every read.
            self.mempool.append(self.mempool.pop(0))
        entries = [json.dumps(t) for t in self.mempool] + self.junk
        return web.Response(text="[" + ",".join(entries) + "]", content_type="application/json")

    async def status_handler(self, _):
        return web.json_response(self.status())

    async def admin_advance(self, request):
        try:
            n = int(request.query.get("n", "1"))
        except ValueError:
            return web.Response(status=400, text="give ?n=N\n")
        for _ in range(n):
            self.advance()
        return web.json_response(self.status())

    async def admin_ws(self, request):
        """?up=0 refuses WebSocket handshakes (503) and closes the connections
        there are, as a node whose socket side is down while HTTP answers;
        ?up=1 takes them again."""
        up = request.query.get("up")
        if up not in ("0", "1"):
            return web.Response(status=400, text="give ?up=0 or ?up=1\n")
        self.ws_down = up == "0"
        if self.ws_down:
            for ws in list(self.open_ws):
                await ws.close()
        self.log("WebSocket " + ("down: handshakes refused" if self.ws_down else "up again"))
        return web.json_response(self.status())

    async def admin_diff(self, request):
        try:
            if "expected" in request.query:
                self.diff = chain.target_for(float(request.query["expected"]))
            else:
                self.diff = chain.norm_hex(request.query["diff"])
        except (KeyError, ValueError):
            return web.Response(status=400, text="give ?expected=N or ?diff=HEX\n")
        self.log(f"difficulty target now {self.diff}")
        return web.json_response(self.status())

    # ---- WebSocket ----------------------------------------------------
    async def websocket(self, request):
        if self.ws_down:
            return web.Response(status=503, text="WebSocket down (fault injection)\n")
        ws = web.WebSocketResponse(autoping=True, max_msg_size=16 << 20)
        await ws.prepare(request)
        self.open_ws.add(ws)
        try:
            return await self.serve_websocket(request, ws)
        finally:
            self.open_ws.discard(ws)

    async def serve_websocket(self, request, ws):
        blocks_here = 0
        async for msg in ws:
            if self.stopping:
                break
            if msg.type == WSMsgType.TEXT:
                self.submit(msg.data.encode("utf-8"))
                blocks_here += 1
                if self.args.die_after_frames and self.frames_taken >= self.args.die_after_frames:
                    self.log(f"dying after {self.frames_taken} blocks (fault injection)")
                    sys.stdout.flush()
                    os._exit(3)
                if self.args.close_ws_after and blocks_here >= self.args.close_ws_after:
                    self.log(f"closing the WebSocket after {blocks_here} blocks (fault injection)")
                    await ws.close()
                    break
                if self.args.stop_reading_after and blocks_here >= self.args.stop_reading_after:
                    # A frozen node: the connection stays open and its
                    # buffers fill until the sender can write no more.
                    self.log(f"no longer reading this WebSocket after {blocks_here} blocks (fault injection)")
                    request.transport.pause_reading()
                    self.frozen.append(request.transport)
                    while not request.transport.is_closing():
                        await asyncio.sleep(0.5)
                    break
            elif msg.type == WSMsgType.BINARY:
                self.submit(bytes(msg.data))
        return ws


def reserve_port(host, port):
    """A socket bound to the port but not listening: connections to it are
    refused, and nothing else (the WebSocket side picking a free port among
    them) can take the port until the socket is put to use."""
    import socket
    sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
    sock.bind((host, port))
    return sock


async def silent_peer(reader, writer):
    """Accepts a connection and never answers it."""
    try:
        while await reader.read(4096):
            pass
    finally:
        writer.close()


async def serve(args):
    node = Node(args)
    http = web.Application(middlewares=[node.faults])
    http.add_routes([
        web.get("/height", node.height_handler), web.get("/diff", node.diff_handler),
        web.get("/block/{index}", node.block_handler), web.get("/mempool", node.mempool_handler),
        web.get("/status", node.status_handler), web.post("/admin/advance", node.admin_advance),
        web.post("/admin/diff", node.admin_diff), web.post("/admin/ws", node.admin_ws),
    ])
    ws = web.Application()
    ws.add_routes([web.get("/{tail:.*}", node.websocket)])
    runners = []

    async def start_site(app, port=None, sock=None):
        runner = web.AppRunner(app, access_log=None, handle_signals=False)
        await runner.setup()
        # A stop waits this long for requests in flight, not the minute
        # aiohttp would give them: a test's teardown waits on it.
        grace = {"shutdown_timeout": STOP_GRACE_SECONDS}
        site = web.SockSite(runner, sock, **grace) if sock else web.TCPSite(runner, args.host, port, **grace)
        await site.start()
        runners.append(runner)
        return site._server.sockets[0].getsockname()[1]

    # A late HTTP side needs its port known now: it is held from the start.
    late_sock = reserve_port(args.host, args.http_port) if args.http_late else None
    if late_sock:
        http_port = late_sock.getsockname()[1]
    else:
        http_port = await start_site(http, args.http_port)
    if args.ws_silent:
        server = await asyncio.start_server(silent_peer, args.host, args.ws_port)
        ws_port = server.sockets[0].getsockname()[1]
    else:
        server = None
        ws_port = await start_site(ws, args.ws_port)
    print(f"devnode: http=http://{args.host}:{http_port} ws=ws://{args.host}:{ws_port} "
          f"diff={node.diff} height={len(node.chain)}", flush=True)
    if args.ports_file:
        with open(args.ports_file + ".tmp", "w") as f:
            f.write(f"{http_port} {ws_port}\n")
        os.replace(args.ports_file + ".tmp", args.ports_file)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    import signal
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    if args.http_late:
        try:
            await asyncio.wait_for(stop.wait(), args.http_late)
        except asyncio.TimeoutError:
            await start_site(http, sock=late_sock)
            node.log(f"HTTP side now answering on port {http_port}")
    await stop.wait()
    # Open WebSockets would keep their handlers, and the node, alive: they
    # are closed (going away) and whatever comes on them is no longer judged.
    node.stopping = True
    for t in node.frozen:
        t.abort()
    closing = [asyncio.ensure_future(ws.close(code=WSCloseCode.GOING_AWAY)) for ws in list(node.open_ws)]
    if closing:
        await asyncio.wait(closing, timeout=STOP_GRACE_SECONDS)
    for r in runners:
        await r.cleanup()
    if server:
        server.close()
    print(f"devnode: accepted {node.accepted}, rejected {node.rejected}", flush=True)
    for why, n in node.reasons.items():
        print(f"devnode:   {n} x {why}", flush=True)


def main(argv=None):
    import argparse
    p = argparse.ArgumentParser(prog="devnode", description="A local Zembrel node for mining tests.")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--http-port", type=int, default=8000, help="0 picks a free port (default 8000)")
    p.add_argument("--ws-port", type=int, default=6061, help="0 picks a free port (default 6061)")
    p.add_argument("--ports-file", help="write 'HTTP_PORT WS_PORT' here once listening")
    p.add_argument("--expected-hashes", type=float, default=2000,
                   help="difficulty as the expected number of hashes per block (default 2000)")
    p.add_argument("--diff", help="difficulty target as hex (overrides --expected-hashes)")
    p.add_argument("--dev-wallet", default=DEFAULT_DEV_WALLET, help="developer-fee wallet blocks must pay")
    p.add_argument("--mempool", help="JSON file with the mempool's transactions")
    p.add_argument("--demo-mempool", action="store_true",
                   help="start with transactions using unlock, token and mint")
    p.add_argument("--keep-mempool", action="store_true", help="do not drop transactions that were mined")
    p.add_argument("--rotate-mempool", action="store_true",
                   help="move the first transaction to the end at every /mempool read")
    p.add_argument("--height-style", choices=("object", "number", "text"), default="object")
    p.add_argument("--diff-style", choices=("object", "text"), default="object")
    p.add_argument("--close-ws-after", type=int, default=0, metavar="N",
                   help="close each WebSocket connection after N block messages")
    p.add_argument("--stop-reading-after", type=int, default=0, metavar="N",
                   help="stop reading each WebSocket connection after N block messages (it stays open)")
    p.add_argument("--http-500-every", type=int, default=0, metavar="N",
                   help="answer every Nth HTTP request with status 500")
    p.add_argument("--delay-ms", type=int, default=0, help="delay every HTTP reply")
    p.add_argument("--bad-mempool", action="store_true",
                   help="add a transaction with a string amount and one with a mint nested 100,000 deep")
    p.add_argument("--fail-block-reads", type=int, default=0, metavar="N",
                   help="answer the first N /block/ requests with status 500")
    p.add_argument("--http-late", type=float, default=0, metavar="SECONDS",
                   help="start answering HTTP only after SECONDS (connections are refused until then)")
    p.add_argument("--race-blocks", action="store_true",
                   help="before judging each submitted block, append one of the node's own (it takes the height)")
    p.add_argument("--ws-silent", action="store_true",
                   help="the WebSocket port accepts connections and never answers them")
    p.add_argument("--flip-diff", type=int, default=0, metavar="MS",
                   help="every other MS milliseconds the difficulty is 256 times harder, on the same tip")
    p.add_argument("--http-hang-after", type=float, default=None, metavar="SECONDS",
                   help="after SECONDS (0: from the start) HTTP requests are accepted and never answered")
    p.add_argument("--nested-diff", action="store_true", help="/diff answers JSON nested 200 levels deep")
    p.add_argument("--height-ahead", type=int, default=0, metavar="N",
                   help="/height claims N blocks more than the chain holds (their /block/ reads fail)")
    p.add_argument("--die-after-frames", type=int, default=0, metavar="N",
                   help="the node exits at once after taking N block messages")
    args = p.parse_args(argv)
    if args.diff is not None:
        try:
            int(args.diff, 16)
        except ValueError:
            p.error(f"--diff must be hex, got {args.diff!r}")
    if args.expected_hashes < 1:
        p.error("--expected-hashes must be at least 1")
    try:
        asyncio.run(serve(args))
    except OSError as e:
        print(f"devnode: {e}", file=sys.stderr)
        return 1
    return 0
