"""Makes compression="zel" known to fsspec in every Dask process that has the zel
package, with no import by hand on each worker: Dask loads the entry points of the
group "dask.sizeof" in every client, scheduler and worker process, and this one
imports zel, which registers the compression. It lives outside the package so that
loading it can never fail, which would stop Dask's own import."""
from typing import Any


def register(sizeof: Any) -> None:
    """The entry point: sizeof is Dask's, and left alone."""
    try:
        import zel  # noqa: F401  (registers compression="zel" where fsspec is there)
    except Exception:  # a broken zel must not break Dask; its own import says why
        pass
