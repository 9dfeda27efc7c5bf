"""The dev node accepts a valid block and refuses each kind of bad one, with its reason."""
import asyncio
import signal

import aiohttp
import pytest

from conftest import chain, make_block, seal


async def send_messages(url, messages):
    async with aiohttp.ClientSession() as s:
        async with s.ws_connect(url) as ws:
            for m in messages:
                await ws.send_str(m if isinstance(m, str) else m.decode())
            await asyncio.sleep(0.3)


def submit(node, *messages):
    asyncio.run(send_messages(node.ws, messages))
    return node.get("/status")


def event(document: bytes) -> bytes:
    return b'{"event":"block","data":' + document + b"}"


def tip(node):
    height = node.get("/height")["height"]
    return height, node.get(f"/block/{height - 1}")["hash"], node.get("/diff")["diff"]


def test_valid_block_extends_the_chain_and_mempool_is_consumed(devnode):
    node = devnode("--expected-hashes", "1", "--demo-mempool")
    height, prev, diff = tip(node)
    mempool = node.get("/mempool")
    assert len(mempool) == 3
    doc, _ = seal(make_block(prev, diff, height, mempool=mempool))
    status = submit(node, event(doc))
    assert (status["accepted"], status["rejected"], status["height"]) == (1, 0, 2)
    assert node.get("/block/1")["hash"] == chain.norm_hex(chain.pow_hash(chain.canonical(
        make_block(prev, diff, height, mempool=mempool))))
    assert node.get("/mempool") == []
    assert "accepted 1, rejected 0" in node.stop()


def flip_signature(doc: bytes) -> bytes:
    text = doc.decode()
    at = text.index('"signature":"30') + len('"signature":"30') + 10
    return (text[:at] + ("0" if text[at] != "0" else "1") + text[at + 1:]).encode()


def high_s(block):
    text = chain.canonical(block)
    from cryptography.hazmat.primitives.asymmetric import utils
    r, s = utils.decode_dss_signature(bytes.fromhex(chain.sign(text, 0x1F1E1D1C1B1A191817161514131211100F0E0D0C0B0A09080706050403020100)))
    sig = utils.encode_dss_signature(r, chain.SECP256K1_ORDER - s).hex()
    return chain.render(block, sig, chain.norm_hex(chain.pow_hash(text)))


@pytest.mark.parametrize("name, build, reason", [
    ("not the event form", lambda prev, diff, h: b'{"data":{},"event":"block"}', "message is not"),
    ("not JSON", lambda prev, diff, h: event(b"{nope"), "not JSON"),
    ("not canonical", lambda prev, diff, h: event(seal(make_block(prev, diff, h))[0].replace(b",", b", ", 1)),
     "not in canonical form"),
    ("old tip", lambda prev, diff, h: event(seal(make_block("00" * 32, diff, h))[0]), "prev_hash"),
    ("other difficulty", lambda prev, diff, h: event(seal(make_block(prev, "ffff", h))[0]), "diff ffff"),
    ("hash of another block", lambda prev, diff, h: event(seal(make_block(prev, diff, h))[0].replace(
        b'"nonce":7,"signature"', b'"nonce":8,"signature"')), "is not the block's Argon2id hash"),
    ("flipped signature byte", lambda prev, diff, h: event(flip_signature(seal(make_block(prev, diff, h))[0])),
     "signature"),
    ("high-S signature", lambda prev, diff, h: event(high_s(make_block(prev, diff, h))), "not low-S"),
    ("dev fee short", lambda prev, diff, h: event(seal(make_block(
        prev, diff, h, edit=lambda b: b["transactions"][-2].update(amount=1)))[0]), "developer-fee"),
    ("dev fee elsewhere", lambda prev, diff, h: event(seal(make_block(
        prev, diff, h, edit=lambda b: b["transactions"][-2].update(receiver="02" + "00" * 32)))[0]), "developer-fee"),
    ("reward too big", lambda prev, diff, h: event(seal(make_block(
        prev, diff, h, edit=lambda b: b["transactions"][-1].update(amount=10 ** 9)))[0]), "reward transaction"),
    ("no fee transactions", lambda prev, diff, h: event(seal(make_block(
        prev, diff, h, edit=lambda b: b.update(transactions=[])))[0]), "lacks"),
])
def test_bad_blocks_are_refused_with_a_reason(devnode, name, build, reason):
    node = devnode("--expected-hashes", "1")
    height, prev, diff = tip(node)
    status = submit(node, build(prev, diff, height))
    assert (status["accepted"], status["rejected"], status["height"]) == (0, 1, 1), name
    [why] = status["reasons"]
    assert reason in why, why


def test_hash_above_target_is_refused(devnode):
    node = devnode("--diff", "1")
    height, prev, diff = tip(node)
    status = submit(node, event(seal(make_block(prev, diff, height))[0]))
    assert status["reasons"] == {"hash does not meet the target": 1}


def test_reply_styles_and_faults(devnode):
    node = devnode("--height-style", "text", "--diff-style", "text", "--http-500-every", "2")
    import urllib.request
    import urllib.error
    with urllib.request.urlopen(node.http + "/height") as r:
        assert r.read() == b"1\r\n"
    with pytest.raises(urllib.error.HTTPError) as e:
        urllib.request.urlopen(node.http + "/diff")
    assert e.value.code == 500
    node.post("/admin/advance")
    assert node.get("/status")["height"] == 2


# The miner writes a mint's numbers as its JSON library does; the dev node
# must write the same bytes or it refuses every block of such a mempool.
AWKWARD_NUMBERS = [
    2392446604345125.5, 0.1, 0.3, 1 / 3, 4.35, 123.456, 100.0, -0.0, 0.0, 1.0, -1.5,
    1e15, 1e16, 999999999999999.9, 1e21, 1e22, 1e23, 1e-4, 1e-5, 1e-7, 0.00012345,
    5e-324, 2.2250738585072014e-308, 2.225073858507201e-308, 1.7976931348623157e308, 1.5e300,
    2.0 ** 53, 2.0 ** 53 + 2, 123456789012345678.0, 9007199254740993, 2 ** 63 - 1, -(2 ** 63),
    -(2 ** 63) - 1, 2 ** 64 - 1, 2 ** 64, 10 ** 30, -(10 ** 25),
]


def mint_verdict(value):
    """What zembrel-util (the miner's renderer) says of a block whose mint holds value."""
    from test_util import util
    block = make_block("ab" * 32, chain.target_for(1), 1,
                       mempool=[{"sender": "s", "receiver": "r", "amount": 1, "signature": "g", "nonce": 1,
                                 "timestamp": 2, "mint": {"v": value}}])
    doc, _ = seal(block)
    return util("verify", "--strict", stdin=doc).stdout.decode()


@pytest.mark.parametrize("value", AWKWARD_NUMBERS, ids=repr)
def test_mint_numbers_render_as_the_miner_renders_them(value):
    assert "canonical form: ok\n" in mint_verdict(value)


def test_random_doubles_render_as_the_miner_renders_them():
    import os
    import random
    import struct
    seed = int(os.environ.get("ZEMBREL_TEST_SEED", random.randrange(1 << 32)))
    print(f"ZEMBREL_TEST_SEED={seed}")
    rng = random.Random(seed)
    values = []
    while len(values) < 3000:
        v = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
        if v == v and abs(v) != float("inf"):
            values.append(v)
    values += [rng.uniform(-1e6, 1e6) for _ in range(1000)] + [rng.random() * 10.0 ** rng.randint(-30, 30)
                                                               for _ in range(1000)]
    assert "canonical form: ok\n" in mint_verdict(values)


# A node asked to stop while a miner holds its WebSocket open goes at once:
# it takes no more blocks, closes the socket and prints its summary.
def test_sigterm_ends_the_node_while_a_websocket_is_open(devnode):
    node = devnode("--expected-hashes", "1")
    height, prev, diff = tip(node)
    doc, _ = seal(make_block(prev, diff, height))

    async def hold_then_send():
        async with aiohttp.ClientSession() as s:
            async with s.ws_connect(node.ws) as ws:
                await asyncio.sleep(0.3)
                node.proc.send_signal(signal.SIGTERM)
                await asyncio.sleep(0.3)
                try:
                    await ws.send_str(event(doc).decode())
                except ConnectionError:
                    pass
                await ws.receive(timeout=10)  # the node's close

    asyncio.run(hold_then_send())
    node.proc.wait(timeout=5)
    log = node.stop()
    assert "devnode: accepted 0, rejected 0" in log, log
