"""Errors by their cause, as open() and os give them: FileNotFoundError and its kin
with errno and filename, and each refusal its own cause and text."""
import errno
import json
import mmap
import os
import subprocess
import sys

import pytest

import zel
from conftest import KEY_HEX


@pytest.fixture
def files(tmp_path):
    (tmp_path / "plain").write_bytes(b"plain bytes")
    (tmp_path / "folder").mkdir()
    os.mkfifo(tmp_path / "fifo")
    zel.encode_file(tmp_path / "plain", tmp_path / "coded", KEY_HEX)
    return tmp_path


# (what is done, the built-in class, errno, the file the error names, the cause)
SYSTEM_CASES = [
    ("open a missing file", lambda d: zel.open(d / "missing", "rb", KEY_HEX), FileNotFoundError, errno.ENOENT, "missing"),
    ("open a folder", lambda d: zel.open(d / "folder", "rb", KEY_HEX), IsADirectoryError, errno.EISDIR, "folder"),
    ("write into a missing folder", lambda d: zel.open(d / "no" / "x", "wb", KEY_HEX), FileNotFoundError,
     errno.ENOENT, os.path.join("no", "x")),
    ("encode a missing file", lambda d: zel.encode_file(d / "missing", d / "out", KEY_HEX), FileNotFoundError,
     errno.ENOENT, "missing"),
    ("encode into a missing folder", lambda d: zel.encode_file(d / "plain", d / "no" / "out", KEY_HEX),
     FileNotFoundError, errno.ENOENT, os.path.join("no", "out")),
    ("decode a folder", lambda d: zel.decode_file(d / "folder", d / "out", KEY_HEX), IsADirectoryError,
     errno.EISDIR, "folder"),
    ("check a missing file", lambda d: zel.check_key(d / "missing", KEY_HEX), FileNotFoundError, errno.ENOENT,
     "missing"),
]


@pytest.mark.parametrize("what, call, kind, number, name", SYSTEM_CASES, ids=[c[0] for c in SYSTEM_CASES])
def test_system_failures_are_the_builtin_errors(files, what, call, kind, number, name):
    with pytest.raises(kind) as caught:
        call(files)
    error = caught.value
    assert isinstance(error, zel.CannotOpenError) and error.status == 1 and error.cause == "system"
    assert error.errno == number and os.fspath(error.filename) == os.fspath(files / name)
    assert os.strerror(number) in str(error)


# In a child whose files may not grow past 4 MiB (RLIMIT_FSIZE, its signal ignored):
# a pass over a file large enough to be shared among threads fails on a write, on
# whichever thread made it.
_GROWTH_LIMITED = """
import json, resource, signal, sys, zel
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (4 << 20, 4 << 20))
mode, source, output, key = sys.argv[1:]
try:
    (zel.encode_file if mode == "encode" else zel.decode_file)(source, output, key)
except zel.PassFailedError as error:
    print(json.dumps([type(error).__name__, error.cause, error.errno, str(error.filename)]))
"""


def _big(folder):
    """A file large enough that a pass over it is shared among threads."""
    (folder / "big").write_bytes(os.urandom(24 << 20))
    return folder / "big"


@pytest.mark.parametrize("mode, source", [("encode", "big"), ("decode", "big.zel")])
def test_a_failed_write_mid_pass_has_errno_and_filename(tmp_path, mode, source):
    pytest.importorskip("resource", reason="no RLIMIT_FSIZE on this system")
    zel.encode_file(_big(tmp_path), tmp_path / "big.zel", KEY_HEX)
    output = tmp_path / "out"
    # The package this suite imported, wherever the folder the child starts in.
    package = os.path.dirname(os.path.dirname(os.path.abspath(zel.__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([package, os.environ.get("PYTHONPATH", "")]))
    child = subprocess.run([sys.executable, "-c", _GROWTH_LIMITED, mode, str(tmp_path / source), str(output), KEY_HEX],
                           capture_output=True, text=True, env=env)
    assert child.returncode == 0, child.stderr
    assert json.loads(child.stdout) == ["PassFailedError", "system", errno.EFBIG, str(output)]
    assert not output.exists()


def test_a_file_cut_short_under_a_reader_changed(tmp_path):
    zel.encode_file(_big(tmp_path), tmp_path / "big.zel", KEY_HEX)
    with zel.open(tmp_path / "big.zel", "rb", KEY_HEX) as f:
        os.truncate(tmp_path / "big.zel", 1 << 20)
        with pytest.raises(zel.PassFailedError) as caught:
            f.pread(4 << 20, 8 << 20)
    assert caught.value.cause == "changed" and caught.value.errno is None
    assert "changed while it was read" in str(caught.value)


def _four_gib():
    try:
        return mmap.mmap(-1, (4 << 30) + 8, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | getattr(mmap, "MAP_NORESERVE", 0))
    except (OSError, OverflowError, ValueError) as error:
        pytest.skip(f"no 4 GiB mapping here: {error}")


def _in_place(buffer_of):
    coded = bytearray(zel.encode(b"x" * 100, KEY_HEX))
    return zel.decode(coded, KEY_HEX, out=buffer_of(coded))


# (what is done, the zel class, the built-in class, the cause, a word of its text)
REFUSALS = [
    ("decode over itself", lambda d: _in_place(lambda c: c), zel.RefusedError, ValueError, "overlap", "overlaps"),
    ("decode into a part of itself", lambda d: _in_place(lambda c: memoryview(c)[8:]), zel.RefusedError, ValueError,
     "overlap", "overlaps"),
    ("decode a short buffer", lambda d: zel.decode(b"\x01\x00", KEY_HEX), zel.RefusedError, ValueError, "malformed",
     "well-formed"),
    ("decode a bad header", lambda d: zel.decode(b"\x09\x00\x00\x00" + bytes(8), KEY_HEX), zel.RefusedError,
     ValueError, "malformed", "well-formed"),
    ("encode 4 GiB", lambda d: zel.encode(_four_gib(), KEY_HEX), zel.RefusedError, ValueError, "too_large",
     "too large"),
    ("open a plain file", lambda d: zel.open(d / "plain", "rb", KEY_HEX), zel.RefusedError, ValueError, "malformed",
     "well-formed"),
    ("open a fifo", lambda d: zel.open(d / "fifo", "rb", KEY_HEX), zel.RefusedError, ValueError, "not_regular",
     "regular"),
    ("encode over the input", lambda d: zel.encode_file(d / "plain", d / "plain", KEY_HEX), zel.CannotOpenError,
     OSError, "same_file", "the input"),
    ("too small an out", lambda d: zel.encode(b"abc", KEY_HEX, out=bytearray(4)), zel.BufferTooSmallError,
     ValueError, "small_buffer", "12 bytes"),
    ("a stream given too much", lambda d: zel._zel.Stream(KEY_HEX, 2).update(b"abc"), zel.RefusedError, ValueError,
     "count", "declared"),
]


@pytest.mark.parametrize("what, call, zel_kind, builtin, cause, word", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_each_refusal_says_its_own_cause(files, what, call, zel_kind, builtin, cause, word):
    with pytest.raises(zel_kind) as caught:
        call(files)
    assert isinstance(caught.value, builtin) and caught.value.cause == cause and word in str(caught.value)
    assert "[Errno None]" not in str(caught.value)
    assert sorted(os.listdir(files)) == ["coded", "fifo", "folder", "plain"]
    assert (files / "plain").read_bytes() == b"plain bytes"


@pytest.mark.parametrize("offset, error", [(2**64 + 5, OverflowError), (2**63, OverflowError), (-1, ValueError)])
def test_offsets_out_of_range_are_refused_not_wrapped(files, offset, error):
    with zel.open(files / "coded", "rb", KEY_HEX) as f:
        with pytest.raises(error):
            f.pread(5, offset)
        with pytest.raises(error):
            f.raw.pread_into(bytearray(5), offset)
        assert f.pread(5, 2**63 - 1) == b"" and f.pread(5, 6) == b"bytes"
