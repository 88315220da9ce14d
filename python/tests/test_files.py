"""encode_file and decode_file: the known answers, progress, and the errors."""
import os

import pytest

import zel
from conftest import file_cases, progress_cases


def test_known_answers_through_files(tmp_path):
    for i, (key_hex, plain, coded) in enumerate(file_cases()):
        src, enc, back = tmp_path / f"p{i}", tmp_path / f"e{i}", tmp_path / f"b{i}"
        src.write_bytes(plain)
        zel.encode_file(src, enc, key_hex)
        assert enc.read_bytes() == coded
        zel.decode_file(str(enc), os.fsencode(back), zel.Key(key_hex))
        assert back.read_bytes() == plain


def _dedup(figures):
    return [f for i, f in enumerate(figures) if i == 0 or figures[i - 1] != f]


@pytest.mark.parametrize("mode,size,shown", progress_cases())
def test_progress_follows_the_program(tmp_path, key, mode, size, shown):
    plain = os.urandom(size)
    src, dst = tmp_path / "in", tmp_path / "out"
    if mode == "e":
        src.write_bytes(plain)
        call = zel.encode_file
    else:
        src.write_bytes(zel.encode(plain, key))
        call = zel.decode_file
    seen = []
    call(src, dst, key, progress=seen.append)
    # The program redraws a figure now and then; the figures and their order agree.
    assert _dedup(seen) == _dedup(shown)
    assert seen[0] == 0 and seen[-1] == 100


def test_a_raising_progress_comes_out_after_the_pass(tmp_path, key):
    src, dst = tmp_path / "in", tmp_path / "out"
    src.write_bytes(os.urandom(100000))
    calls = []

    def progress(percent):
        calls.append(percent)
        raise KeyError("stop")

    with pytest.raises(KeyError):
        zel.encode_file(src, dst, key, progress)
    assert calls == [0]  # not called again once it raised
    with pytest.raises(TypeError):
        zel.encode_file(src, dst, key, progress=42)


def test_file_errors(tmp_path, key):
    src, dst = tmp_path / "in", tmp_path / "out"
    with pytest.raises(zel.CannotOpenError) as caught:
        zel.encode_file(src, dst, key)
    assert caught.value.status == 1 and isinstance(caught.value, OSError)
    src.write_bytes(b"not an encoding")
    with pytest.raises(zel.RefusedError) as caught:
        zel.decode_file(src, dst, key)
    assert caught.value.status == 2 and isinstance(caught.value, ValueError)
    assert not dst.exists()
    with pytest.raises(zel.CannotOpenError):
        zel.encode_file(src, src, key)  # the input named as the output
    assert src.read_bytes() == b"not an encoding"
    with pytest.raises(zel.CannotOpenError):
        zel.encode_file(src, tmp_path / "no" / "such" / "folder", key)
    try:
        zel.decode_file(src, dst, key)
    except ValueError:  # an ordinary except clause catches it
        pass
