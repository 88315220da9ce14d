"""The batch journal, in zelkit's format: an append-only text file, one line a file,
written only once the file's output is durable and has its name. Fields are separated
by tabs; a tab, a newline or a backslash in a path is written as \\t, \\n or \\\\.

    claim <output>                                      the output is the batch's own
    done <source> <size> <mtime-ns> <output> <size> <reason>
    failed <source> <size> <mtime-ns> <output> <size> <reason>

A last line without its newline (a run stopped while writing it) and any line that
does not parse are ignored."""
import os
from dataclasses import dataclass, field
from typing import Dict, Iterable, Optional, Set, Tuple

JOURNAL_NAME = ".zelkit-journal"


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


def entry_line(done: bool, source: str, source_size: int, source_mtime_ns: int, output: str, output_size: int,
               reason: str) -> str:
    return "\t".join(["done" if done else "failed", escape(source), str(source_size), str(source_mtime_ns),
                      escape(output), str(output_size), escape(reason)])


def claim_line(output: str) -> str:
    return "claim\t" + escape(output)


@dataclass
class JournalState:
    """What a resume needs: the stamps of each (source, output) done, the outputs
    claimed, and whether the file ends in a newline."""

    done: Dict[Tuple[str, str], Tuple[int, int, int]] = field(default_factory=dict)
    claimed: Set[str] = field(default_factory=set)
    ends_in_newline: bool = True


def read_journal(path: str) -> JournalState:
    state = JournalState()
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return state
    state.ends_in_newline = not data or data.endswith(b"\n")
    lines = data.split(b"\n")
    lines.pop()  # after the last newline: empty, or a torn line
    for raw in lines:
        try:
            fields = raw.decode("utf-8", "surrogateescape").split("\t")
        except UnicodeDecodeError:
            continue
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


class JournalWriter:
    """Appends whole lines, each group made durable before the call returns."""

    def __init__(self, path: str, ends_in_newline: bool = True) -> None:
        folder = os.path.dirname(os.path.abspath(path))
        os.makedirs(folder, exist_ok=True)
        self.path = path
        self._fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o666)
        # A torn last line is closed off so that the next line stands on its own.
        self._lead = b"" if ends_in_newline else b"\n"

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
