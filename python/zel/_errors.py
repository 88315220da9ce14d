"""The exceptions: one base, ZelError, carrying the library's status, and a class per
status that is also the built-in exception an ordinary ``except`` clause expects."""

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

    def __init__(self, *args: object, status: "int | None" = None) -> None:
        super().__init__(*args)
        if status is not None:
            self.status = status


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
