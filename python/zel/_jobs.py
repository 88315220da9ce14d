"""The jobs of a batch: sources (files and folders, walked with the tree mirrored under
the destination, or a list of paths) paired with their outputs, on local paths or
fsspec URLs. A file source goes to DST/its name, a folder's files to DST/their paths
below it, a listed path to DST/path."""
import os
import stat
from dataclasses import dataclass, field
from typing import Any, Iterable, Iterator, List, Optional, Set, Tuple, Union


try:
    from ._zel import scan_folder as _scan
except ImportError:  # a system without it: os.walk
    _scan = None


PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


def path_text(path: PathLike) -> str:
    """A path as the batch keeps it: bytes, and os.PathLike of either, taken as os takes
    them, a name that is no UTF-8 kept by surrogateescape, so that os.fsencode gives
    its bytes back."""
    return os.fsdecode(os.fspath(path))


def batch_paths(sources: Iterable[PathLike], destination: PathLike, listed: Iterable[PathLike],
                journal: Optional[PathLike]) -> Tuple[List[str], str, List[str], Optional[str]]:
    """A batch's paths by path_text, each iterable read once."""
    return ([path_text(p) for p in sources], path_text(destination), [path_text(p) for p in listed],
            None if journal is None else path_text(journal))


def is_url(path: str) -> bool:
    """Whether fsspec should open it: "proto://..." with a protocol other than file."""
    if "://" not in path:
        return False
    head, sep, _ = path.partition("://")
    return bool(sep) and head.isidentifier() and head != "file"


def url_fs(path: str) -> Tuple[Any, str]:
    from fsspec.core import url_to_fs  # type: ignore[import]
    return url_to_fs(path)


def join(folder: str, relative: str) -> str:
    if is_url(folder):
        return folder.rstrip("/") + "/" + relative.replace(os.sep, "/")
    return os.path.join(folder, relative)


def refuse_suffix_with_separator(suffix: str) -> None:
    """A suffix is part of one name: with a separator in it an output would land in
    another folder, or outside the destination. Refused before anything is made, as
    zelkit refuses it (status 1)."""
    from ._errors import CannotOpenError
    if "/" in suffix or (os.altsep and os.altsep in suffix) or os.sep in suffix:
        raise CannotOpenError(f"the suffix {suffix!r} may not hold a path separator")


def refuse_destination_inside(sources: Iterable[str], destination: str) -> None:
    """A destination inside a folder to walk would take the batch's own outputs for
    sources: refused before anything is written, as zelkit refuses it (links
    resolved)."""
    from ._errors import CannotOpenError
    if is_url(destination):
        return
    inner = os.path.realpath(destination)
    for source in sources:
        if is_url(source) or not os.path.isdir(source):
            continue
        outer = os.path.realpath(source)
        if inner == outer or inner.startswith(os.path.join(outer, "")):
            raise CannotOpenError(f"{destination} lies inside {source}")


@dataclass
class Job:
    source: str
    output: str
    size: int = 0  # the source's size where the walk saw it (for sharding)
    # The journal's names: the paths below SRC and DST, so that a batch resumes from
    # any folder and after its trees have moved.
    source_name: str = ""
    output_name: str = ""


@dataclass
class Plan:
    jobs: List[Job] = field(default_factory=list)
    passed: List[Tuple[str, str, bool]] = field(default_factory=list)  # (path, why, a failure?)


def _output_name(relative: str, suffix: str, rule: str) -> Optional[str]:
    if not suffix or rule == "none":
        return relative
    if rule == "add":
        return relative + suffix
    base = os.path.basename(relative)
    if not relative.endswith(suffix) or base == suffix:
        return None
    return relative[:-len(suffix)]


def plan_jobs(sources: Iterable[str], destination: str, *, suffix: str = "", rule: str = "none",
              follow: bool = False, listed: Iterable[str] = ()) -> Plan:
    """The jobs for sources and listed paths. rule is "add" (encode), "remove" (decode)
    or "none" for the suffix. Symbolic links are not followed unless follow; devices,
    FIFOs and sockets are left out and reported in plan.passed."""
    plan = Plan()
    plan.jobs = list(iter_jobs(sources, destination, plan.passed, suffix=suffix, rule=rule, follow=follow,
                               listed=listed))
    return plan


def iter_jobs(sources: Iterable[str], destination: str, passed: List[Tuple[str, str, bool]], *, suffix: str = "",
              rule: str = "none", follow: bool = False, listed: Iterable[str] = ()) -> Iterator[Job]:
    """plan_jobs's jobs one at a time as the walk finds them, in the same order, what it
    leaves out appended to passed: a runner can start on the first jobs while the walk
    goes on."""
    local_destination = not is_url(destination)

    def job(source: str, relative: str, size: int) -> Optional[Job]:
        name = _output_name(relative, suffix, rule)
        if name is None:
            passed.append((source, "does not end in the suffix", False))
            return None
        output = os.path.join(destination, name) if local_destination else join(destination, name)
        return Job(source, output, size, relative if source.endswith(relative) else source,
                   name if output.endswith(name) else output)

    for source in sources:
        if is_url(source):
            fs, root = url_fs(source)
            if fs.isdir(root):
                found = fs.find(root, detail=True)
                for path in sorted(found):
                    info = found[path]
                    if info.get("type", "file") != "file":
                        continue
                    relative = path[len(root.rstrip("/")) + 1:] if path.startswith(root.rstrip("/") + "/") else \
                        os.path.basename(path)
                    j = job(fs.unstrip_protocol(path), relative, int(info.get("size") or 0))
                    if j is not None:
                        yield j
            else:
                info = fs.info(root)
                j = job(source, os.path.basename(root.rstrip("/")), int(info.get("size") or 0))
                if j is not None:
                    yield j
            continue
        for found_source, relative, size in _walk_local(source, passed, follow,
                                                        destination if follow and local_destination else None):
            j = job(found_source, relative, size)
            if j is not None:
                yield j
    for path in listed:
        relative = path.lstrip(os.sep)
        while relative.startswith("./"):
            relative = relative[2:].lstrip(os.sep)
        if ".." in relative.split(os.sep):
            passed.append((path, "climbs out of the destination with ..", True))
            continue
        size = 0
        if not is_url(path):
            try:
                info = os.stat(path) if follow else os.lstat(path)
                size = info.st_size
            except OSError:
                info = None  # fails in its job, as zelkit's does
            if info is not None and stat.S_ISDIR(info.st_mode):
                passed.append((path, A_FOLDER, True))
                continue
            if info is not None and not stat.S_ISREG(info.st_mode):
                passed.append((path, NOT_FOLLOWED if stat.S_ISLNK(info.st_mode) else NOT_A_FILE, False))
                continue
        j = job(path, relative, size)
        if j is not None:
            yield j


# The reasons a walk or a list leaves a path out, in zelkit's words (the table of plans
# in tests/job_plan_cases.txt holds both planners to them).
NOT_FOLLOWED = "a symbolic link, not followed"
NOT_A_FILE = "not a regular file"
DANGLING = "a symbolic link to nothing"
UNREADABLE = "cannot read the folder"
VANISHED = "vanished"
A_FOLDER = "a folder in a list of files"
DESTINATION = "the destination, not walked"


class _Avoid:
    """Links followed, the destination, which a link may lead back to: never walked (the
    batch's own outputs are no sources). A folder is it by its identity; a link into it
    by where it resolves."""

    def __init__(self, destination: Optional[str]):
        self.identity = _identity(destination) if destination is not None else None
        self.path = os.path.realpath(destination) if self.identity is not None else ""

    def is_it(self, folder: str) -> bool:
        return self.identity is not None and _identity(folder) == self.identity

    def holds(self, link: str) -> bool:
        if self.identity is None:
            return False
        target = os.path.realpath(link)
        return target == self.path or target.startswith(os.path.join(self.path, ""))


def _identity(path: str) -> Optional[Tuple[int, int]]:
    try:
        info = os.stat(path)
    except OSError:
        return None
    return info.st_dev, info.st_ino


def _walk_local(source: str, passed: List[Tuple[str, str, bool]], follow: bool,
                destination: Optional[str] = None) -> Iterator[Tuple[str, str, int]]:
    """(path, path below source, size) of each regular file of a local source; links
    followed, none that leads into destination."""
    avoid = _Avoid(destination if follow else None)
    try:
        top = os.stat(source)  # a path named on the command line is taken for what it leads to
    except OSError:
        passed.append((source, DANGLING if os.path.islink(source) else "cannot open", True))
        return
    if not stat.S_ISDIR(top.st_mode):
        if stat.S_ISREG(top.st_mode):
            yield source, os.path.basename(os.path.normpath(source)), top.st_size
        else:
            passed.append((source, NOT_A_FILE, False))
        return
    if _scan is None:
        yield from _walk_os(source, passed, follow, avoid)
        return
    # As os.walk goes, top down, with the folders and the files of each in name order,
    # but one call a folder: the files are stat-ed there with the interpreter lock
    # let go once, which a walk of many small files spends most of its time on.
    root = os.path.join(source, "")
    folders: List[str] = [source]
    seen: Set[Tuple[int, int]] = set()
    while folders:
        folder = folders.pop()
        if follow and not _first_visit(folder, seen):
            continue
        if avoid.is_it(folder):
            passed.append((folder, DESTINATION, False))
            continue
        below = "" if folder == source else (folder[len(root):] if folder.startswith(root) else
                                              os.path.relpath(folder, source))
        entries = _scan(folder, follow)
        if entries is None:
            passed.append((folder, UNREADABLE, True))
            continue
        entries.sort()
        inner: List[str] = []
        for name, own_mode, mode, size in entries:
            path = os.path.join(folder, name)
            relative = os.path.join(below, name) if below else name
            info_mode = mode if follow else own_mode
            if info_mode < 0:
                link = own_mode >= 0 and stat.S_ISLNK(own_mode)
                passed.append((path, DANGLING if link else VANISHED, True))
            elif stat.S_ISDIR(info_mode):
                if stat.S_ISLNK(own_mode) and avoid.holds(path):
                    passed.append((path, DESTINATION, False))
                else:
                    inner.append(path)
            elif stat.S_ISLNK(info_mode):
                passed.append((path, NOT_FOLLOWED, False))
            elif stat.S_ISREG(info_mode):
                yield path, relative, size
            else:
                passed.append((path, NOT_A_FILE, False))
        folders.extend(reversed(inner))


def _first_visit(folder: str, seen: Set[Tuple[int, int]]) -> bool:
    """Following links, a folder reached twice is walked once (a loop, once)."""
    try:
        info = os.stat(folder)
    except OSError:
        return True
    identity = (info.st_dev, info.st_ino)
    if identity in seen:
        return False
    seen.add(identity)
    return True


def _walk_os(source: str, passed: List[Tuple[str, str, bool]], follow: bool,
             avoid: Optional[_Avoid] = None) -> Iterator[Tuple[str, str, int]]:
    avoid = avoid or _Avoid(None)
    root = os.path.join(source, "")
    seen: Set[Tuple[int, int]] = set()
    walk = os.walk(source, followlinks=follow, onerror=lambda e: passed.append((e.filename, UNREADABLE, True)))
    for folder, folders, files in walk:
        if follow and not _first_visit(folder, seen):
            folders.clear()
            continue
        if avoid.is_it(folder):
            passed.append((folder, DESTINATION, False))
            folders.clear()
            continue
        into = [d for d in folders if os.path.islink(os.path.join(folder, d)) and avoid.holds(os.path.join(folder, d))]
        links = [] if follow else [d for d in folders if os.path.islink(os.path.join(folder, d))]
        folders[:] = sorted(d for d in folders if d not in links and d not in into)
        below = "" if folder == source else (folder[len(root):] if folder.startswith(root) else
                                              os.path.relpath(folder, source))
        for name in sorted(files + links + into):
            path = os.path.join(folder, name)
            if name in into:
                passed.append((path, DESTINATION, False))
                continue
            try:
                info = os.stat(path) if follow else os.lstat(path)
            except OSError:
                passed.append((path, DANGLING if os.path.islink(path) else VANISHED, True))
                continue
            relative = os.path.join(below, name) if below else name
            if stat.S_ISLNK(info.st_mode):
                passed.append((path, NOT_FOLLOWED, False))
            elif stat.S_ISREG(info.st_mode):
                yield path, relative, info.st_size
            elif not stat.S_ISDIR(info.st_mode):
                passed.append((path, NOT_A_FILE, False))
