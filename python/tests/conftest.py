"""Shared fixtures: the known answers of tests/data, keys, scratch folders."""
import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
VECTORS = os.environ.get("ZEL_VECTORS_DIR") or os.path.join(SOURCE, "tests", "data")

import zel  # noqa: E402  (from PYTHONPATH: the build tree's package, or an installed one)

KEY_HEX = "0011223344556677"


def _cases(name):
    with open(os.path.join(VECTORS, name), encoding="ascii") as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                yield line.rstrip("\n").split(" ", 2)


def file_cases():
    """(key hex, plain, encoded) from files.txt."""
    out = []
    for key, plain, coded in _cases("files.txt"):
        out.append((key, b"" if plain == "-" else bytes.fromhex(plain), bytes.fromhex(coded)))
    assert out, "files.txt holds no cases"
    return out


def progress_cases():
    """(mode, plain size, the percentages the program shows, in order) from progress.txt."""
    out = []
    for mode, size, text in _cases("progress.txt"):
        figures = [int(p.strip().rstrip("%")) for p in text.replace("\\n", "").split("\\b") if p.strip()]
        out.append((mode, int(size), figures))
    assert out, "progress.txt holds no cases"
    return out


@pytest.fixture
def key():
    return zel.Key(KEY_HEX)


@pytest.fixture
def clean_env(monkeypatch):
    monkeypatch.delenv("ZEL_KEY", raising=False)
    monkeypatch.delenv("ZEL_KEY_FILE", raising=False)
    return monkeypatch


def pytest_report_header(config):
    return f"zel {zel.__version__} from {os.path.dirname(zel.__file__)}; python {sys.executable}"
