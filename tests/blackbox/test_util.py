"""zembrel-util as an operator runs it: devices, hash and verify."""
import os
import random
import subprocess

import pytest

from conftest import UTIL, chain, make_block, seal


def util(*args, stdin=b"", env=None, timeout=120):
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run([str(UTIL), *args], input=stdin, capture_output=True, env=full_env, timeout=timeout)


def test_devices_lists_the_cpu_device():
    r = util("devices")
    assert r.returncode == 0
    index, backend, rest = r.stdout.decode().splitlines()[0].split("  ", 2)
    assert (index, backend) == ("0", "cpu")
    assert rest.startswith("CPU: ") and "MiB free of" in rest


@pytest.mark.parametrize("env", [{}, {"BY_SEGMENT": "1", "PRECOMPUTE": "0", "CPU_THREADS": "1"},
                                 {"CPU_SIMD": "scalar"}])
def test_hash_agrees_with_libargon2_on_random_input(env):
    seed = int(os.environ.get("ZEMBREL_TEST_SEED", random.randrange(1 << 32)))
    print(f"ZEMBREL_TEST_SEED={seed}")
    rng = random.Random(seed)
    passwords = [bytes(rng.randrange(256) for _ in range(rng.choice([0, 1, 17, 64, 200, 1500])))
                 for _ in range(9)]
    text_lines = [p.replace(b"\n", b" ") for p in passwords]
    r = util("hash", "--batch", "4", stdin=b"".join(p + b"\n" for p in text_lines), env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().split() == [chain.pow_hash(p) for p in text_lines]
    r = util("hash", "--hex", stdin=b"".join(p.hex().encode() + b"\n" for p in passwords), env=env)
    assert r.stdout.decode().split() == [chain.pow_hash(p) for p in passwords]


# --batch N is the unit's size: one unit of N slots hashes every password,
# N at a time, the last run's spare slots unprinted. A second unit's build
# never finishes here, so a run that sized a unit by what was left would hang.
@pytest.mark.parametrize("count, batch", [(9, 4), (3, 8), (8, 8)])
def test_hash_batch_is_the_units_size(count, batch):
    passwords = [f"password {i}".encode() for i in range(count)]
    r = util("hash", "--batch", str(batch), stdin=b"".join(p + b"\n" for p in passwords),
             env={"ZEMBREL_FAULT": "hang-build@2"}, timeout=60)
    assert r.returncode == 0, r.stderr
    assert b"never finishes" not in r.stderr
    assert r.stdout.decode().split() == [chain.pow_hash(p) for p in passwords]


def test_hash_refuses_bad_input():
    r = util("hash", "--hex", stdin=b"abc\n")
    assert r.returncode == 2 and b"line 1 is not an even number of hex digits" in r.stderr
    r = util("hash", "--device", "7", stdin=b"x\n")
    assert r.returncode == 2 and b"no device 7" in r.stderr
    r = util("hash", "--batch", "0")
    assert r.returncode == 2


def valid_document():
    block = make_block("ab" * 32, chain.target_for(1), 1)
    doc, h = seal(block)
    return doc, h


def test_verify_accepts_a_valid_block_and_its_event():
    doc, h = valid_document()
    for data in (doc, b'{"event":"block","data":' + doc + b"}\n"):
        r = util("verify", stdin=data)
        out = r.stdout.decode().splitlines()
        assert r.returncode == 0, r.stdout
        assert out[0].startswith("sha256: ") and len(out[0]) == 8 + 64
        assert "signature: ok" in out and "canonical form: ok" in out and "hash: ok" in out
        assert f"argon2id: {h}" in out
        assert out[-1].startswith("target: ok")


def test_verify_reports_each_failure():
    doc, _ = valid_document()
    text = doc.decode()
    at = text.index('"signature":"30') + 20
    flipped = text[:at] + ("1" if text[at] == "0" else "0") + text[at + 1:]
    r = util("verify", stdin=flipped.encode())
    assert r.returncode == 1 and "signature: FAIL" in r.stdout.decode()
    changed_nonce = text.replace('"nonce":7,"signature"', '"nonce":8,"signature"')
    out = util("verify", stdin=changed_nonce.encode()).stdout.decode()
    assert "hash: FAIL" in out and "signature: FAIL" in out


def test_verify_reads_a_file_and_rejects_unreadable_input(tmp_path):
    doc, _ = valid_document()
    path = tmp_path / "block.json"
    path.write_bytes(doc)
    assert util("verify", str(path)).returncode == 0
    r = util("verify", stdin=b'{"timestamp":1,')
    assert r.returncode == 2 and b"not JSON" in r.stderr
    r = util("verify", stdin=b'{"timestamp":1}')
    assert r.returncode == 2 and b"not a block document" in r.stderr
    assert util("verify", str(tmp_path / "missing")).returncode == 2


def test_bench_reports_a_rate():
    import json
    r = util("bench", "--batch", "2", "--seconds", "1", "--json")
    assert r.returncode == 0, r.stderr
    report = json.loads(r.stdout)
    assert report["batch"] == 2 and report["device"] == 0 and report["name"].startswith("CPU: ")
    assert report["hashes"] >= 2 and report["hashes"] % 2 == 0
    assert report["seconds"] >= 1 and report["rate"] > 0
    r = util("bench", "--seconds", "0")
    assert r.returncode == 2


def test_verify_takes_a_block_as_the_node_serves_it(devnode):
    # The dev node answers /block/N in its own JSON layout (spaces, key
    # order): the checks run on the canonical rendering; --strict names the
    # byte comparison as the failing check.
    node = devnode("--expected-hashes", "1", "--demo-mempool")
    height = node.get("/height")["height"]
    prev = node.get(f"/block/{height - 1}")["hash"]
    doc, _ = seal(make_block(prev, node.get("/diff")["diff"], height, mempool=node.get("/mempool")))
    from test_devnode import event, submit
    assert submit(node, event(doc))["accepted"] == 1
    import urllib.request
    served = urllib.request.urlopen(node.http + f"/block/{height}", timeout=10).read()
    assert served != doc
    r = util("verify", stdin=served)
    out = r.stdout.decode()
    assert r.returncode == 0, out
    assert "canonical form: not compared" in out and "signature: ok" in out and "hash: ok" in out
    r = util("verify", "--strict", stdin=served)
    assert r.returncode == 1
    assert "canonical form: FAIL (document bytes differ from their canonical rendering)" in r.stdout.decode()


def test_keygen_writes_a_private_key_file_once(tmp_path):
    import stat
    key = tmp_path / "miner.key"
    r = util("keygen", str(key))
    assert r.returncode == 0, r.stderr
    pub = r.stdout.decode().strip()
    assert len(pub) == 66 and pub[:2] in ("02", "03")
    assert stat.S_IMODE(key.stat().st_mode) == 0o600
    text = key.read_text()
    assert len(text.strip()) == 64 and text.strip() == text.strip().lower()
    assert pub == chain.public_hex(int(text, 16))
    r = util("keygen", str(key))
    assert r.returncode == 2 and b"already exists and is not overwritten" in r.stderr
    assert key.read_text() == text
    assert util("keygen", str(tmp_path / "no-such-dir" / "k")).returncode == 2
