"""zel.open: encoded files as file objects, as gzip.open gives compressed ones."""
import io
import os
from typing import Any, BinaryIO, Optional, Union

from ._key import KeyLike, as_key
from ._reader import ZelReader
from ._writer import AbortsUnlessClosed, ZelWriter

FileLike = Union[str, bytes, "os.PathLike[Any]", BinaryIO]


def open(file: FileLike, mode: str = "rb", key: KeyLike = None, *, size: Optional[int] = None,
         encoding: Optional[str] = None, errors: Optional[str] = None,
         newline: Optional[str] = None) -> Any:
    """Opens an encoded file for reading or writing, as gzip.open does a compressed one.

    file is a path or a binary file object; mode "rb" or "r", "wb" or "w", "xb" or "x"
    (binary; x: a path that must not exist, FileExistsError otherwise, also when
    another writer takes the name before the close), or "rt", "wt" or "xt" (text,
    through io.TextIOWrapper with encoding, errors and newline).
    key is a zel.Key, 16 hex digits, 8 bytes or a key file's path object; None takes
    ZEL_KEY or ZEL_KEY_FILE from the environment.

    Reading gives a ZelReader: seek goes anywhere, back or forth, in constant time (only
    the blocks a read touches are decoded); readinto fills the caller's buffer with no
    extra copy; read, readline, iteration and peek as for any buffered file. It serves
    tarfile, zipfile and shutil.copyfileobj. A file object that cannot seek (a pipe)
    is decoded in order as it comes, with no seek.

    Writing gives a ZelWriter: encoded as it goes. The header is written at close, at
    its place, on a seekable target; a stream needs size= (the plain byte count) up
    front. A path is written whole or not at all."""
    if not isinstance(mode, str) or mode not in ("r", "rb", "rt", "w", "wb", "wt", "x", "xb", "xt"):
        raise ValueError(f"invalid mode: {mode!r} (rb, wb, xb, rt, wt or xt)")
    text = "t" in mode
    if not text and (encoding is not None or errors is not None or newline is not None):
        raise ValueError("encoding, errors and newline are for text mode only")
    if mode.startswith("r") and size is not None:
        raise ValueError("size= is for writing only")
    the_key = as_key(key)
    binary: Union[ZelReader, ZelWriter]
    if mode.startswith("r"):
        binary = ZelReader(file, the_key)
    else:
        binary = ZelWriter(file, the_key, size, exclusive=mode.startswith("x"))
    if text and isinstance(binary, ZelWriter):
        return _TextWriter(binary, io.text_encoding(encoding), errors, newline)  # type: ignore[arg-type]
    if text:
        return io.TextIOWrapper(binary, io.text_encoding(encoding), errors, newline)  # type: ignore[arg-type]
    return binary


class _TextWriter(AbortsUnlessClosed, io.TextIOWrapper):
    """The text side of a writer, with the binary writer's rule: leaving a ``with``
    block by an exception, or being collected unclosed, leaves no output (a plain
    TextIOWrapper would close, and so commit, the writer under it)."""

    def abort(self) -> None:
        """Closes the writer without an output."""
        self.buffer.abort()
