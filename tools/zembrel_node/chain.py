"""Zembrel's block rules as the node sees them: canonical text, block document,
reward schedule, proof-of-work hash and signatures."""
import decimal
import hashlib
import json

from argon2.low_level import Type, hash_secret_raw
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, utils

SALT = b"vodivoz-argon2-salt"
SECP256K1_ORDER = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
U64 = 1 << 64


class BlockError(ValueError):
    """A block record that cannot be rendered."""


def _u64(value, name):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise BlockError(f"{name} must be a number")
    if isinstance(value, float):
        value = int(value)
    return str(value % U64)


def _esc(value, name):
    if not isinstance(value, str):
        raise BlockError(f"{name} must be a string")
    out = []
    for ch in value:
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ord(ch) < 0x20:
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def _member(obj, key):
    if not isinstance(obj, dict):
        raise BlockError("record is not an object")
    if key not in obj:
        raise BlockError(f"key '{key}' not found")
    return obj[key]


def _tx_text(tx):
    parts = [
        '{"sender":', _esc(_member(tx, "sender"), "sender"),
        ',"receiver":', _esc(_member(tx, "receiver"), "receiver"),
        ',"amount":', _u64(_member(tx, "amount"), "amount"),
        ',"signature":', _esc(_member(tx, "signature"), "signature"),
        ',"nonce":', _u64(_member(tx, "nonce"), "nonce"),
        ',"timestamp":', _u64(_member(tx, "timestamp"), "timestamp"),
    ]
    if tx.get("unlock") is not None:
        parts += [',"unlock":', _u64(tx["unlock"], "unlock")]
    if tx.get("token") is not None:
        parts += [',"token":', _esc(tx["token"], "token")]
    if tx.get("mint") is not None:
        parts += [',"mint":', json.dumps(tx["mint"], ensure_ascii=False, separators=(",", ":"), sort_keys=True)]
    parts.append("}")
    return "".join(parts)


def render(block, signature="", hash_text=""):
    """The block document with these two values; with both empty, the canonical text."""
    txs = _member(block, "transactions")
    if txs is None or txs == {}:
        txs = []
    if not isinstance(txs, list):
        raise BlockError("transactions must be an array")
    return "".join([
        '{"timestamp":', _u64(_member(block, "timestamp"), "timestamp"),
        ',"transactions":[', ",".join(_tx_text(tx) for tx in txs),
        '],"prev_hash":', _esc(_member(block, "prev_hash"), "prev_hash"),
        ',"nonce":', _u64(_member(block, "nonce"), "nonce"),
        ',"signature":', _esc(signature, "signature"),
        ',"proposer":', _esc(_member(block, "proposer"), "proposer"),
        ',"hash":', _esc(hash_text, "hash"),
        ',"diff":', _esc(_member(block, "diff"), "diff"),
        "}",
    ]).encode()


def canonical(block):
    return render(block)


def pow_hash(text: bytes) -> str:
    return hash_secret_raw(text, SALT, time_cost=1, memory_cost=16384, parallelism=2, hash_len=32,
                           type=Type.ID, version=19).hex()


def norm_hex(text: str) -> str:
    if text[:2] in ("0x", "0X"):
        text = text[2:]
    return text.lower().lstrip("0") or "0"


def target_for(expected_hashes: float) -> str:
    """The target at which one hash in expected_hashes meets it, on average."""
    return norm_hex("%x" % int(((1 << 256) - 1) // max(1, int(expected_hashes))))


def reward_split(height: int):
    """(reward, developer fee, miner amount) of the block at this height."""
    ctx = decimal.Context(prec=50)
    e = ctx.exp(decimal.Decimal(-height) / decimal.Decimal(1_000_000))
    reward = int(ctx.add(ctx.multiply(e, decimal.Decimal(10_000_000)), decimal.Decimal("0.5")))
    dev = min((reward * 7 + 50) // 100, reward)
    return reward, dev, reward - dev


def public_key(pub_hex: str):
    return ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256K1(), bytes.fromhex(pub_hex))


def verify_signature(text: bytes, sig_hex: str, pub_hex: str):
    """None when the DER, low-S signature over SHA-256(text) verifies; else why not."""
    try:
        key = public_key(pub_hex)
    except ValueError:
        return "proposer is not a compressed secp256k1 public key"
    try:
        der = bytes.fromhex(sig_hex)
        _, s = utils.decode_dss_signature(der)
    except ValueError:
        return "signature is not DER hex"
    if s > SECP256K1_ORDER // 2:
        return "signature is not low-S"
    try:
        key.verify(der, hashlib.sha256(text).digest(), ec.ECDSA(utils.Prehashed(hashes.SHA256())))
    except InvalidSignature:
        return "signature does not verify against the proposer"
    return None


def sign(text: bytes, priv: int) -> str:
    """DER, low-S ECDSA over SHA-256(text), in hex: what a miner submits."""
    key = ec.derive_private_key(priv, ec.SECP256K1())
    der = key.sign(hashlib.sha256(text).digest(), ec.ECDSA(utils.Prehashed(hashes.SHA256())))
    r, s = utils.decode_dss_signature(der)
    if s > SECP256K1_ORDER // 2:
        s = SECP256K1_ORDER - s
    return utils.encode_dss_signature(r, s).hex()


def public_hex(priv: int) -> str:
    from cryptography.hazmat.primitives import serialization
    key = ec.derive_private_key(priv, ec.SECP256K1()).public_key()
    return key.public_bytes(serialization.Encoding.X962, serialization.PublicFormat.CompressedPoint).hex()
