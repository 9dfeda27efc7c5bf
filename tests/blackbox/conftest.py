"""Shared helpers for tests that run the real binaries and read what they print."""
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("ZEMBREL_BUILD_DIR", ROOT / "build"))
MINER = BUILD / "zembrel-gpu-miner"

# Private key 1: its public key is the curve's generator point.
KEY_ONE = "0" * 63 + "1"
PUB_ONE = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"

TUNING_ENV = ("BY_SEGMENT", "PRECOMPUTE", "GPU_BATCH", "DIFF_OVERRIDE", "GPU_BACKEND", "CPU_THREADS")


@pytest.fixture
def run_miner(tmp_path):
    """Runs the miner in a temporary directory with a clean tuning environment."""

    def run(*args, env=None, timeout=60):
        full_env = {k: v for k, v in os.environ.items() if k not in TUNING_ENV}
        full_env.update(env or {})
        return subprocess.run([str(MINER), *args], cwd=tmp_path, env=full_env,
                              capture_output=True, text=True, timeout=timeout)

    return run
