"""fsspec: compression="zel" (and inference from the .zel suffix) opens the decoded
or encoded view of a file through zel.open, with the key from the environment
settings (ZEL_KEY or ZEL_KEY_FILE)."""
from typing import Any

import fsspec.compression  # type: ignore[import]


def _zel_file(f: Any, mode: str = "rb", **kwargs: Any) -> Any:
    from ._open import open as zel_open
    return zel_open(f, mode.replace("t", "") or "rb", kwargs.pop("key", None), **kwargs)


if "zel" not in fsspec.compression.compr:
    fsspec.compression.register_compression("zel", _zel_file, "zel")
