"""The reading side of zel.open: the decoded view of an encoded file, read at any
offset. Block i of the body is encoded with the i-th register value, which the library
reaches by a jump, so a read decodes only the blocks it touches."""
import io
import os
import stat
import threading
from typing import Any, BinaryIO, Union

from . import _zel
from ._errors import RefusedError
from ._key import Key

_BLOCK = 8
# The reader's buffer. A read of the buffer's size or more goes straight to the
# library; a shorter one fills the whole buffer first, decoding all of it, so a buffer
# of io.DEFAULT_BUFFER_SIZE (8 KiB) doubled the work of the common random 4 KiB read
# (4.9 us a seek and read against 3.1 us with 4 KiB, on a loaded EPYC).
_BUFFER = 4096


class _FileObjectSource:
    """Positional reads of the decoded view of an encoding inside a binary file object
    (any that can seek: a local file, an fsspec file, BytesIO). The file object is
    shared, so its seek and read go under a lock; the decoding does not."""

    def __init__(self, f: BinaryIO, key: Key) -> None:
        self._f = f
        self._key = key
        self._lock = threading.Lock()
        self._base = f.tell()
        end = f.seek(0, io.SEEK_END)
        f.seek(self._base)
        header = self._read_exact(self._base, 4) if end - self._base >= 4 else b""
        self.size = _zel.decoded_size(header, end - self._base)

    def _read_exact(self, offset: int, n: int) -> bytearray:
        buf = bytearray(n)
        view = memoryview(buf)
        with self._lock:
            self._f.seek(offset)
            got = 0
            readinto = getattr(self._f, "readinto", None)
            while got < n:
                if readinto is not None:
                    k = readinto(view[got:])
                else:
                    piece = self._f.read(n - got)
                    k = len(piece)
                    view[got:got + k] = piece
                if not k:
                    raise RefusedError("the encoded file ended early (truncated while open?)")
                got += k
        return buf

    def _decoded(self, offset: int, n: int) -> "tuple[bytearray, int]":
        """The whole blocks that hold n plain bytes from offset, decoded in place where
        they were read, and where the bytes start in them."""
        first = offset // _BLOCK
        count = (offset + n - 1) // _BLOCK - first + 1
        coded = self._read_exact(self._base + 4 + first * _BLOCK, count * _BLOCK)
        _zel.decode_blocks(self._key, first, coded, coded)
        return coded, offset - first * _BLOCK

    def pread_into(self, out: Any, offset: int) -> int:
        target = memoryview(out).cast("B")
        n = max(0, min(len(target), self.size - offset))
        if n == 0:
            return 0
        coded, skip = self._decoded(offset, n)
        target[:n] = memoryview(coded)[skip:skip + n]
        return n

    def pread(self, n: int, offset: int) -> bytes:
        # One copy, from the decoded blocks into the result.
        n = max(0, min(n, self.size - offset))
        if n == 0:
            return b""
        coded, skip = self._decoded(offset, n)
        return bytes(memoryview(coded)[skip:skip + n])

    def close(self) -> None:
        pass


class _Raw(io.RawIOBase):
    """A raw file over a positional source: the position is all the state it keeps."""

    def __init__(self, source: Any, name: Any) -> None:
        super().__init__()
        self._source = source
        self._pos = 0
        self.name = name

    @property
    def size(self) -> int:
        return int(self._source.size)

    def pread(self, n: int, offset: int) -> bytes:
        return bytes(self._source.pread(n, offset))

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def readinto(self, b: Any) -> int:
        if self.closed:
            raise ValueError("read from a closed zel file")
        n = self._source.pread_into(b, self._pos)
        self._pos += n
        return n

    def readall(self) -> bytes:
        out: bytes = self._source.pread(max(0, self._source.size - self._pos), self._pos)
        self._pos += len(out)
        return out

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        if whence == io.SEEK_SET:
            pos = offset
        elif whence == io.SEEK_CUR:
            pos = self._pos + offset
        elif whence == io.SEEK_END:
            pos = self._source.size + offset
        else:
            raise ValueError(f"invalid whence ({whence})")
        if pos < 0:
            raise OSError(22, "negative seek position")
        self._pos = pos
        return pos

    def tell(self) -> int:
        return self._pos

    def close(self) -> None:
        if not self.closed:
            self._source.close()
        super().close()


class _StreamRaw(io.RawIOBase):
    """A raw file over a stream that cannot seek (a pipe, a socket): decoded in order,
    as it comes, through the library's stream decoder. It cannot seek either."""

    _PIECE = 1 << 20

    def __init__(self, f: BinaryIO, key: Key, name: Any) -> None:
        super().__init__()
        self._f = f
        self._decoder = _zel.Stream(key)
        self._ready = memoryview(b"")
        self._ended = False
        self._pos = 0
        self.name = name

    def readable(self) -> bool:
        return True

    def _fill(self) -> None:
        while not self._ready and not self._ended:
            piece = self._f.read(self._PIECE)
            if not piece:
                self._decoder.finish()  # RefusedError when the encoding stopped short
                self._ended = True
            else:
                self._ready = memoryview(self._decoder.update(piece))

    def readinto(self, b: Any) -> int:
        if self.closed:
            raise ValueError("read from a closed zel file")
        self._fill()
        target = memoryview(b).cast("B")
        n = min(len(target), len(self._ready))
        target[:n] = self._ready[:n]
        self._ready = self._ready[n:]
        self._pos += n
        return n

    def tell(self) -> int:
        return self._pos

    def close(self) -> None:
        if not self.closed:
            self._decoder.close()
        super().close()


def _raw(file: Union[str, bytes, "os.PathLike[Any]", BinaryIO], key: Key) -> Any:
    """The raw file under the buffer: the library's reader itself where it can read
    the file, else positioned reads through the file object."""
    if isinstance(file, (str, bytes, os.PathLike)):
        return _zel.Reader(file, key, name=os.fsdecode(file))
    name = getattr(file, "name", None)
    if not _seekable(file):
        return _StreamRaw(file, key, name)
    # A plain file whose encoding starts at its beginning is read by the library
    # itself (through a duplicate of its descriptor); anything else through the
    # object's own seek and read: a gzip, bz2 or lzma file, say, has the descriptor
    # of its compressed bytes.
    if _plain_file(file):
        try:
            fd = file.fileno()
            if stat.S_ISREG(os.fstat(fd).st_mode) and file.tell() == 0:
                return _zel.Reader(fd, key, name=name)
        except (AttributeError, OSError, io.UnsupportedOperation):
            pass
    return _Raw(_FileObjectSource(file, key), name)


def _seekable(file: Any) -> bool:
    """Whether the object says it can seek; one that cannot tell (a member of a tar
    read as a stream, whose seekable() fails) is read as a stream."""
    try:
        return bool(file.seekable())
    except (AttributeError, OSError, ValueError):
        return False


def _plain_file(file: Any) -> bool:
    """A file object whose bytes are its descriptor's bytes."""
    if isinstance(file, io.FileIO):
        return True
    return isinstance(file, (io.BufferedReader, io.BufferedRandom)) and isinstance(getattr(file, "raw", None), io.FileIO)


class ZelReader(io.BufferedReader):
    """A binary file of the plain bytes of an encoded file (zel.open(..., "rb")).

    ``size`` is the plain size. seek goes anywhere in constant time; a read decodes
    only the blocks it touches; readinto of more than the buffer goes straight into the
    caller's buffer. ``pread(n, offset)`` reads without moving the position and may be
    called from several threads at once. A stream that cannot seek (a pipe) is read
    in order instead, with no seek, size or pread."""

    def __init__(self, file: Union[str, bytes, "os.PathLike[Any]", BinaryIO], key: Key,
                 buffer_size: int = _BUFFER) -> None:
        raw = _raw(file, key)
        self._zel_raw = raw
        super().__init__(raw, buffer_size)

    @property
    def size(self) -> int:
        """The plain size in bytes."""
        if isinstance(self._zel_raw, _StreamRaw):
            raise io.UnsupportedOperation("a stream's size is not known before its end")
        return int(self._zel_raw.size)

    @property
    def mode(self) -> str:
        return "rb"

    def fileno(self) -> int:
        """io.UnsupportedOperation: no descriptor holds the plain bytes."""
        raise io.UnsupportedOperation("a zel file's plain bytes have no descriptor")

    def pread(self, n: int, offset: int) -> bytes:
        """Up to n plain bytes at offset, fewer only at the end; the position stays."""
        if self.closed:
            raise ValueError("read from a closed zel file")
        if n < 0 or offset < 0:
            raise ValueError("negative count or offset")
        if isinstance(self._zel_raw, _StreamRaw):
            raise io.UnsupportedOperation("a stream cannot be read at an offset")
        return bytes(self._zel_raw.pread(n, offset))
