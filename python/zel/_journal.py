"""The batch journal, in zelkit's format: an append-only text file, one line a file,
written only once the file's output is durable and has its name. Fields are separated
by tabs; a tab, a newline or a backslash in a path is written as \\t, \\n or \\\\.

    journal 2 <mode> <key check> <new key check> <options>   the first line
    claim <output>                                      the output is the batch's own
    done <source> <size> <mtime-ns> <output> <size> <reason>
    failed <source> <size> <mtime-ns> <output> <size> <reason>

A last line without its newline (a run stopped while writing it) and any line that
does not parse are ignored. The first line names the batch: its mode, the first block
of an encoding of a fixed block under the key (and the new key of a rekey, "-"
otherwise), never the key, and its options ("suffix=S"); a resume by other means is
refused. The last word about a pair counts: a failed line after a done one takes it
back. The library's journal (batch/journal.cpp) reads and writes the same lines, and
one table of cases (tests/journal_cases.txt) holds both to them."""
import os
from dataclasses import dataclass, field
from typing import Any, Dict, Iterable, Optional, Set, Tuple

JOURNAL_NAME = ".zelkit-journal"
KEY_CHECK_BLOCK = b"zeljrnl2"
_HEADER_WORD, _HEADER_VERSION = "journal", "2"


def escape(text: str) -> str:
    return text.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")


def unescape(text: str) -> Optional[str]:
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\":
            i += 1
            if i == len(text):
                return None
            c = {"t": "\t", "n": "\n", "\\": "\\"}.get(text[i])
            if c is None:
                return None
        out.append(c)
        i += 1
    return "".join(out)


def key_check(key: Any) -> str:
    from . import _zel
    return bytes(_zel.encode(KEY_CHECK_BLOCK, key))[4:12].hex()


@dataclass(frozen=True)
class Header:
    mode: str
    key_check: str
    new_key_check: str = "-"
    options: str = ""


def header_line(header: Header) -> str:
    return "\t".join([_HEADER_WORD, _HEADER_VERSION, escape(header.mode), escape(header.key_check),
                      escape(header.new_key_check), escape(header.options)])


def parse_header_line(line: str) -> Optional[Header]:
    fields = line.split("\t")
    if len(fields) != 6 or fields[0] != _HEADER_WORD or fields[1] != _HEADER_VERSION:
        return None
    parts = [unescape(f) for f in fields[2:]]
    if any(p is None for p in parts):
        return None
    return Header(*parts)  # type: ignore[arg-type]


def entry_line(done: bool, source: str, source_size: int, source_mtime_ns: int, output: str, output_size: int,
               reason: str) -> str:
    return "\t".join(["done" if done else "failed", escape(source), str(source_size), str(source_mtime_ns),
                      escape(output), str(output_size), escape(reason)])


def claim_line(output: str) -> str:
    return "claim\t" + escape(output)


@dataclass
class JournalState:
    """What a resume needs: the first line ("none" for an empty journal, "earlier"
    for one of the version before it), the stamps of each (source, output) done, the
    outputs claimed, and whether the file ends in a newline."""

    header_kind: str = "none"
    header: Optional[Header] = None
    done: Dict[Tuple[str, str], Tuple[int, int, int]] = field(default_factory=dict)
    claimed: Set[str] = field(default_factory=set)
    ends_in_newline: bool = True


def read_journal(path: str) -> Optional[JournalState]:
    """The journal's state; None when there is none."""
    state = JournalState()
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return None
    state.ends_in_newline = not data or data.endswith(b"\n")
    lines = data.split(b"\n")
    lines.pop()  # after the last newline: empty, or a torn line
    if not lines and data and not (data.startswith(b"journal") or b"journal".startswith(data)):
        state.header_kind = "foreign"  # one line cut short, of no journal
    for number, raw in enumerate(lines):
        text = raw.decode("utf-8", "surrogateescape")
        if number == 0:
            state.header = parse_header_line(text)
            if state.header is not None:
                state.header_kind = "current"
                continue
            state.header_kind = "earlier" if _is_entry(text) else "foreign"
        fields = text.split("\t")
        if fields[0] == "claim" and len(fields) == 2:
            name = unescape(fields[1])
            if name is not None:
                state.claimed.add(name)
        elif fields[0] in ("done", "failed") and len(fields) == 7:
            source, output = unescape(fields[1]), unescape(fields[4])
            try:
                stamps = (int(fields[2]), int(fields[3]), int(fields[5]))
            except ValueError:
                continue
            if source is None or output is None:
                continue
            if fields[0] == "done":
                state.done[(source, output)] = stamps
            else:
                state.done.pop((source, output), None)
    return state


def _is_entry(text: str) -> bool:
    """Whether a line is a claim, done or failed line."""
    fields = text.split("\t")
    if fields[0] == "claim" and len(fields) == 2:
        return unescape(fields[1]) is not None
    if fields[0] not in ("done", "failed") or len(fields) != 7:
        return False
    return all(unescape(fields[i]) is not None for i in (1, 4, 6)) and all(
        f.lstrip("-").isdigit() for f in (fields[2], fields[3], fields[5]))


def same_batch(state: JournalState, ours: Header) -> str:
    """"same", or why the journal's batch is not ours: "key", "options", "earlier",
    "foreign" (not a journal at all)."""
    if state.header_kind in ("earlier", "foreign"):
        return state.header_kind
    theirs = state.header
    if theirs is None:
        return "same"
    if (theirs.mode, theirs.options) != (ours.mode, ours.options):
        return "options"
    if (theirs.key_check, theirs.new_key_check) != (ours.key_check, ours.new_key_check):
        return "key"
    return "same"


class JournalWriter:
    """Appends whole lines, each group made durable before the call returns. With a
    header, the journal is started again with it as its first line."""

    def __init__(self, path: str, ends_in_newline: bool = True, header: Optional[Header] = None) -> None:
        folder = os.path.dirname(os.path.abspath(path))
        os.makedirs(folder, exist_ok=True)
        self.path = path
        flags = os.O_WRONLY | os.O_APPEND | os.O_CREAT | (os.O_TRUNC if header is not None else 0)
        self._fd = os.open(path, flags, 0o666)
        # A torn last line is closed off so that the next line stands on its own.
        self._lead = b"" if ends_in_newline or header is not None else b"\n"
        if header is not None:
            self.append([header_line(header)])

    def append(self, lines: Iterable[str]) -> None:
        data = self._lead + b"".join(line.encode("utf-8", "surrogateescape") + b"\n" for line in lines if line)
        self._lead = b""
        if not data:
            return
        view = memoryview(data)
        while view:
            view = view[os.write(self._fd, view):]
        os.fsync(self._fd)

    def close(self) -> None:
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1
