"""zel.open for writing: the bytes of zel.encode whatever the pieces, the header at its
place or declared up front, and whole outputs only."""
import io
import os
import tarfile

import pytest

import zel
from conftest import file_cases


class Stream(io.RawIOBase):
    """A write-only stream that cannot seek, like a pipe."""

    def __init__(self):
        self.data = bytearray()

    def writable(self):
        return True

    def write(self, b):
        self.data += b
        return len(b)


def _pieces(plain, sizes):
    at = 0
    for i in range(10**6):
        if at >= len(plain):
            return
        n = sizes[i % len(sizes)]
        yield plain[at:at + n]
        at += n


@pytest.mark.parametrize("case", file_cases(), ids=range(len(file_cases())))
def test_known_answers_to_every_target(tmp_path, case):
    key_hex, plain, coded = case
    with zel.open(tmp_path / "f", "wb", key_hex) as f:
        assert f.write(plain) == len(plain)
    assert (tmp_path / "f").read_bytes() == coded
    buffer = io.BytesIO(b"lead")
    buffer.seek(4)
    with zel.open(buffer, "wb", key_hex) as f:
        for piece in _pieces(plain, [1, 3]):
            f.write(piece)
    assert buffer.getvalue() == b"lead" + coded  # the header at its place, after what was there
    pipe = Stream()
    with zel.open(pipe, "wb", key_hex, size=len(plain)) as f:
        for piece in _pieces(plain, [5, 2]):
            f.write(memoryview(piece))
    assert bytes(pipe.data) == coded


@pytest.mark.parametrize("sizes", [[1], [7, 9], [65536], [100000, 1, 8], [3 << 20]])
def test_large_writes_in_pieces(tmp_path, key, sizes):
    plain = os.urandom((5 << 20) + 13)
    with zel.open(tmp_path / "f", "wb", key) as f:
        for piece in _pieces(plain, sizes if sizes != [1] else [1] * 7 + [200000]):
            f.write(piece)
        assert f.tell() <= len(plain)
    assert (tmp_path / "f").read_bytes() == zel.encode(plain, key)


def test_text_mode(tmp_path, key):
    text = "zeile 1: grüße\nline 2\r\n" * 1000
    with zel.open(tmp_path / "t", "wt", key, encoding="utf-8", newline="") as f:
        f.write(text)
    assert zel.decode((tmp_path / "t").read_bytes(), key) == text.encode("utf-8")


def test_a_tar_written_into_an_encoding(tmp_path, key):
    members = {f"dir/m{i}.bin": os.urandom(i * 1000 + 1) for i in range(20)}
    with zel.open(tmp_path / "a.tar.zel", "wb", key) as f:
        with tarfile.open(fileobj=f, mode="w|") as tar:
            for name, data in members.items():
                info = tarfile.TarInfo(name)
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
    plain = zel.decode((tmp_path / "a.tar.zel").read_bytes(), key)
    with tarfile.open(fileobj=io.BytesIO(plain)) as tar:
        assert {m.name: tar.extractfile(m).read() for m in tar.getmembers()} == members


def _names(folder):
    return sorted(os.listdir(folder))


def test_whole_outputs_only(tmp_path, key):
    target = tmp_path / "out.zel"
    target.write_bytes(b"old")
    with pytest.raises(RuntimeError):
        with zel.open(target, "wb", key) as f:
            f.write(b"x" * 100000)
            raise RuntimeError("the writer fails midway")
    assert target.read_bytes() == b"old" and _names(tmp_path) == ["out.zel"]
    f = zel.open(tmp_path / "abandoned", "wb", key)
    f.write(b"y" * 1000)
    del f
    assert _names(tmp_path) == ["out.zel"]
    f = zel.open(target, "wb", key, size=10)
    f.write(b"12345")
    with pytest.raises(zel.RefusedError):
        f.close()
    assert target.read_bytes() == b"old" and _names(tmp_path) == ["out.zel"]
    f = zel.open(target, "wb", key, size=3)
    with pytest.raises(zel.RefusedError):
        f.write(b"1234")
    f.write(b"123")
    f.close()
    assert target.read_bytes() == zel.encode(b"123", key)
    assert _names(tmp_path) == ["out.zel"]
    assert (target.stat().st_mode & 0o777) == 0o666 & ~_umask()


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_open_arguments(tmp_path, key):
    with pytest.raises(ValueError):
        zel.open(tmp_path / "f", "ab", key)
    with pytest.raises(ValueError):
        zel.open(tmp_path / "f", "wb", key, encoding="utf-8")
    with pytest.raises(ValueError):
        zel.open(Stream(), "wb", key)  # cannot seek back to the header: size= needed
    with pytest.raises(ValueError):
        zel.open(tmp_path / "f", "wb", "")
    with pytest.raises(FileNotFoundError):
        zel.open(tmp_path / "no" / "f", "wb", key)
    assert _names(tmp_path) == []
