"""zel beyond one machine: encode, decode or rekey a tree or a list of files on a Dask
cluster, with zelkit's journal, resume and whole outputs.

    python3 -m zel.dask encode SRC... -o DST [--scheduler tcp://HOST:PORT] [options]

or from Python, ``zel.dask.run("encode", ["src/"], "dst/", key, client=client)``.
Work goes out as shards of files (enough bytes and files per task that the cost of a
task, about a millisecond, is amortised); each shard runs on a worker, its outputs
made durable and named there; the shards' journal lines come back to the client, which
appends them to the destination's journal (DST/.zelkit-journal, or --journal), so a
stopped run resumes (--resume) on any cluster, or on none. A worker lost mid-run
loses nothing: its shards run again elsewhere and no partial file stays under a name.
Sources and destinations are paths every worker sees, or fsspec URLs. With no
scheduler the batch runs in this process (zel.batch)."""
import time
from typing import Any, Callable, Dict, Iterable, List, Optional, Tuple

from .._jobs import PathLike
from .._key import KeyLike
from .._run import Summary, batch, run_batch
from .._shard import Result, run_shard, shard_failure

__all__ = ["run", "Summary"]

Shard = List[Tuple[int, str, str]]


class _Jobs:
    """A shard's jobs as one object: Dask looks inside lists and tuples for futures,
    item by item, but not inside this."""

    __slots__ = ("jobs",)

    def __init__(self, jobs: Shard) -> None:
        self.jobs = jobs

    def __getstate__(self) -> Shard:
        return self.jobs

    def __setstate__(self, jobs: Shard) -> None:
        self.jobs = jobs


Packed = Tuple[List[Tuple[int, int, str, int, int, int]], str]


def _run_jobs(mode: str, key: Any, new_key: Any, jobs: _Jobs, check_key: bool = True) -> Packed:
    """A shard's results in few objects for the way back: the client has each job's
    paths already, and one string of journal lines pickles in a fraction of the time
    of a dict a file."""
    results = run_shard(mode, key, new_key, jobs.jobs, True, 1, check_key)
    rows = [(r["index"], r["status"], r["reason"], r["source_size"], r["source_mtime_ns"], r["output_size"])
            for r in results]
    return rows, "\n".join(r["journal_line"] for r in results)


def _unpacked(shard: Shard, packed: Packed) -> List[Result]:
    rows, text = packed
    paths = {index: (source, output) for index, source, output in shard}
    return [{"index": index, "source": paths[index][0], "output": paths[index][1], "status": status, "reason": reason,
             "source_size": source_size, "source_mtime_ns": mtime_ns, "output_size": output_size,
             "journal_line": line}
            for (index, status, reason, source_size, mtime_ns, output_size), line in zip(rows, text.split("\n"))]


def _failure_of(results: Any) -> Optional[BaseException]:
    """The error a shard's future came back with, or None when it brought results. The
    results decide, not the future's status, which can change once they are here: a
    worker that held a finished shard's results and then died leaves its future "lost"."""
    if isinstance(results, BaseException):  # cancelled
        return results
    if isinstance(results, tuple) and len(results) == 3 and isinstance(results[1], BaseException):
        return results[1]  # (type, exception, traceback) of a shard that raised
    return None


def _on_cluster(client: Any, check_key: bool = True) -> Callable[..., int]:
    def execute(mode: str, key: Any, new_key: Any, groups: Iterable[List[Shard]],
                settle: Callable[[List[Result]], bool]) -> int:
        from distributed import as_completed  # type: ignore[import]

        # Each group goes out as soon as the walk has filled it, so that the workers
        # start while the client still walks, and as one graph: submitting shards one
        # by one costs milliseconds each. Results come back on the client's event loop
        # meanwhile, to be settled between groups.
        finished = as_completed(with_results=True, raise_errors=False)
        running: Dict[str, Shard] = {}

        def take(future: Any, results: Any) -> bool:
            shard = running.pop(future.key)
            error = _failure_of(results)
            if error is not None and type(error).__name__.endswith("CancelledError"):
                # Closing a client whose scheduler is gone cancels every future: the
                # shard never ran, and is left for a resume rather than failed.
                running[future.key] = shard
                _check_scheduler(client, running)
                running.pop(future.key)
            if error is not None:  # the shard itself failed (e.g. its workers kept dying)
                return settle([shard_failure(index, source, output, error) for index, source, output in shard])
            return settle(_unpacked(shard, results))

        futures: List[Any] = []
        try:
            for group in groups:
                n = len(group)
                new = client.map(_run_jobs, [mode] * n, [key] * n, [new_key] * n, [_Jobs(s) for s in group],
                                 [check_key] * n, pure=False)
                futures += new
                running.update((f.key, s) for f, s in zip(new, group))
                finished.update(new)
                if finished.has_ready() and not all([take(*r) for r in finished.next_batch(block=False)]):
                    break
                _check_scheduler(client, running)
            else:
                while running:
                    ready = finished.next_batch(block=False)
                    if not ready:
                        # Waiting without a bound would wait for ever once the
                        # scheduler is gone: distributed then closes the client and
                        # no future ever finishes.
                        _check_scheduler(client, running)
                        time.sleep(_POLL_SECONDS)
                    elif not all([take(*r) for r in ready]):
                        break
        finally:
            rest = [f for f in futures if f.key in running]
            if rest and client.status == "running":
                client.cancel(rest)
        return sum(len(shard) for shard in running.values())

    return execute


# How often a wait for results looks at the client's state; the client itself gives up
# on a lost scheduler after distributed's connect timeout (30 s by default).
_POLL_SECONDS = 0.05


class SchedulerLost(ConnectionError):
    """The Dask scheduler went away mid-run: what came back is journalled, the rest is
    left for a run with resume."""


def _check_scheduler(client: Any, running: Dict[str, Shard]) -> None:
    if client.status in ("running", "connecting", "newly-created"):
        return
    left = sum(len(shard) for shard in running.values())
    raise SchedulerLost(f"the Dask scheduler was lost (the client is {client.status}) with {left} files not done; "
                        "what was done is in the journal: run again with --resume")


def _workers(client: Any) -> int:
    try:
        return max(1, sum(w.get("nthreads", 1) for w in client.scheduler_info()["workers"].values()))
    except Exception:
        return 1


def run(mode: str, sources: Iterable[PathLike], destination: PathLike, key: KeyLike = None, *,
        new_key: KeyLike = None, listed: Iterable[PathLike] = (), suffix: str = "",
        journal: Optional[PathLike] = None, resume: bool = False,
        force: bool = False, fail_fast: bool = False, follow: bool = False, client: Any = None,
        scheduler: Optional[str] = None, threads: int = 0, shard_bytes: int = 64 << 20, shard_files: int = 1024,
        on_result: Optional[Callable[[Result], None]] = None, check_key: bool = True) -> Summary:
    """Runs a batch (mode "encode", "decode" or "rekey") of sources into destination.

    client is a distributed.Client; or scheduler an address ("tcp://HOST:PORT") to
    connect to for the run; with neither, the batch runs in this process as
    zel.batch runs it, on threads threads (0: the usable processors). key (and new_key for rekey) as for zel.open; the
    other options are zelkit's: listed paths (--files-from), suffix (added on encode,
    removed on decode), journal, resume, force, fail_fast, follow, check_key (False:
    --no-key-check, a decode takes a file whose padding shows the key does not fit). on_result is
    called on this thread with each job's result as its shard's lines are journalled.
    Returns the Summary; Summary.ok is True when every job is done."""
    own_client = None
    try:
        if client is None and scheduler:
            from distributed import Client  # type: ignore[import]
            client = own_client = Client(scheduler)
        if client is None:
            # This machine alone: the batch in this process, on the engine where the library has it.
            return batch(mode, sources, destination, key, new_key=new_key, listed=listed, suffix=suffix,
                         journal=journal, resume=resume, force=force, fail_fast=fail_fast, follow=follow,
                         threads=threads, on_result=on_result, check_key=check_key)
        executor, workers = _on_cluster(client, check_key), _workers(client)
        return run_batch(mode, sources, destination, key, new_key=new_key, listed=listed, suffix=suffix,
                         journal=journal, resume=resume, force=force, fail_fast=fail_fast, follow=follow,
                         executor=executor, workers=workers, shard_bytes=shard_bytes, shard_files=shard_files,
                         on_result=on_result)
    finally:
        if own_client is not None:
            # Bounded: a client whose scheduler is gone may wait long to close.
            own_client.close(timeout=10)
