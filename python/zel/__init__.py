"""zel: read and write the zel encoded format, in memory, in files and as file objects.

    import zel
    key = zel.Key("0011223344556677")          # or zel.Key.from_environment()
    coded = zel.encode(b"plain bytes", key)
    assert zel.decode(coded, key) == b"plain bytes"
    zel.encode_file("report.csv", "report.csv.zel", key, progress=print)
    with zel.open("report.csv.zel", "rt", key) as f:   # seek both ways in constant time
        header = f.readline()

The format is a fixed legacy one with a weak cipher and no integrity check: a wrong key
decodes to wrong bytes without complaint (zel.check_key tells from the padding). It is
for exchanging files with systems that use it, never for protecting anything.

Every call takes its buffers without copying them (any object with the buffer
protocol) and, from 4 KiB up, does its work with the interpreter lock released, so
threads run at once.
Failures raise ZelError subclasses that are also the built-in errors: RefusedError and
KeySettingError are ValueErrors, CannotOpenError and PassFailedError OSErrors.
"""
from . import _zel
from ._errors import (BufferTooSmallError, CannotOpenError, KeySettingError, PassFailedError, RefusedError,
                      ZelError)
from ._errors import make_error as _make_error
from ._key import Key, as_key as _as_key

_zel._bind(_make_error, _as_key)

from ._open import open, ZelReader, ZelWriter  # noqa: E402
from ._check import check_key  # noqa: E402
from ._run import Summary, batch  # noqa: E402

__version__ = _zel.library_version
MAX_PLAIN_SIZE: int = _zel.MAX_PLAIN_SIZE

encode = _zel.encode
decode = _zel.decode
encode_file = _zel.encode_file
decode_file = _zel.decode_file
encoded_size = _zel.encoded_size
decoded_size = _zel.decoded_size

__all__ = [
    "Key", "encode", "decode", "encode_file", "decode_file", "encoded_size", "decoded_size", "open", "ZelReader",
    "ZelWriter", "check_key", "batch", "Summary", "ZelError", "CannotOpenError", "RefusedError", "PassFailedError", "KeySettingError",
    "BufferTooSmallError", "MAX_PLAIN_SIZE",
]

try:
    from . import _fsspec  # noqa: E402,F401  (registers compression="zel" when fsspec is there)
except ImportError:
    pass
