"""The batch journal: the library's (zel_journal_* in zel(3)), the one reader and
writer that zelkit, zel.batch (through the library's engine) and the cluster runner's
client all keep, so that any of them resumes another's batch. An append-only text file,
one line a file, written only once the file's output is durable and has its name:

    journal 2 <mode> <key check> <new key check> <options>   the first line
    claim <output>                                      the output is the batch's own
    done <source> <size> <mtime-ns> <output> <size> <reason>
    failed <source> <size> <mtime-ns> <output> <size> <reason>

The names are the paths below the source and the destination; the first line names
the batch (its mode, the first encoded block of a fixed block under the key, never the
key, and its suffix), so that a resume by other means is refused; the last word about
a pair counts."""
from typing import Any, Optional

from . import _zel

JOURNAL_NAME = _zel.JOURNAL_NAME
MODES = {"encode": 0, "decode": 1, "rekey": 2}

Journal = _zel.Journal
entry_line = _zel.journal_entry_line


def open_journal(path: str, mode: str, key: Any, new_key: Any, options: str, resume: bool) -> Any:
    """The journal at path for this batch: with resume read, another batch's refused
    (zel.KeySettingError for another key, zel.CannotOpenError for the rest); without,
    continued when its first line is this batch's, else started again. A file that is
    no journal is refused and left as it is."""
    return _zel.Journal(path, MODES[mode], key, new_key, options, resume)


def journal_options(suffix: str, rule: str) -> str:
    """The options the journal's first line names: the suffix, where the mode has one."""
    return "suffix=" + (suffix if rule != "none" else "")


__all__ = ["JOURNAL_NAME", "Journal", "entry_line", "journal_options", "open_journal", "Optional"]
