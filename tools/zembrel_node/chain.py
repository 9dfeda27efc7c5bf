"""Zembrel's block rules as the node sees them: canonical text, block document,
reward schedule, proof-of-work hash and signatures."""
import decimal
import hashlib
import json
import math
import struct
from fractions import Fraction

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
        parts += [',"mint":', compact_json(tx["mint"])]
    parts.append("}")
    return "".join(parts)


# ---- The miner's JSON library's compact form (for `mint`) ---------------
# Python's own float text differs from the library's for many doubles
# (2392446604345125.5 against 2.3924466043451255e+15), and integers beyond
# 64 bits are floats there. Blocks of the two would never agree, so the
# library's Grisu2 formatting is reproduced here, step for step.

_U64 = (1 << 64) - 1


def _cached_power(k):
    """10**k as (f, e): f * 2**e with 2**63 <= f < 2**64, rounded to nearest."""
    v = Fraction(10) ** k
    e = v.numerator.bit_length() - v.denominator.bit_length() - 64
    while v / Fraction(2) ** e >= 1 << 64:
        e += 1
    while v / Fraction(2) ** e < 1 << 63:
        e -= 1
    return round(v / Fraction(2) ** e), e


_CACHED_POWERS = [(*_cached_power(k), k) for k in range(-300, 325, 8)]


def _mul(xf, xe, yf, ye):
    """The library's rounded 64x64 product (upper half, ties up)."""
    u_lo, u_hi, v_lo, v_hi = xf & 0xFFFFFFFF, xf >> 32, yf & 0xFFFFFFFF, yf >> 32
    p0, p1, p2, p3 = u_lo * v_lo, u_lo * v_hi, u_hi * v_lo, u_hi * v_hi
    q = (p0 >> 32) + (p1 & 0xFFFFFFFF) + (p2 & 0xFFFFFFFF) + (1 << 31)
    return (p3 + (p2 >> 32) + (p1 >> 32) + (q >> 32)) & _U64, xe + ye + 64


def _normalize(f, e):
    while not f >> 63:
        f, e = f << 1, e - 1
    return f, e


def _grisu2(value):
    """(digits, decimal exponent) with value ~= digits * 10**exponent, for value > 0."""
    bits = struct.unpack("<Q", struct.pack("<d", value))[0]
    big_e, frac = bits >> 52, bits & ((1 << 52) - 1)
    vf, ve = (frac, 1 - 1075) if big_e == 0 else (frac + (1 << 52), big_e - 1075)
    plus_f, plus_e = _normalize(2 * vf + 1, ve - 1)
    if frac == 0 and big_e > 1:
        minus_f, minus_e = 4 * vf - 1, ve - 2
    else:
        minus_f, minus_e = 2 * vf - 1, ve - 1
    minus_f <<= minus_e - plus_e
    wf, we = _normalize(vf, ve)
    f = -60 - plus_e - 1
    k = int(f * 78913 / (1 << 18)) + (f > 0)  # C++ integer division truncates
    cf, ce, ck = _CACHED_POWERS[(300 + k + 7) // 8]
    w = _mul(wf, we, cf, ce)
    w_minus = _mul(minus_f, plus_e, cf, ce)
    w_plus = _mul(plus_f, plus_e, cf, ce)
    m_minus_f, m_plus_f, e = w_minus[0] + 1, w_plus[0] - 1, w_plus[1]
    delta, dist = m_plus_f - m_minus_f, m_plus_f - w[0]
    one = 1 << -e
    p1, p2 = m_plus_f >> -e, m_plus_f & (one - 1)
    digits = []
    exponent = -ck
    n = len(str(p1))
    pow10 = 10 ** (n - 1)

    def round_last(rest, ten_k):
        while rest < dist and delta - rest >= ten_k and (rest + ten_k < dist or dist - rest > rest + ten_k - dist):
            digits[-1] -= 1
            rest += ten_k

    while n > 0:
        d, p1 = divmod(p1, pow10)
        digits.append(d)
        n -= 1
        rest = (p1 << -e) + p2
        if rest <= delta:
            exponent += n
            round_last(rest, pow10 << -e)
            return "".join(map(str, digits)), exponent
        pow10 //= 10
    m = 0
    while True:
        p2 *= 10
        digits.append(p2 >> -e)
        p2 &= one - 1
        m += 1
        delta *= 10
        dist *= 10
        if p2 <= delta:
            break
    exponent -= m
    round_last(p2, one)
    return "".join(map(str, digits)), exponent


def _float_text(value):
    if math.isnan(value) or math.isinf(value):
        return "null"
    sign = "-" if math.copysign(1.0, value) < 0 else ""
    value = abs(value)
    if value == 0:
        return sign + "0.0"
    digits, exponent = _grisu2(value)
    k, n = len(digits), len(digits) + exponent
    if k <= n <= 15:
        text = digits + "0" * (n - k) + ".0"
    elif 0 < n <= 15:
        text = digits[:n] + "." + digits[n:]
    elif -4 < n <= 0:
        text = "0." + "0" * -n + digits
    else:
        mantissa = digits if k == 1 else digits[0] + "." + digits[1:]
        e = n - 1
        text = f"{mantissa}e{'-' if e < 0 else '+'}{abs(e):02d}"
    return sign + text


def compact_json(value):
    """value as the miner's JSON library dumps it: sorted keys, no spaces."""
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, int):
        # Integers the library cannot hold in 64 bits it reads as doubles.
        return str(value) if -(1 << 63) <= value <= _U64 else _float_text(float(value))
    if isinstance(value, float):
        return _float_text(value)
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, list):
        return "[" + ",".join(compact_json(v) for v in value) + "]"
    if isinstance(value, dict):
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + compact_json(v)
                              for k, v in sorted(value.items(), key=lambda kv: kv[0].encode("utf-8"))) + "}"
    raise BlockError(f"cannot render {type(value).__name__} in mint")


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
