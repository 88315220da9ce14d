"""The exceptions: one base, ZelError, carrying the library's status and the failure's
cause, a class per status that is also the built-in exception an ordinary ``except``
clause expects, and for a failure of the system the class of its errno as well
(FileNotFoundError, IsADirectoryError, PermissionError, ...), as open() raises."""
import errno
import os
from typing import Dict, Optional, Tuple, Type

OK = 0
CANNOT_OPEN = 1
REFUSED = 2
PASS_FAILED = 3
KEY_SETTING = 4
BUFFER_TOO_SMALL = 5


class ZelError(Exception):
    """A zel call failed. ``status`` is the library's status, the number the zel
    program exits with (1 cannot open, 2 refused, 3 pass failed, 4 key setting,
    5 buffer too small)."""

    status: int = 0
    #: why: "system" (see errno), "malformed", "too_large", "not_regular", "overlap",
    #: "argument", "same_file", "kernel", "small_buffer", "changed", "name_taken",
    #: "count", or "" when not known
    cause: str = ""

    def __init__(self, *args: object, status: "int | None" = None) -> None:
        super().__init__(*args)
        if status is not None:
            self.status = status

    def __str__(self) -> str:
        # An OSError with a filename but no errno would show "[Errno None] None".
        if isinstance(self, OSError) and self.errno is None and self.args:
            return str(self.args[0])
        return super().__str__()


class CannotOpenError(ZelError, OSError):
    """The input cannot be opened, or the output cannot be created (status 1)."""

    status = CANNOT_OPEN


class RefusedError(ZelError, ValueError):
    """Not a well-formed encoding, too large for the format, or not a regular file
    (status 2)."""

    status = REFUSED


class PassFailedError(ZelError, OSError):
    """Reading, writing, flushing or allocating failed mid-pass; no incomplete
    output was left under the name (status 3)."""

    status = PASS_FAILED


class KeySettingError(ZelError, ValueError):
    """The key setting (ZEL_KEY, ZEL_KEY_FILE, or a key file) is missing or
    malformed (status 4)."""

    status = KEY_SETTING


class BufferTooSmallError(ZelError, ValueError):
    """The ``out=`` buffer cannot hold the result (status 5)."""

    status = BUFFER_TOO_SMALL


BY_STATUS = {
    CANNOT_OPEN: CannotOpenError,
    REFUSED: RefusedError,
    PASS_FAILED: PassFailedError,
    KEY_SETTING: KeySettingError,
    BUFFER_TOO_SMALL: BufferTooSmallError,
}


# The library's causes (zel.h's ZEL_CAUSE_), each with the text its refusal gives.
SYSTEM = 1
CAUSES: Dict[int, Tuple[str, str]] = {
    0: ("", ""),
    SYSTEM: ("system", "a system call failed"),
    2: ("malformed", "not a well-formed encoding (its length and its header disagree, or it ends early)"),
    3: ("too_large", f"too large for the format (more than {4294967287:,} plain bytes)"),
    4: ("not_regular", "not a regular file (its size must be known first)"),
    5: ("overlap", "the output buffer overlaps the input"),
    6: ("argument", "an argument the call does not take"),
    7: ("same_file", "the output is the input, or a file the run must not write"),
    8: ("kernel", "ZEL_KERNEL names a kernel this build or processor lacks"),
    9: ("small_buffer", "the output buffer is too small"),
    10: ("changed", "the input changed while it was read"),
    11: ("name_taken", "another writer took the output's name meanwhile"),
    12: ("count", "more or fewer bytes than declared"),
}
_STATUS_TEXT = {
    CANNOT_OPEN: "cannot open the input or create the output",
    REFUSED: "refused",
    PASS_FAILED: "the pass failed; no output was left",
    KEY_SETTING: "the key setting is missing or malformed",
    BUFFER_TOO_SMALL: "the output buffer is too small",
}
_KIN: Dict[Tuple[Type[ZelError], Type[OSError]], Type[ZelError]] = {}


def _with_kin(base: Type[ZelError], kin: Type[OSError]) -> Type[ZelError]:
    """The status's class that is also the errno's (CannotOpenError and
    FileNotFoundError), made once per pair."""
    if not issubclass(base, OSError) or kin is OSError:
        return base
    made = _KIN.get((base, kin))
    if made is None:
        made = type(kin.__name__, (base, kin), {"__module__": __name__, "__doc__": f"{base.__doc__}\n\nAlso a {kin.__name__}."})
        _KIN[(base, kin)] = made
    return made


def make_error(status: int, cause: int, error_number: int, filename: object,
               detail: Optional[str]) -> ZelError:
    """The exception of a failure: status and cause from the library, the errno of a
    failed system call (0: none known), the file it concerns (or None)."""
    base = BY_STATUS.get(status, ZelError)
    name, text = CAUSES.get(cause, ("", ""))
    error: ZelError
    if name == "name_taken":  # as open(..., "x") says it
        cause, error_number = SYSTEM, errno.EEXIST
    if cause == SYSTEM and error_number and issubclass(base, OSError):
        kin = type(OSError(error_number, ""))
        strerror = os.strerror(error_number) + (f" ({detail})" if detail else "")
        cls = _with_kin(base, kin)
        error = cls(error_number, strerror, filename) if filename is not None else cls(error_number, strerror)
    else:
        message = text or _STATUS_TEXT.get(status, "failed")
        if cause == SYSTEM and not error_number:
            message = _STATUS_TEXT.get(status, message)
        if detail:
            # With no cause known, the caller's detail says all there is.
            message = f"{message}: {detail}" if text else detail
        if filename is not None:
            message = f"{message}: {os.fsdecode(filename) if isinstance(filename, bytes) else filename!s}"
        error = base(message)
        if filename is not None:
            error.filename = filename  # type: ignore[attr-defined]
    if base is ZelError:
        error.status = status
    error.cause = name
    return error
