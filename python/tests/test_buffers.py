"""Keys, the buffer calls and the errors, against the known answers."""
import array
import os
import pickle
import threading

import pytest

import zel
from conftest import KEY_HEX, file_cases

CASES = file_cases()


@pytest.mark.parametrize("key_hex,plain,coded", CASES, ids=range(len(CASES)))
def test_known_answers_both_ways(key_hex, plain, coded):
    key = zel.Key(key_hex)
    assert zel.encode(plain, key) == coded
    assert zel.decode(coded, key) == plain
    # The key given in its other forms reaches the same bytes.
    assert zel.encode(plain, key_hex.upper()) == coded
    assert zel.decode(coded, bytes.fromhex(key_hex)) == plain


@pytest.mark.parametrize("key_hex,plain,coded", CASES[::3], ids=range(len(CASES[::3])))
def test_out_buffers(key_hex, plain, coded):
    key = zel.Key(key_hex)
    room = bytearray(len(coded) + 5)
    assert zel.encode(plain, key, out=room) == len(coded)
    assert bytes(room[:len(coded)]) == coded and room[len(coded):] == bytes(5)
    back = memoryview(bytearray(len(plain) + 3))
    assert zel.decode(coded, key, out=back) == len(plain)
    assert back[:len(plain)].tobytes() == plain
    with pytest.raises(zel.BufferTooSmallError) as caught:
        zel.encode(plain, key, out=bytearray(len(coded) - 1))
    assert caught.value.status == 5 and isinstance(caught.value, ValueError)
    assert f"{len(coded)} bytes needed" in str(caught.value)
    with pytest.raises(BufferError):
        zel.decode(coded, key, out=b"read-only bytes are no target" * 4)


def test_buffers_of_any_kind(key):
    plain = os.urandom(1000)
    coded = zel.encode(plain, key)
    assert zel.encode(bytearray(plain), key) == coded
    assert zel.encode(memoryview(plain)[::1], key) == coded
    assert zel.encode(array.array("B", plain), key) == coded
    assert zel.decode(memoryview(coded), key) == plain
    with pytest.raises(BufferError):
        zel.encode(memoryview(plain)[::2], key)  # not contiguous: cannot be taken without a copy


@pytest.mark.parametrize("coded", [
    b"", b"\x00\x00\x00", bytes(11),                  # shorter than header and one block
    bytes.fromhex("08000000") + bytes(8),             # 8 plain bytes need two blocks
    bytes.fromhex("00000000") + bytes(9),             # not whole blocks
    bytes.fromhex("01000000") + bytes(16),            # 15 bytes of padding
])
def test_malformed_encodings_are_refused(key, coded):
    with pytest.raises(zel.RefusedError) as caught:
        zel.decode(coded, key)
    error = caught.value
    assert error.status == 2 and isinstance(error, ValueError) and isinstance(error, zel.ZelError)


def test_sizes():
    assert zel.encoded_size(0) == 12 and zel.encoded_size(8) == 20 and zel.encoded_size(9) == 20
    assert zel.encoded_size(zel.MAX_PLAIN_SIZE) == zel.MAX_PLAIN_SIZE + 1 + 4
    assert zel.encoded_size(zel.MAX_PLAIN_SIZE + 1) == 0
    assert zel.decoded_size(bytes.fromhex("09000000"), 20) == 9
    with pytest.raises(zel.RefusedError):
        zel.decoded_size(bytes.fromhex("08000000"), 12)


@pytest.mark.parametrize("bad", ["001122334455667", "00112233445566778", "00112233445566zz", b"1234567", 12345678])
def test_bad_keys(bad):
    with pytest.raises((ValueError, TypeError)):
        zel.Key(bad)


def test_key_is_never_shown_and_travels():
    key = zel.Key(KEY_HEX)
    for text in (repr(key), str(key), f"{key}", repr([key])):
        assert KEY_HEX not in text.lower() and "\\x00\\x11" not in text
    assert key == zel.Key(bytes.fromhex(KEY_HEX)) and key != zel.Key("0011223344556678")
    assert pickle.loads(pickle.dumps(key)) == key
    assert key.reveal() == bytes.fromhex(KEY_HEX)
    with pytest.raises(TypeError):
        hash(key)


def test_key_from_the_environment_and_files(clean_env, tmp_path):
    plain, coded = CASES[3][1], CASES[3][2]
    with pytest.raises(zel.KeySettingError) as caught:
        zel.encode(plain)
    assert caught.value.status == 4 and isinstance(caught.value, ValueError)
    clean_env.setenv("ZEL_KEY", KEY_HEX)
    assert zel.encode(plain) == coded and zel.Key.from_environment() == zel.Key(KEY_HEX)
    key_file = tmp_path / "key"
    key_file.write_text(KEY_HEX + " \n\t\n")
    clean_env.setenv("ZEL_KEY_FILE", str(key_file))
    with pytest.raises(zel.KeySettingError, match="both"):
        zel.Key.from_environment()
    clean_env.delenv("ZEL_KEY")
    assert zel.encode(plain, None) == coded
    assert zel.encode(plain, key_file) == coded  # a path object names a key file
    for text in ("0011223344556677x", "001122334455667", "", "0011223344556677" + " " * 4096):
        key_file.write_text(text)
        with pytest.raises(zel.KeySettingError):
            zel.Key.from_environment()
    clean_env.setenv("ZEL_KEY_FILE", str(tmp_path / "missing"))
    with pytest.raises(zel.KeySettingError):
        zel.Key.from_environment()
    assert zel.Key.from_environment({"ZEL_KEY": KEY_HEX.upper(), "ZEL_KEY_FILE": ""}) == zel.Key(KEY_HEX)


def test_work_runs_with_the_lock_released(key):
    # A second thread counts while the call runs: it can only when the call has let
    # the interpreter lock go.
    coded = zel.encode(os.urandom(64 << 20), key)
    counted = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            counted[0] += 1

    counter = threading.Thread(target=count)
    counter.start()
    try:
        before = counted[0]
        zel.decode(coded, key)
        during = counted[0] - before
    finally:
        stop.set()
        counter.join()
    assert during > 1000


def test_threads_at_once_give_the_bytes_of_one(key):
    inputs = [os.urandom(n) for n in (0, 1, 4095, 65536 + 3, 1 << 20, 3 << 20, 17, 100000)]
    expected = [zel.encode(p, key) for p in inputs]
    results = [None] * len(inputs)
    errors = []

    def work(i):
        try:
            for _ in range(5):
                coded = zel.encode(inputs[i], key)
                assert coded == expected[i] and zel.decode(coded, key) == inputs[i]
            results[i] = True
        except BaseException as error:  # reported by the main thread
            errors.append(error)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(inputs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and all(results)
