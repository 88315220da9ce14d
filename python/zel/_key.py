"""Keys: from 16 hexadecimal digits, 8 bytes, a key file, or the zel program's
environment settings (ZEL_KEY, ZEL_KEY_FILE)."""
import os
from typing import Mapping, Optional, Union

from . import _zel
from ._errors import KeySettingError

KEY_FILE_MAX_BYTES = 4096
_SPACE = b" \t\n\r\v\f"


class Key(_zel.Key):
    """A zel key of 8 bytes (k0 first).

    ``Key("0011223344556677")`` from 16 hexadecimal digits, ``Key(b"\\x00...")`` from 8
    bytes; ``Key.from_file(path)`` and ``Key.from_environment()`` as the zel program
    reads its key. Neither ``repr()`` nor ``str()`` shows it; ``reveal()`` gives the
    bytes. Keys compare equal when their bytes do; they pickle (in the clear), so
    that they can travel to worker processes."""

    __slots__ = ()

    @classmethod
    def from_file(cls, path: "Union[str, os.PathLike[str]]") -> "Key":
        """The key in a file: 16 hexadecimal digits, optionally followed by white
        space, as ZEL_KEY_FILE names it. KeySettingError when unreadable or
        malformed."""
        try:
            with open(path, "rb") as f:
                text = f.read(KEY_FILE_MAX_BYTES + 1)
        except OSError as error:
            raise KeySettingError(f"the key file cannot be read: {error.strerror}") from None
        try:
            digits = text.rstrip(_SPACE)
            if len(text) > KEY_FILE_MAX_BYTES or len(digits) != 16:
                raise ValueError
            return cls(digits.decode("ascii"))
        except ValueError:
            raise KeySettingError("the key file does not hold 16 hexadecimal digits") from None
        finally:
            text = digits = b""  # noqa: F841 (drop the references to the digits)

    @classmethod
    def from_environment(cls, environ: Optional[Mapping[str, str]] = None) -> "Key":
        """The key the zel program would use: ZEL_KEY (16 hexadecimal digits) or the
        file ZEL_KEY_FILE names; exactly one of them set (an empty one counts as
        unset). KeySettingError otherwise."""
        env = os.environ if environ is None else environ
        value, path = env.get("ZEL_KEY", ""), env.get("ZEL_KEY_FILE", "")
        if value and path:
            raise KeySettingError("both ZEL_KEY and ZEL_KEY_FILE are set")
        if path:
            return cls.from_file(path)
        if not value:
            raise KeySettingError("no key: set ZEL_KEY or ZEL_KEY_FILE, or pass key=")
        try:
            return cls(value)
        except ValueError:
            raise KeySettingError("ZEL_KEY does not hold 16 hexadecimal digits") from None


KeyLike = Union[Key, str, bytes, bytearray, memoryview, "os.PathLike[str]", None]


def as_key(value: KeyLike) -> Key:
    """A Key from what a call was given: None for the environment settings, a path
    object for a key file, anything Key() takes."""
    if isinstance(value, Key):
        return value
    if value is None:
        return Key.from_environment()
    if isinstance(value, os.PathLike):
        return Key.from_file(value)
    if isinstance(value, _zel.Key):
        return Key(value)
    return Key(value)
