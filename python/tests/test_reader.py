"""zel.open for reading: the known answers, random reads against whole decodes from
paths and from file objects, readinto without copies, threads on one reader, tar and
zip members, fsspec, check_key and the errors."""
import io
import os
import random
import shutil
import tarfile
import threading
import tracemalloc
import zipfile

import pytest

import zel
from conftest import KEY_HEX, file_cases


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    """A plain file of a little more than 1 MiB, not a whole number of blocks, and its
    encoding on disk."""
    key = zel.Key(KEY_HEX)
    plain = os.urandom((1 << 20) + 5)
    path = tmp_path_factory.mktemp("reader") / "sample.zel"
    path.write_bytes(zel.encode(plain, key))
    return plain, path, key


def _openers(path, key):
    yield "path", lambda: zel.open(path, "rb", key)
    yield "file", lambda: zel.open(open(path, "rb"), "rb", key)
    lead = b"x" * 13  # an encoding inside another file, after other bytes
    data = lead + path.read_bytes()

    def embedded():
        f = io.BytesIO(data)
        f.seek(len(lead))
        return zel.open(f, "rb", key)

    yield "embedded", embedded


@pytest.mark.parametrize("case", file_cases(), ids=range(len(file_cases())))
def test_known_answers(tmp_path, case):
    key_hex, plain, coded = case
    path = tmp_path / "f.zel"
    path.write_bytes(coded)
    for _, opener in _openers(path, zel.Key(key_hex)):
        with opener() as f:
            assert f.size == len(plain) and f.read() == plain and f.read() == b""
            f.seek(len(plain) // 2)
            assert f.read(3) == plain[len(plain) // 2:len(plain) // 2 + 3]


def _zero_key_encoding(size):
    """The encoding of `size` zero bytes under the zero key, at any size, from the known
    answers: that key's register never moves, so each block of zeros encodes to the
    same block, and the known cases fix the header and the count of blocks."""
    cases = [(p, c) for k, p, c in file_cases() if k == "0" * 16 and not any(p)]
    block = cases[0][1][4:12]
    for plain, coded in cases:
        assert coded == len(plain).to_bytes(4, "little") + block * (len(plain) // 8 + 1)
    return size.to_bytes(4, "little") + block * (size // 8 + 1)


def test_whole_reads_of_many_pieces_against_the_known_answers(tmp_path):
    # Long enough for the results placed in large pages and for many of the library's
    # chunks, and no whole number of blocks.
    key = zel.Key("0" * 16)
    size = (5 << 20) + 3
    coded = _zero_key_encoding(size)
    (tmp_path / "plain").write_bytes(bytes(size))
    path = tmp_path / "f.zel"
    path.write_bytes(coded)
    assert zel.encode(bytes(size), key) == coded
    view = zel._zel.Reader(tmp_path / "plain", key, encoding_view=True)
    assert view.readall() == coded and view.pread(len(coded), 1) == coded[1:]
    view.close()
    assert zel.decode(coded, key) == bytes(size)
    for name, opener in _openers(path, key):
        with opener() as f:
            assert f.read() == bytes(size), name
            f.seek(13)
            assert f.read() == bytes(size - 13), name


def test_random_reads_against_the_whole_decode(sample):
    plain, path, key = sample
    rng = random.Random(7)
    n = len(plain)
    for name, opener in _openers(path, key):
        with opener() as f:
            for _ in range(300):
                offset = rng.choice([0, 1, 7, 8, 9, n - 9, n - 1, n, n + 100, rng.randrange(n)])
                length = rng.choice([0, 1, 7, 8, 9, 4096, 8191, 100000, rng.randrange(20000)])
                how = rng.randrange(4)
                if how == 0:
                    f.seek(offset)
                    got = f.read(length)
                elif how == 1:
                    f.seek(offset - f.tell(), io.SEEK_CUR)
                    buf = bytearray(length + 3)
                    k = f.readinto(memoryview(buf)[:length])
                    got = bytes(buf[:k])
                    assert buf[length:] == b"\0\0\0"
                elif how == 2:
                    f.seek(offset - n, io.SEEK_END)
                    got = f.read(length)
                else:
                    got = f.pread(length, offset)
                    assert got == plain[offset:offset + length], name
                    continue
                assert got == plain[offset:offset + length], (name, how, offset, length)
                assert f.tell() == max(offset, 0) + len(got)


def test_lines_iteration_and_peek(tmp_path, key):
    text = b"".join(b"line %d %s\n" % (i, b"x" * (i % 50)) for i in range(3000)) + b"no newline at the end"
    path = tmp_path / "t.zel"
    path.write_bytes(zel.encode(text, key))
    with zel.open(path, "rb", key) as f:
        assert list(f) == text.splitlines(keepends=True)
        f.seek(0)
        assert f.peek(4)[:4] == b"line" and f.tell() == 0
        assert f.readline() == b"line 0 \n"
        f.seek(-21, io.SEEK_END)
        assert f.readline() == b"no newline at the end"
    with zel.open(path, "rt", key, encoding="ascii") as t:
        assert t.read() == text.decode("ascii")
        t.seek(0)
        assert t.readline() == "line 0 \n"


def test_readinto_fills_the_callers_buffer_without_a_copy(sample):
    plain, path, key = sample
    with zel.open(path, "rb", key) as f:
        target = bytearray(len(plain))
        tracemalloc.start()
        try:
            got = f.readinto(target)
            _, peak = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
        assert got == len(plain) and target == plain
        assert peak < 64 << 10  # no buffer of the read's size was made on the way


def test_threads_share_one_reader(sample):
    plain, path, key = sample
    errors = []
    with zel.open(path, "rb", key) as f:
        def work(seed):
            rng = random.Random(seed)
            try:
                for _ in range(300):
                    offset, length = rng.randrange(len(plain)), rng.randrange(1, 30000)
                    assert f.pread(length, offset) == plain[offset:offset + length]
            except BaseException as error:
                errors.append(error)

        threads = [threading.Thread(target=work, args=(s,)) for s in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert not errors


def test_a_tar_and_a_zip_inside_encoded_files(tmp_path, key):
    members = {f"m{i:03d}.bin": os.urandom(1000 * i + 17) for i in range(60)}
    tar_bytes = io.BytesIO()
    with tarfile.open(fileobj=tar_bytes, mode="w") as tar:
        for name, data in members.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    (tmp_path / "a.tar.zel").write_bytes(zel.encode(tar_bytes.getvalue(), key))
    with tarfile.open(fileobj=zel.open(tmp_path / "a.tar.zel", "rb", key)) as tar:
        assert tar.getnames() == list(members)
        assert tar.extractfile("m042.bin").read() == members["m042.bin"]
        inner = tar.extractfile("m031.bin")
        inner.seek(20000)
        assert inner.read(4096) == members["m031.bin"][20000:24096]
        tar.extract("m007.bin", tmp_path / "out")
    assert (tmp_path / "out" / "m007.bin").read_bytes() == members["m007.bin"]
    zip_bytes = io.BytesIO()
    with zipfile.ZipFile(zip_bytes, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in list(members.items())[:20]:
            z.writestr(name, data)
    (tmp_path / "a.zip.zel").write_bytes(zel.encode(zip_bytes.getvalue(), key))
    with zipfile.ZipFile(zel.open(tmp_path / "a.zip.zel", "rb", key)) as z:
        assert z.read("m013.bin") == members["m013.bin"] and z.testzip() is None
    out = io.BytesIO()
    with zel.open(tmp_path / "a.tar.zel", "rb", key) as f:
        shutil.copyfileobj(f, out)
    assert out.getvalue() == tar_bytes.getvalue()


def test_fsspec(tmp_path, clean_env):
    fsspec = pytest.importorskip("fsspec")
    text = "id,name\n" + "".join(f"{i},name {i}\n" for i in range(2000))
    path = tmp_path / "x.csv.zel"
    key = zel.Key(KEY_HEX)
    path.write_bytes(zel.encode(text.encode(), key))
    clean_env.setenv("ZEL_KEY", KEY_HEX)
    with fsspec.open(str(path), "rt", compression="zel") as f:
        assert f.read() == text
    with fsspec.open(str(path), "rb", compression="infer") as f:
        f.seek(8)
        assert f.read(6) == text.encode()[8:14]
    with fsspec.open(str(tmp_path / "y.csv.zel"), "wt", compression="zel") as f:
        f.write(text)
    assert zel.decode((tmp_path / "y.csv.zel").read_bytes(), key) == text.encode()


def test_check_key(tmp_path, key):
    wrong = zel.Key("0011223344556678")
    for n, expect in [(0, "fits"), (5, "fits"), (6, "fits"), (7, "probable"), (15, "probable"), (16, "fits")]:
        path = tmp_path / f"c{n}"
        path.write_bytes(zel.encode(os.urandom(n), key))
        assert zel.check_key(path, key) == expect
        if expect == "fits":
            assert zel.check_key(path, wrong) == "wrong"
    with pytest.raises(zel.RefusedError):
        zel.check_key(io.BytesIO(b"short"), key)
    with pytest.raises(zel.CannotOpenError):
        zel.check_key(tmp_path / "missing", key)


def test_reader_errors(tmp_path, key):
    with pytest.raises(zel.CannotOpenError) as caught:
        zel.open(tmp_path / "missing.zel", "rb", key)
    assert isinstance(caught.value, OSError) and caught.value.status == 1
    (tmp_path / "bad.zel").write_bytes(b"\x05\x00\x00\x00" + bytes(16))
    with pytest.raises(zel.RefusedError):
        zel.open(tmp_path / "bad.zel", "rb", key)
    with pytest.raises(zel.RefusedError):
        zel.open(io.BytesIO(b"\x05\x00\x00\x00" + bytes(16)), "rb", key)
    (tmp_path / "ok.zel").write_bytes(zel.encode(b"abc", key))
    f = zel.open(tmp_path / "ok.zel", "rb", key)
    f.close()
    with pytest.raises(ValueError):
        f.read()
    with pytest.raises(ValueError):
        f.pread(1, 0)
    with pytest.raises(ValueError):
        zel.open(tmp_path / "ok.zel", "rb", key, size=3)


def test_long_reads(tmp_path, key):
    # Long reads, which the library spreads over its threads, at odd places and past the end.
    plain = os.urandom((21 << 20) + 3)
    path = tmp_path / "big.zel"
    path.write_bytes(zel.encode(plain, key))
    with zel.open(path, "rb", key) as f:
        assert f.read() == plain
        for offset, length in [(5, (12 << 20) + 1), ((9 << 20) + 3, 13 << 20), (len(plain) - (9 << 20), 10 << 20)]:
            f.seek(offset)
            target = bytearray(length)
            got = f.readinto(target)
            assert got == min(length, len(plain) - offset)
            assert target[:got] == plain[offset:offset + got] and not any(target[got:])
            assert f.pread(length, offset) == plain[offset:offset + length]


def test_the_encoded_view_of_a_plain_file(tmp_path, key):
    plain = os.urandom(100003)
    (tmp_path / "plain").write_bytes(plain)
    coded = zel.encode(plain, key)
    view = zel._zel.Reader(tmp_path / "plain", key, encoding_view=True)
    assert view.size == len(coded) and view.readall() == coded
    rng = random.Random(3)
    for _ in range(300):
        offset, length = rng.randrange(len(coded) + 10), rng.choice([1, 3, 4, 5, 8, 4096, rng.randrange(70000)])
        assert view.pread(length, offset) == coded[offset:offset + length]
    view.close()


def test_a_pipe_is_read_in_order(tmp_path, key):
    plain = os.urandom((3 << 20) + 11)
    read_end, write_end = os.pipe()
    coded = zel.encode(plain, key)

    def feed():
        with open(write_end, "wb") as w:
            w.write(coded)

    feeder = threading.Thread(target=feed)
    feeder.start()
    with open(read_end, "rb") as r, zel.open(r, "rb", key) as f:
        assert f.read(5) == plain[:5]
        assert f.readline() + f.read() == plain[5:]
        with pytest.raises(OSError):
            f.seek(0)
    feeder.join()
    cut = io.BufferedReader(Unseekable(coded[:-3]))
    with pytest.raises(zel.RefusedError):
        zel.open(cut, "rb", key).read()


class Unseekable(io.RawIOBase):
    def __init__(self, data):
        self._data = io.BytesIO(data)

    def readable(self):
        return True

    def readinto(self, b):
        return self._data.readinto(b)
