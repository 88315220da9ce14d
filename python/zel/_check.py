"""check_key: whether a key fits an encoded file, from the padding of its last block."""
import io
import os
from typing import Any, BinaryIO, Union

from . import _zel
from ._key import KeyLike, as_key

FITS = "fits"
PROBABLE = "probable"
WRONG = "wrong"


def check_key(file: Union[str, bytes, "os.PathLike[Any]", BinaryIO], key: KeyLike = None) -> str:
    """Whether key fits the encoded file: "fits", "probable" or "wrong".

    One 8-byte read at the end: the padding (1 to 8 zero bytes) must decode to zeros.
    With 2 or more padding bytes a wrong key practically never passes ("fits"); with
    1 it passes about once in 128 tries, since one bit of each block is exchanged and
    not enciphered, so the answer is only "probable". RefusedError when the file is
    not a well-formed encoding; CannotOpenError when it cannot be opened."""
    the_key = as_key(key)
    if isinstance(file, (str, bytes, os.PathLike)):
        return (FITS, PROBABLE, WRONG)[_zel.check_key_file(file, the_key)]
    return _check(file, the_key)


def _check(f: BinaryIO, key: Any) -> str:
    base = f.tell()
    end = f.seek(0, io.SEEK_END)
    f.seek(base)
    header = f.read(4)
    body = end - base - 4
    size = _zel.decoded_size(header, end - base)
    f.seek(end - 8)
    last = bytearray(f.read(8))
    _zel.decode_blocks(key, body // 8 - 1, last, last)
    pad = body - size
    if any(last[8 - pad:]):
        return WRONG
    return PROBABLE if pad == 1 else FITS
