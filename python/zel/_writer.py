"""The writing side of zel.open: plain bytes in, the encoding out as they come."""
import errno
import gzip
import io
import os
import stat
import tempfile
import threading
from typing import Any, BinaryIO, Optional, Union

from . import _zel

try:
    import fcntl
except ImportError:  # not on Windows, where no append flag is asked for
    fcntl = None  # type: ignore[assignment]
from ._errors import RefusedError
from ._key import Key

# Small encoded pieces gather up to this before they are written.
_GATHER = 64 << 10


def _umask() -> int:
    """The process's umask without changing it (os.umask would, for every thread)."""
    try:
        with open("/proc/self/status", "rb") as f:
            for line in f:
                if line.startswith(b"Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def sync_folder(folder: str) -> None:
    try:
        fd = os.open(folder, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


class PendingFile:
    """A new file written where no name reaches it (an unnamed file in the target's
    folder, O_TMPFILE, where the system has them; else a hidden name beside it),
    given its name only by commit, after a flush to disk."""

    def __init__(self, path: str, mode: int = 0o666) -> None:
        self.path = path
        self.folder = os.path.dirname(os.path.abspath(path))
        self.temp = ""
        try:
            self.fd = os.open(self.folder, os.O_TMPFILE | os.O_WRONLY, 0o600)  # type: ignore[attr-defined]
        except (AttributeError, OSError):
            self.fd, self.temp = tempfile.mkstemp(prefix=f".{os.path.basename(path)}.", suffix=".zel-part",
                                                  dir=self.folder)
        os.fchmod(self.fd, mode & 0o777 & ~_umask())

    def commit(self, replace: bool = True) -> None:
        """Syncs the data, then gives the file its name (refusing a taken one unless
        replace) and syncs the folder."""
        os.fsync(self.fd)
        if not replace and os.path.lexists(self.path):
            raise FileExistsError(self.path)
        if not self.temp:
            name = os.path.join(self.folder, f".{os.path.basename(self.path)}.{os.getpid()}.zel-link")
            # linkat with AT_SYMLINK_FOLLOW, which os.link uses when given a folder.
            fds = os.open("/proc/self/fd", os.O_RDONLY | os.O_DIRECTORY)
            try:
                os.link(str(self.fd), name, src_dir_fd=fds, follow_symlinks=True)
            finally:
                os.close(fds)
            self.temp = name
        os.replace(self.temp, self.path)
        self.temp = ""
        sync_folder(self.folder)

    def drop(self) -> None:
        """Closes the file; nothing stays under the name or beside it."""
        self.close()
        if self.temp:
            try:
                os.unlink(self.temp)
            except FileNotFoundError:
                pass
            self.temp = ""

    def close(self) -> None:
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


def _appends(target: Any) -> bool:
    """Whether every write of the file object goes to its end (opened "ab"), where a
    header cannot be put back at its place."""
    if "a" in str(getattr(target, "mode", "")):
        return True
    if fcntl is None:
        return False
    try:
        return bool(fcntl.fcntl(target.fileno(), fcntl.F_GETFL) & os.O_APPEND)
    except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
        return False


def _seekable(target: Any) -> bool:
    """Whether the header can be put back at its place at close. A gzip file being
    written says seekable but seeks only forward (bz2 and lzma writers say no)."""
    if isinstance(target, gzip.GzipFile) and target.mode == gzip.WRITE:
        return False
    try:
        return bool(target.seekable())
    except (AttributeError, OSError, ValueError):
        return False


class AbortsUnlessClosed:
    """The writers' rule for ``with`` blocks and collection: leaving a block by an
    exception, or being collected unclosed, aborts (no output); only close() commits.
    It goes before the io class, whose own ``__exit__`` would close, and so commit."""

    def __exit__(self, kind: Any, value: Any, traceback: Any) -> None:
        if kind is not None:
            self.abort()  # type: ignore[attr-defined]
        else:
            self.close()  # type: ignore[attr-defined]

    def __del__(self) -> None:
        # Never closed: abandoned, so nothing is committed.
        try:
            if not self.closed:  # type: ignore[attr-defined]
                self.abort()  # type: ignore[attr-defined]
        except Exception:
            pass


class ZelWriter(AbortsUnlessClosed, io.BufferedIOBase):
    """A binary file that encodes what is written to it (zel.open(..., "wb")).

    Encoded as it goes. With no ``size`` the header is written at close, at its place,
    so the target must be seekable; with ``size`` (the number of plain bytes that will
    be written) any stream serves, and close refuses another count. A path follows the
    rules of zel's own outputs: a new file, or a regular one with one name (whose
    owner and mode it keeps), is written where no name reaches it and takes the name
    only at a successful close, after a flush to disk; a file behind a symbolic link
    or with other names is written in place, through the link; a FIFO or a device is
    written as a stream (size= needed), never replaced. A writer that fails, is left
    unclosed, or leaves a ``with`` block by an exception, leaves no output: nothing
    under a new name, the old file as it was, an output written in place emptied."""

    def __init__(self, target: "Union[str, bytes, os.PathLike[Any], BinaryIO]", key: Key,
                 size: Optional[int] = None, exclusive: bool = False) -> None:
        # One writer, one encoding in order: calls from several threads take turns,
        # as they do on a buffered file or a bz2 compressor.
        self._lock = threading.RLock()
        self._path: Optional[str] = None
        self._output: Any = None
        self._finished = False
        self._ended = False  # the output is committed or dropped
        if isinstance(target, (str, bytes, os.PathLike)):
            self._path = os.fsdecode(target)
            if exclusive and os.path.lexists(target):
                raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), target)
            if size is None:
                self._refuse_stream_path(target)
            self._output = _zel.Output(target)
            if size is None and not self._output.regular:
                self._output.discard()
                raise ValueError(f"{self._path} is a FIFO or a device, written as a stream: give size= "
                                 "(the plain byte count), since the header comes first")
            self._out: BinaryIO = io.FileIO(self._output.fileno(), "wb", closefd=False)  # type: ignore[assignment]
            self._start = 0
        else:
            self._out = target
            if size is None and not _seekable(target):
                raise ValueError("writing to a stream that cannot seek needs size= (the plain byte count)")
            if size is None and _appends(target):
                raise ValueError("a file opened for appending cannot take the header back at its place: "
                                 "give size= (the plain byte count), so that the header comes first")
            self._start = target.tell() if size is None else 0
        self._size = size
        self._declared = _zel.MAX_PLAIN_SIZE if size is None else size
        self._stream = _zel.Stream(key, self._declared)
        # An unknown size: the stream's header is a stand-in, replaced at close.
        self._skip = 4 if size is None else 0
        self._count = 0
        self._gathered = bytearray()
        if size is None:
            self._put(b"\0\0\0\0")

    @staticmethod
    def _refuse_stream_path(target: Any) -> None:
        """Before anything is opened: a FIFO or a device cannot take a header at close."""
        try:
            mode = os.stat(target).st_mode
        except OSError:
            return
        if stat.S_ISFIFO(mode) or stat.S_ISCHR(mode) or stat.S_ISBLK(mode) or stat.S_ISSOCK(mode):
            raise ValueError(f"{os.fsdecode(target)} is a FIFO or a device, written as a stream: give size= "
                             "(the plain byte count), since the header comes first")

    def _put(self, piece: "bytes | memoryview") -> None:
        if len(piece) >= _GATHER:
            self._drain()
            self._out.write(piece)
            return
        self._gathered += piece
        if len(self._gathered) >= _GATHER:
            self._drain()

    def _drain(self) -> None:
        if self._gathered:
            self._out.write(self._gathered)
            self._gathered.clear()

    def _encoded(self, piece: bytes) -> None:
        if self._skip and piece:
            view = memoryview(piece)[self._skip:]
            self._skip = 0
            self._put(view)
        else:
            self._put(piece)

    def writable(self) -> bool:
        return True

    def write(self, data: Any) -> int:  # type: ignore[override]
        """Encodes data (any bytes-like object) and returns its length in bytes."""
        with self._lock:
            return self._write(data)

    def _write(self, data: Any) -> int:
        if self.closed:
            raise ValueError("write to a closed zel file")
        n = memoryview(data).nbytes
        if self._count + n > self._declared:
            raise RefusedError("more bytes than " + ("size=" if self._size is not None else "the format holds"))
        self._encoded(self._stream.update(data))
        self._count += n
        return n

    def flush(self) -> None:
        """Writes out what is encoded so far (the last block and the header wait for
        close)."""
        with self._lock:
            if self.closed or self._ended:
                return
            self._drain()
            self._out.flush()

    def close(self) -> None:
        """Ends the encoding: the last block, the header (at its place when the size
        was not given), and for a path the flush to disk and the name."""
        with self._lock:
            self._close()

    def _close(self) -> None:
        if self.closed:
            return
        try:
            if self._count == self._declared:
                self._encoded(self._stream.finish())
            elif self._size is not None:
                raise RefusedError(f"size={self._size} was declared but {self._count} bytes were written")
            else:
                # Padding completes the last block as the encoder's finish would.
                self._encoded(self._stream.update(bytes(8 - self._count % 8)))
            self._drain()
            if self._size is None:
                end = self._out.tell()
                self._out.seek(self._start)
                self._out.write(self._count.to_bytes(4, "little"))
                self._out.seek(end)
            self._out.flush()
            if self._output is not None:
                self._out.close()
                output, self._output = self._output, None
                output.keep(self._path)
            self._finished = True
        except BaseException:
            self._abandon()
            raise
        finally:
            self._ended = True
            self._stream.close()
            super().close()

    def _abandon(self) -> None:
        """Drops the output: for a path nothing stays under the name or beside it."""
        self._stream.close()
        if self._output is not None:
            try:
                self._out.close()
            finally:
                output, self._output = self._output, None
                output.discard()

    def abort(self) -> None:
        """Closes the writer without an output (a path is left as it was)."""
        with self._lock:
            if not self.closed:
                self._ended = True
                self._abandon()
                super().close()

    @property
    def name(self) -> Any:
        return self._path if self._path is not None else getattr(self._out, "name", None)

    def tell(self) -> int:
        return self._count
