"""One shard of a batch: a list of jobs run in one process, each output whole or not
at all. Results carry the journal line of each job; the caller journals them, once the
outputs they name are durable and named, which they are when this returns."""
import os
import stat
from typing import Any, Dict, List, Optional, Sequence, Tuple

from . import _zel
from ._errors import ZelError
from ._journal import entry_line
from ._jobs import is_url, url_fs
from ._writer import PendingFile

OK, CANNOT_OPEN, REFUSED, PASS_FAILED = 0, 1, 2, 3
SKIPPED, EXISTS, DIFFERS, WRONG_KEY, NOT_A_FILE = 16, 17, 18, 19, 20
# In the engine's words.
REASONS = {CANNOT_OPEN: "cannot open", REFUSED: "not a well-formed encoding", PASS_FAILED: "the pass failed",
           EXISTS: "the output exists", WRONG_KEY: "wrong key or damaged file", NOT_A_FILE: "not a regular file"}

_PIECE = 4 << 20

Result = Dict[str, Any]


def _stamp(source: str) -> Tuple[int, int, int]:
    """(size, mtime-ns, mode) of a source."""
    if is_url(source):
        fs, path = url_fs(source)
        info = fs.info(path)
        mtime = info.get("mtime")
        ns = int(float(mtime) * 1e9) if isinstance(mtime, (int, float)) else 0
        return int(info.get("size") or 0), ns, 0o644
    st = os.stat(source)
    if not stat.S_ISREG(st.st_mode):
        raise IsADirectoryError(source) if stat.S_ISDIR(st.st_mode) else _NotAFile(source)
    return st.st_size, st.st_mtime_ns, stat.S_IMODE(st.st_mode)


class _NotAFile(OSError):
    pass


class _WrongKey(Exception):
    pass


class _Staged:
    """An output being written where no name reaches it, named only at commit: a
    PendingFile for a local path; for a URL a hidden name beside it, moved at commit."""

    def __init__(self, output: str, mode: int) -> None:
        self.output = output
        self.url = is_url(output)
        if self.url:
            self.fs, self.path = url_fs(output)
            folder = self.path.rsplit("/", 1)[0]
            self.fs.makedirs(folder, exist_ok=True)
            self.temp = f"{folder}/.{self.path.rsplit('/', 1)[-1]}.zel-part"
            self.file: Any = self.fs.open(self.temp, "wb")
            return
        os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
        self.pending = PendingFile(output, mode)
        self.file = os.fdopen(self.pending.fd, "wb", closefd=False)

    def commit(self, force: bool) -> int:
        if self.url:
            self.file.close()
            if not force and self.fs.exists(self.path):
                self.fs.rm(self.temp)
                raise FileExistsError(self.output)
            self.fs.mv(self.temp, self.path)
            return int(self.fs.info(self.path).get("size") or 0)
        self.file.flush()
        size = os.fstat(self.pending.fd).st_size
        self.pending.commit(replace=force)
        return size

    def drop(self) -> None:
        try:
            self.file.close()
        finally:
            if self.url:
                try:
                    self.fs.rm(self.temp)
                except OSError:
                    pass
            else:
                self.pending.drop()

    def close(self) -> None:
        if not self.url:
            self.file.close()
            self.pending.close()


def _open_source(source: str) -> Any:
    if is_url(source):
        fs, path = url_fs(source)
        return fs.open(path, "rb")
    return open(source, "rb")


def _read_full(f: Any, n: int) -> bytes:
    data = f.read(n)
    while len(data) < n:
        more = f.read(n - len(data))
        if not more:
            break
        data += more
    return data


def _stream_job(mode: str, key: Any, new_key: Any, source: str, size: int, out: Any) -> None:
    """Through the streams: a URL on either side, or a rekey (no plain byte leaves
    memory)."""
    with _open_source(source) as f:
        if mode == "encode":
            coder = [_zel.Stream(key, size)]
        else:
            header = _read_full(f, 4)
            plain = _zel.decoded_size(header, size)
            decoder = _zel.Stream(key)
            out.write(decoder.update(header))  # the header alone yields nothing
            coder = [decoder] if mode == "decode" else [decoder, _zel.Stream(new_key, plain)]
        while True:
            piece = f.read(_PIECE)
            if not piece:
                break
            for c in coder:
                piece = c.update(piece)
            out.write(piece)
        tail = b""
        for c in coder:
            tail = (c.update(tail) if tail else b"") + c.finish()
        out.write(tail)


def run_job(mode: str, key: Any, new_key: Any, source: str, output: str, force: bool,
            check_key: bool = True) -> Result:
    """One job: the result's status, reason, stamps and journal line. Without
    check_key a decode takes a file whose padding shows the key does not fit."""
    result: Result = {"source": source, "output": output, "status": OK, "reason": "", "source_size": 0,
                      "source_mtime_ns": 0, "output_size": 0}
    staged: Optional[_Staged] = None
    try:
        size, mtime_ns, perms = _stamp(source)
        result["source_size"], result["source_mtime_ns"] = size, mtime_ns
        if not force and (os.path.lexists(output) if not is_url(output) else url_fs(output)[0].exists(output)):
            raise FileExistsError(output)
        if mode == "rekey" or (mode == "decode" and check_key):
            # A wrong key (or a damaged last block) would give wrong bytes, with
            # nothing to show it: the padding is looked at first, as the engine does.
            from ._check import WRONG, _check
            with _open_source(source) as f:
                if _check(f, key) == WRONG:
                    raise _WrongKey(source)
        if mode in ("encode", "decode") and not is_url(source) and not is_url(output):
            # The library's file calls name an output only once it is whole and durable.
            os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
            (_zel.encode_file if mode == "encode" else _zel.decode_file)(source, output, key)
            named = os.stat(output)
            # The output keeps its source's time, as the engine's outputs do.
            os.utime(output, ns=(named.st_atime_ns, mtime_ns))
            result["output_size"] = named.st_size
        else:
            staged = _Staged(output, perms)
            _stream_job(mode, key, new_key, source, size, staged.file)
            if not staged.url and not is_url(source):
                staged.file.flush()
                os.utime(staged.pending.fd, ns=(mtime_ns, mtime_ns))
            result["output_size"] = staged.commit(force)
            staged.close()
            staged = None
    except ZelError as error:
        result["status"] = error.status
    except FileExistsError:
        result["status"] = EXISTS
    except _NotAFile:
        result["status"] = NOT_A_FILE
    except _WrongKey:
        result["status"] = WRONG_KEY
    except (FileNotFoundError, PermissionError, IsADirectoryError):
        result["status"] = CANNOT_OPEN
    except (OSError, ValueError):  # a read or write failed, or a URL's file system refused
        result["status"] = PASS_FAILED
    finally:
        if staged is not None:
            staged.drop()
    status = result["status"]
    result["reason"] = REASONS.get(status, "") if status else ""
    if status == REFUSED and mode == "encode":
        result["reason"] = "too large for the format"
    result["journal_line"] = "" if status == NOT_A_FILE else entry_line(
        status == OK, source, result["source_size"], result["source_mtime_ns"], output, result["output_size"],
        result["reason"])
    return result


def shard_failure(index: int, source: str, output: str, error: BaseException) -> Result:
    """The result of a job whose whole shard failed: journalled as failed, not done."""
    reason = f"the shard failed: {type(error).__name__}"
    if isinstance(error, ModuleNotFoundError) and (error.name or "").split(".")[0] == "zel":
        # The shard's own code could not be unpacked where it was sent.
        reason += ": a worker without the zel package (install it on every worker)"
    return {"index": index, "source": source, "output": output, "status": PASS_FAILED, "reason": reason,
            "source_size": 0, "source_mtime_ns": 0, "output_size": 0,
            "journal_line": entry_line(False, source, 0, 0, output, 0, reason)}


def sync_folders(outputs: Sequence[str]) -> None:
    """The names just given made durable: one sync per folder, not per file."""
    from ._writer import sync_folder
    for folder in sorted({os.path.dirname(os.path.abspath(o)) for o in outputs if not is_url(o)}):
        sync_folder(folder)


ENGINE_MODES = {"encode": 0, "decode": 1, "rekey": 2}
ENGINE_RESUME, ENGINE_FORCE, ENGINE_FAIL_FAST, ENGINE_ANY_KEY, ENGINE_DROP_JOURNAL = 1, 2, 4, 8, 16


def engine_available() -> bool:
    """Whether the library carries the batch engine (zelkit's)."""
    return hasattr(_zel, "run_batch")


def run_on_engine(mode: str, key: Any, new_key: Any, jobs: Sequence[Tuple[int, str, str]], *,
                  journal: Optional[str] = None, flags: int = ENGINE_FORCE, threads: int = 1,
                  on_result: Any = None, live: bool = False,
                  options: Optional[str] = None) -> Tuple[List[Result], Dict[str, Any]]:
    """Local jobs through the library's batch engine: its threads, its whole outputs,
    its grouped syncs and, with a journal, its claims and resume. on_result sees each
    result as it comes when live, else all of them once the batch has run (which
    spares the engine's thread the interpreter lock while it works)."""
    indices = [j[0] for j in jobs]
    results: List[Result] = []

    def settled(r: Result) -> None:
        r["index"] = indices[r["index"]]
        if journal is None and r["status"] not in (SKIPPED, NOT_A_FILE):
            # The engine writes lines only into a journal of its own; these go to the caller's.
            r["journal_line"] = entry_line(r["status"] == OK, r["source"], r["source_size"], r["source_mtime_ns"],
                                           r["output"], r["output_size"], r["reason"])
        results.append(r)
        if on_result is not None:
            on_result(r)

    # (index, source, output), or with the journal's names of both after them.
    summary = _zel.run_batch(ENGINE_MODES[mode], key, [j[1:] for j in jobs],
                             new_key=new_key if mode == "rekey" else None, journal=journal, flags=flags,
                             threads=threads, on_result=settled if live else None, options=options)
    for r in summary.pop("results", ()):
        settled(r)
    return results, summary


def run_shard(mode: str, key: Any, new_key: Any, jobs: Sequence[Tuple[int, str, str]], force: bool = True,
              threads: int = 1, check_key: bool = True) -> List[Result]:
    """Runs (index, source, output) jobs, threads at a time; returns their results once
    every output done is durable and named. Local files go through the library's
    batch engine where it has one; URLs through the streams here."""
    if engine_available():
        local = [j for j in jobs if not is_url(j[1]) and not is_url(j[2])]
        others = [j for j in jobs if is_url(j[1]) or is_url(j[2])]
        done: List[Result] = []
        if local:
            flags = (ENGINE_FORCE if force else 0) | (0 if check_key else ENGINE_ANY_KEY)
            done = run_on_engine(mode, key, new_key, local, flags=flags, threads=threads)[0]
        if not others:
            return done
        return done + run_shard_here(mode, key, new_key, others, force, threads, check_key)
    return run_shard_here(mode, key, new_key, jobs, force, threads, check_key)


def run_shard_here(mode: str, key: Any, new_key: Any, jobs: Sequence[Tuple[int, str, str]], force: bool = True,
                   threads: int = 1, check_key: bool = True) -> List[Result]:
    """The jobs one at a time each, through the library's file calls and streams."""
    from concurrent.futures import ThreadPoolExecutor

    def one(job: Tuple[int, str, str]) -> Result:
        r = run_job(mode, key, new_key, job[1], job[2], force, check_key)
        r["index"] = job[0]
        return r

    if threads <= 1:
        results = [one(j) for j in jobs]
    else:
        with ThreadPoolExecutor(threads) as pool:
            results = list(pool.map(one, jobs))
    sync_folders([r["output"] for r in results if r["status"] == OK])
    return results
