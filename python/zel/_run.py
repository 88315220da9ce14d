"""A batch run, whoever executes its shards: the plan, the resume and claims from the
journal, shards out to an executor, their journal lines back into the journal."""
import os
import sys
from concurrent.futures import FIRST_COMPLETED, ThreadPoolExecutor, wait
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Sequence, Set, Tuple

from . import _zel
from ._jobs import (Job, PathLike, batch_paths, iter_jobs, is_url, plan_jobs, refuse_destination_inside,
                    refuse_suffix_with_separator, url_fs)
from ._journal import JOURNAL_NAME, entry_line, journal_options, open_journal
from ._key import KeyLike, as_key
from ._shard import (CANNOT_OPEN, ENGINE_ANY_KEY, ENGINE_DROP_JOURNAL, ENGINE_FAIL_FAST, ENGINE_FORCE, ENGINE_RESUME,
                     EXISTS, NOT_A_FILE, OK, REASONS, SKIPPED, Result, engine_available, run_on_engine, run_shard)

MODES = ("encode", "decode", "rekey")


@dataclass
class Summary:
    """What a batch did. ``failures`` lists (source, output, reason) of each job that
    failed; ``passed`` (path, reason) what the walk left out."""

    done: int = 0
    skipped: int = 0
    failed: int = 0
    not_files: int = 0
    not_started: int = 0
    bytes_in: int = 0
    bytes_out: int = 0
    failures: List[Tuple[str, str, str]] = field(default_factory=list)
    passed: List[Tuple[str, str]] = field(default_factory=list)
    note: str = ""  # why nothing was done, where that is the point

    @property
    def ok(self) -> bool:
        """Every job done (or skipped as done before)."""
        return self.failed == 0 and self.not_started == 0


def _still_done(job: Job, stamps: Tuple[int, int, int]) -> bool:
    source_size, source_mtime, output_size = stamps
    try:
        if is_url(job.source):
            fs, path = url_fs(job.source)
            info = fs.info(path)
            mtime = info.get("mtime")
            ns = int(float(mtime) * 1e9) if isinstance(mtime, (int, float)) else 0
            same = int(info.get("size") or 0) == source_size and ns == source_mtime
        else:
            st = os.stat(job.source)
            same = st.st_size == source_size and st.st_mtime_ns == source_mtime
        if not same:
            return False
        if is_url(job.output):
            fs, path = url_fs(job.output)
            return int(fs.info(path).get("size") or -1) == output_size
        return os.stat(job.output).st_size == output_size
    except (OSError, ValueError):
        return False


class _Names:
    """Whether outputs exist, one listing a folder rather than one look-up a file."""

    def __init__(self) -> None:
        self._folders: Dict[str, Optional[set]] = {}

    def exists(self, path: str) -> bool:
        if is_url(path):
            fs, p = url_fs(path)
            return bool(fs.exists(p))
        folder, name = os.path.split(path)
        names = self._folders.get(folder, False)
        if names is False:
            try:
                names = set(os.listdir(folder or "."))
            except FileNotFoundError:
                names = set()
            except OSError:
                names = None  # unreadable: ask for each name
            self._folders[folder] = names
        return os.path.lexists(path) if names is None else name in names


def shards_of(jobs: Sequence[Tuple[int, str, str, int]], shard_bytes: int, shard_files: int,
              workers: int, per_worker: int = 4) -> List[List[Tuple[int, str, str]]]:
    """Jobs cut into shards of about shard_bytes or shard_files, whichever comes first,
    but into at least per_worker shards a worker while there are enough files, so that
    the cluster stays busy to the end and a lost worker loses little."""
    total = sum(j[3] for j in jobs)
    pieces = max(1, per_worker * workers)
    per_bytes = max(1, min(shard_bytes, total // pieces + 1))
    per_files = max(1, min(shard_files, len(jobs) // pieces + 1))
    shards: List[List[Tuple[int, str, str]]] = []
    current: List[Tuple[int, str, str]] = []
    size = 0
    for index, source, output, n in jobs:
        current.append((index, source, output))
        size += n
        if size >= per_bytes or len(current) >= per_files:
            shards.append(current)
            current, size = [], 0
    if current:
        shards.append(current)
    return shards


Shard = List[Tuple[int, str, str]]


def run_batch(mode: str, sources: Iterable[PathLike], destination: PathLike, key: KeyLike, *,
              new_key: KeyLike = None, listed: Iterable[PathLike] = (), suffix: str = "",
              journal: Optional[PathLike] = None, resume: bool = False,
              force: bool = False, fail_fast: bool = False, follow: bool = False,
              executor: Optional[Callable[..., int]] = None, workers: int = 1, shard_bytes: int = 64 << 20,
              shard_files: int = 1024, on_result: Optional[Callable[[Result], None]] = None) -> Summary:
    """The batch: the jobs planned, those the journal shows done (and still true)
    skipped with resume, outputs that exist and are not the batch's own refused
    unless force, the rest claimed in the journal and handed out as shards to
    executor(mode, key, new_key, groups, settle) while the walk goes on: it takes
    groups of shards from the iterator as they come, calls settle(results) as each
    shard ends,
    stops taking shards once settle returns False, and returns the number of jobs
    it took but never ran."""
    if mode not in MODES:
        raise ValueError(f"mode is one of {', '.join(MODES)}, not {mode!r}")
    the_key = as_key(key)
    the_new_key = as_key(new_key) if mode == "rekey" else None
    rule = {"encode": "add", "decode": "remove", "rekey": "none"}[mode]
    sources, destination, listed, journal = batch_paths(sources, destination, listed, journal)
    refuse_suffix_with_separator(suffix)
    refuse_destination_inside(sources, destination)
    if _nothing_to_resume(destination, journal, resume):
        return Summary(note=f"{destination}: {NOTHING_TO_RESUME}")
    passed: List[Tuple[str, str, bool]] = []
    summary = Summary()
    default_journal = journal is None
    if journal is None and not is_url(destination):
        journal = os.path.join(destination, JOURNAL_NAME)
    journal_path = os.path.abspath(journal) if journal else None
    # The library's journal, as zelkit keeps it: a resume of another batch is refused here.
    kept = open_journal(journal, mode, the_key, the_new_key, journal_options(suffix, rule), resume) if journal \
        else None

    def record(result: Result) -> None:
        status = result["status"]
        if status == OK:
            summary.done += 1
            summary.bytes_in += result["source_size"]
            summary.bytes_out += result["output_size"]
        elif status == SKIPPED:
            summary.skipped += 1
        elif status == NOT_A_FILE:
            summary.not_files += 1
        else:
            summary.failed += 1
            summary.failures.append((result["source"], result["output"], result["reason"]))
        if on_result is not None:
            on_result(result)

    def checked() -> Iterator[Tuple[Optional[Tuple[int, str, str, int]], Optional[Result]]]:
        """Each job to run as (job, None), each refused as (None, its result), as the
        walk finds them; those the journal shows done (and still true) recorded as
        skipped."""
        seen: Set[str] = set()
        there = _Names()
        jobs = iter_jobs(sources, destination, passed, suffix=suffix, rule=rule, follow=follow, listed=listed)
        for index, job in enumerate(jobs):
            if journal_path is not None and not is_url(job.source) and os.path.abspath(job.source) == journal_path:
                record({"index": index, "source": job.source, "output": job.output, "status": NOT_A_FILE,
                        "reason": "the batch's own journal", "source_size": 0, "source_mtime_ns": 0,
                        "output_size": 0, "journal_line": ""})
                continue
            if journal_path is not None and not is_url(job.output) and os.path.abspath(job.output) == journal_path:
                yield None, refusal(index, job, CANNOT_OPEN,
                                    "the output's name is the batch's journal (journal= puts it elsewhere)")
                continue
            if kept is not None and resume:
                stamps = kept.done(job.source_name, job.output_name)
                if stamps is not None and _still_done(job, stamps):
                    if not is_url(job.output):
                        done_outputs.append(job.output)
                        if len(done_outputs) >= 1024:
                            left_pending_removed()
                    record({"index": index, "source": job.source, "output": job.output, "status": SKIPPED,
                            "reason": "", "source_size": stamps[0], "source_mtime_ns": stamps[1],
                            "output_size": stamps[2], "journal_line": ""})
                    continue
            own = kept is not None and resume and kept.claimed(job.output_name)
            if job.output in seen or (not force and not own and there.exists(job.output)):
                yield None, refusal(index, job, EXISTS, REASONS[EXISTS])
                continue
            seen.add(job.output)
            names[index] = (job.source_name, job.output_name)
            yield (index, job.source, job.output, job.size), None

    # Outputs the resume skips as done, which no shard sees: the hidden names stopped
    # runs left beside them are removed here, as the shards' engine removes those of
    # the outputs it makes (a running writer's file stays, whoever's it is).
    done_outputs: List[str] = []

    def left_pending_removed() -> None:
        _zel.remove_left_pending(done_outputs)
        done_outputs.clear()

    stopped = [False]
    # The journal's names of the jobs handed out, until their results are settled.
    names: Dict[int, Tuple[str, str]] = {}

    def journalled(r: Result, source_name: str, output_name: str) -> str:
        """The result's line kept for the next commit, in the journal's names (the
        shards' own lines hold the paths they were given); the line."""
        if r["status"] in (SKIPPED, NOT_A_FILE):
            return ""
        fields = (r["status"] == OK, source_name, r["source_size"], r["source_mtime_ns"], output_name,
                  r["output_size"] if r["status"] == OK else 0, r["reason"])
        if kept is not None:
            kept.record(*fields)
        return entry_line(*fields)

    def refusal(index: int, job: Job, status: int, reason: str) -> Result:
        r = {"index": index, "source": job.source, "output": job.output, "status": status, "reason": reason,
             "source_size": job.size, "source_mtime_ns": 0, "output_size": 0}
        r["journal_line"] = journalled(r, job.source_name, job.output_name)
        return r

    def line_of(r: Result) -> str:
        source_name, output_name = names.pop(r["index"], (r["source"], r["output"]))
        return journalled(r, source_name, output_name)

    def claimed(todo: Sequence[Tuple[int, str, str, int]], refused: List[Result]) -> None:
        """Before any of todo's outputs gets its name: a later resume knows them as the
        batch's own."""
        if kept is not None:
            for j in todo:
                kept.claim(names[j[0]][1])
            kept.commit()
        for r in refused:
            record(r)
        refused.clear()

    def shards() -> Iterator[List[Shard]]:
        """Groups of shards, each claimed in the journal as it goes out, while the walk
        goes on: a full shard of shard_bytes or shard_files as soon as it fills, and at
        the end the rest, cut finer so that the cluster stays busy to the end."""
        items: Iterable[Tuple[Optional[Tuple[int, str, str, int]], Optional[Result]]] = checked()
        if fail_fast:
            # Nothing starts before every output is checked: one that exists stops it all.
            every = list(items)
            refused = [r for j, r in every if r is not None]
            # A failure the walk found (a source that cannot be opened, a link to
            # nothing) stops it all the same.
            if refused or any(failure for _, _, failure in passed):
                todo = [j for j, _ in every if j is not None]
                claimed(todo, refused)
                summary.not_started += len(todo)
                return
            items = every
        current: List[Tuple[int, str, str, int]] = []
        waiting: List[Result] = []
        size, full = 0, False
        for job, refusal in items:
            if refusal is not None:
                waiting.append(refusal)
            elif stopped[0]:
                summary.not_started += 1
            else:
                current.append(job)
                size += job[3]
                if len(current) >= shard_files or size >= shard_bytes:
                    claimed(current, waiting)
                    yield [[j[:3] for j in current]]
                    current, size, full = [], 0, True
        claimed(current, waiting)
        if stopped[0]:
            summary.not_started += len(current)
        elif current:
            # After full shards the cluster is busy: a piece a worker is enough for the rest.
            yield shards_of(current, shard_bytes, shard_files, workers, 1 if full else 4)

    try:
        failed_once = [False]

        def settle(results: List[Result]) -> bool:
            """Journals a shard's lines, counts them; False once fail-fast should stop."""
            for r in results:
                r["journal_line"] = line_of(r)
            if kept is not None:
                kept.commit()
            for r in results:
                record(r)
                if r["status"] not in (OK, SKIPPED, NOT_A_FILE):
                    failed_once[0] = True
            if fail_fast and failed_once[0]:
                stopped[0] = True
            return not stopped[0]

        assert executor is not None
        stream = shards()
        # Not in one += : the stream counts into summary.not_started while the executor runs.
        never_ran = executor(mode, the_key, the_new_key, stream, settle)
        summary.not_started += never_ran
        for group in stream:  # what the executor left once stopped
            summary.not_started += sum(len(shard) for shard in group)
        left_pending_removed()
        summary.passed = [(p, why) for p, why, _ in passed]
        summary.failed += sum(1 for _, _, failure in passed if failure)
        if kept is not None:
            # Nothing left to resume: the destination holds its outputs alone.
            kept.close(finished=default_journal and summary.ok)
        return summary
    finally:
        if kept is not None:
            kept.close()


NOTHING_TO_RESUME = ("no journal, so nothing to resume (a finished batch removes its journal); run without resume "
                     "for files added since")


def _nothing_to_resume(destination: str, journal: Optional[str], resume: bool) -> bool:
    """A resume where a finished batch took its journal away: DST holds files but no
    journal of its own (a new or empty DST is a first run, resume or not)."""
    return resume and journal is None and not is_url(destination) and _zel.batch_finished(destination)


def local_executor(threads: int, check_key: bool = True) -> Callable[..., int]:
    """Runs the shards here, threads at a time: a shard starts only when one of the
    threads is free, after what came back before it is settled, so that a stop
    (fail-fast) leaves at most the shards then under way to finish (with one thread,
    none)."""

    def execute(mode: str, key: Any, new_key: Any, groups: Iterable[List[Shard]],
                settle: Callable[[List[Result]], bool]) -> int:
        stop = False
        never = 0
        with ThreadPoolExecutor(max(1, threads)) as pool:
            running: Dict[Any, Shard] = {}

            def settle_until_fewer_than(limit: int) -> None:
                nonlocal stop
                while len(running) >= limit:
                    done, _ = wait(list(running), return_when=FIRST_COMPLETED)
                    for future in done:
                        del running[future]
                        if not settle(future.result()):
                            stop = True

            for group in groups:
                for shard in group:
                    settle_until_fewer_than(max(1, threads))
                    if stop:
                        never += len(shard)
                    else:
                        running[pool.submit(run_shard, mode, key, new_key, shard, True, 1, check_key)] = shard
                if stop:
                    break
            settle_until_fewer_than(1)
        return never

    return execute


def batch(mode: str, sources: Iterable[PathLike], destination: PathLike, key: KeyLike = None, *,
          new_key: KeyLike = None, listed: Iterable[PathLike] = (), suffix: str = "",
          journal: Optional[PathLike] = None, resume: bool = False,
          force: bool = False, fail_fast: bool = False, follow: bool = False, threads: int = 0,
          on_result: Optional[Callable[[Result], None]] = None, check_key: bool = True) -> Summary:
    """Encodes, decodes or rekeys (mode "encode", "decode", "rekey") files and folders
    into destination in this process, as zelkit does: a folder's tree mirrored under
    destination, suffix added on encode and removed on decode, listed paths going to
    destination/path. Every output is whole or absent under its name; an append-only
    journal (destination/.zelkit-journal unless journal names another) gets a line per
    file once its output is durable, and resume skips what it shows done and still
    true. Outputs that exist and are not the batch's own are refused unless force; a
    failed file is reported and the rest go on unless fail_fast. new_key is the key
    rekey encodes with. on_result(result) is called for each file settled. A decode
    fails a file whose last block's padding shows the key does not fit ("wrong key or
    damaged file"), unless check_key is False (a damaged file, decoded regardless).
    Paths are str, bytes or os.PathLike, as os takes them; the results name them as
    str (os.fsencode gives a name's bytes back).
    Returns the Summary (Summary.ok when every file is done)."""
    sources, destination, listed, journal = batch_paths(sources, destination, listed, journal)
    workers = threads or len(os.sched_getaffinity(0))
    if engine_available() and not any(is_url(p) for p in [destination, *sources, *listed]):
        return _batch_on_engine(mode, list(sources), destination, key, new_key=new_key, listed=listed, suffix=suffix,
                                journal=journal, resume=resume, force=force, fail_fast=fail_fast, follow=follow,
                                threads=threads, on_result=on_result, check_key=check_key)
    return run_batch(mode, sources, destination, key, new_key=new_key, listed=listed, suffix=suffix, journal=journal,
                     resume=resume, force=force, fail_fast=fail_fast, follow=follow,
                     executor=local_executor(workers, check_key), workers=workers, on_result=on_result)


def _batch_on_engine(mode: str, sources: List[str], destination: str, key: KeyLike, *, new_key: KeyLike,
                     listed: Iterable[str], suffix: str, journal: Optional[str], resume: bool, force: bool,
                     fail_fast: bool, follow: bool, threads: int,
                     on_result: Optional[Callable[[Result], None]], check_key: bool = True) -> Summary:
    """Local files: the jobs planned here, then run, journalled and resumed by the
    library's engine, as zelkit runs them."""
    the_key = as_key(key)
    the_new_key = as_key(new_key) if mode == "rekey" else None
    rule = {"encode": "add", "decode": "remove", "rekey": "none"}[mode]
    refuse_suffix_with_separator(suffix)
    refuse_destination_inside(sources, destination)
    if _nothing_to_resume(destination, journal, resume):
        return Summary(note=f"{destination}: {NOTHING_TO_RESUME}")
    plan = plan_jobs(sources, destination, suffix=suffix, rule=rule, follow=follow, listed=listed)
    summary = Summary(passed=[(p, why) for p, why, _ in plan.passed])
    summary.failed += sum(1 for _, _, failure in plan.passed if failure)
    flags = (ENGINE_RESUME if resume else 0) | (ENGINE_FORCE if force else 0) | (ENGINE_FAIL_FAST if fail_fast else 0)
    flags |= 0 if check_key else ENGINE_ANY_KEY
    if journal is None and not any(failure for _, _, failure in plan.passed):
        flags |= ENGINE_DROP_JOURNAL  # the destination holds its outputs alone once nothing is left to resume

    def settled(r: Result) -> None:
        if r["status"] not in (OK, SKIPPED, NOT_A_FILE):
            summary.failures.append((r["source"], r["output"], r["reason"]))
        if on_result is not None:
            on_result(r)

    jobs = [(i, j.source, j.output, j.source_name, j.output_name) for i, j in enumerate(plan.jobs)]
    # With fail-fast, a failure found before the work stops the batch before its first
    # file, as zelkit stops it; the journal is opened all the same, for the resume.
    held_back = len(jobs) if fail_fast and summary.failed else 0
    if held_back:
        jobs = []
    _, counts = run_on_engine(mode, the_key, the_new_key, jobs,  # type: ignore[arg-type]
                              journal=journal or os.path.join(destination, JOURNAL_NAME), flags=flags,
                              threads=threads, on_result=settled, live=on_result is not None,
                              options=journal_options(suffix, rule))
    summary.done, summary.skipped = counts["done"], counts["skipped"]
    summary.failed += counts["failed"]
    summary.not_files, summary.not_started = counts["not_files"], counts["not_started"] + held_back
    summary.bytes_in, summary.bytes_out = counts["bytes_in"], counts["bytes_out"]
    return summary


def print_summary(summary: Summary, stream: Any = None) -> None:
    out = stream or sys.stderr
    if summary.note:
        print(f"zel: {summary.note}", file=out)
    for path, why in summary.passed:
        print(f"zel: {path}: {why}", file=out)
    for source, output, reason in summary.failures:
        print(f"zel: {source} -> {output}: {reason}", file=out)
    print(f"{summary.done} done, {summary.skipped} skipped, {summary.failed} failed, {summary.not_files} not files, "
          f"{summary.not_started} not started; {summary.bytes_in} bytes in, {summary.bytes_out} out", file=out)
