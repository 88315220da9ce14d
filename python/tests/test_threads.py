"""Objects shared between threads, as CPython's own compression objects are shared:
one stream fed from several threads, one reader read from several, and keys given as
text read without a call into Python."""
import os
import threading

import zel
from zel import _errors, _key, _zel
from conftest import KEY_HEX

PIECE = 64 << 10  # long enough that a call lets the interpreter lock go


def at_once(count, work):
    """work(i) for i in range(count), each on its own thread, all let go together and
    all joined."""
    start = threading.Barrier(count)

    def run(i):
        start.wait()
        work(i)

    workers = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()


def test_one_stream_from_many_threads_is_served_one_call_at_a_time():
    threads, pieces = 8, 6
    total = threads * pieces * PIECE
    encoder = _zel.Stream(KEY_HEX, total)
    out = [[] for _ in range(threads)]
    failures = []

    def feed(i):
        try:
            for _ in range(pieces):
                out[i].append(encoder.update(bytes(PIECE)))
        except Exception as error:  # a refusal of the second caller shows here
            failures.append(error)

    at_once(threads, feed)
    assert failures == []
    # Zero bytes in every piece: each call's output is one piece of the whole
    # encoding, whichever thread made it, and together they are all of it.
    whole = zel.encode(bytes(total), KEY_HEX)
    expected = [whole[:4 + PIECE]] + [whole[4 + k * PIECE:4 + (k + 1) * PIECE] for k in range(1, threads * pieces)]
    assert sorted(p for thread in out for p in thread) == sorted(expected)
    assert encoder.finish() == whole[4 + total:]


def test_text_and_byte_keys_are_read_without_calling_into_python():
    calls = []

    def counting(value):
        calls.append(value)
        return _key.as_key(value)

    _zel._bind(_errors.make_error, counting)
    try:
        coded = zel.encode(b"x" * 64, KEY_HEX)
        assert zel.decode(coded, bytes.fromhex(KEY_HEX)) == b"x" * 64
        assert calls == []
        zel.encode(b"x", bytearray.fromhex(KEY_HEX))  # anything else goes through Python
        assert len(calls) == 1
    finally:
        _zel._bind(_errors.make_error, _key.as_key)
    assert coded == zel.encode(b"x" * 64, zel.Key(KEY_HEX))


def test_one_reader_read_from_many_threads_gives_each_byte_once(tmp_path):
    plain = os.urandom(8 << 20)
    path = tmp_path / "x.zel"
    path.write_bytes(zel.encode(plain, KEY_HEX))
    reader = _zel.Reader(path, KEY_HEX)
    pieces = []

    def read_on(_):
        while True:
            piece = reader.read(256 << 10)  # long enough to let the interpreter lock go
            if not piece:
                return
            pieces.append(piece)

    at_once(8, read_on)
    reader.close()
    # Each read took its own stretch: together they are the file, each byte once.
    assert sum(len(p) for p in pieces) == len(plain)
    assert b"".join(sorted(pieces, key=plain.find)) == plain


def test_one_writer_written_from_many_threads_keeps_its_encoding_in_order():
    import io
    import sys

    piece = bytes(1000)  # zero bytes: any order of the writes is the same plain file
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # threads change hands between any two steps
    try:
        for _ in range(5):
            target = io.BytesIO()
            writer = zel.open(target, "wb", KEY_HEX)

            def write_on(_):
                for _ in range(8):
                    writer.write(piece)

            at_once(8, write_on)
            writer.close()
            assert target.getvalue() == zel.encode(bytes(64 * len(piece)), KEY_HEX)
    finally:
        sys.setswitchinterval(interval)
