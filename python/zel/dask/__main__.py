"""python3 -m zel.dask encode|decode|rekey SRC... -o DST [options]: zelkit's batch on a
Dask cluster (--scheduler) or in this process. Exit status 0 when every file is done,
6 when some failed, 1 when the setup failed, 4 for the key setting, 7 for usage."""
import argparse
import sys
from typing import List, Optional

from .._errors import KeySettingError
from .._key import Key
from .._run import print_summary
from . import run

DONE, CANNOT_OPEN, KEY_SETTING, SOME_FAILED, USAGE = 0, 1, 4, 6, 7


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> None:  # type: ignore[override]
        self.print_usage(sys.stderr)
        print(f"zel.dask: {message}", file=sys.stderr)
        sys.exit(USAGE)


def _parser() -> argparse.ArgumentParser:
    p = _Parser(prog="python3 -m zel.dask", description=__doc__.split("\n\n")[0])
    p.add_argument("command", choices=["encode", "decode", "rekey"])
    p.add_argument("sources", nargs="*", metavar="SRC")
    p.add_argument("-o", dest="output", required=True, metavar="DST")
    p.add_argument("--files-from", metavar="LIST")
    p.add_argument("-0", dest="nul", action="store_true", help="the list is NUL-separated")
    p.add_argument("--suffix", default="", metavar="S")
    p.add_argument("-j", dest="threads", type=int, default=0, metavar="N", help="threads with no scheduler")
    p.add_argument("--force", action="store_true")
    p.add_argument("--no-key-check", action="store_true")
    p.add_argument("--resume", action="store_true")
    p.add_argument("--journal", metavar="F")
    p.add_argument("--fail-fast", action="store_true")
    p.add_argument("--follow", action="store_true")
    p.add_argument("--key-file", metavar="F")
    p.add_argument("--to-key-file", metavar="NEW")
    p.add_argument("--scheduler", metavar="tcp://HOST:PORT")
    p.add_argument("--shard-bytes", type=int, default=64 << 20, metavar="N")
    p.add_argument("--shard-files", type=int, default=1024, metavar="N")
    group = p.add_mutually_exclusive_group()
    group.add_argument("--progress", action="store_true")
    group.add_argument("--quiet", action="store_true")
    return p


def main(argv: Optional[List[str]] = None) -> int:
    args = _parser().parse_args(argv)
    if not args.sources and not args.files_from:
        _parser().error("no sources")
    if args.command == "rekey" and not args.to_key_file:
        _parser().error("rekey needs --to-key-file NEW")
    try:
        key = Key.from_file(args.key_file) if args.key_file else Key.from_environment()
        new_key = Key.from_file(args.to_key_file) if args.to_key_file else None
    except KeySettingError as error:
        print(f"zel.dask: {error}", file=sys.stderr)
        return KEY_SETTING
    listed: List[str] = []
    if args.files_from:
        try:
            with open(args.files_from, "rb") as f:
                data = f.read().decode("utf-8", "surrogateescape")
        except OSError as error:
            print(f"zel.dask: {args.files_from}: {error.strerror}", file=sys.stderr)
            return CANNOT_OPEN
        listed = [p for p in data.split("\0" if args.nul else "\n") if p]
    done = [0]

    def progress(result: dict) -> None:
        done[0] += 1
        if args.progress:
            print(f"\r{done[0]} files", end="", file=sys.stderr, flush=True)

    try:
        summary = run(args.command, args.sources, args.output, key, new_key=new_key, listed=listed,
                      suffix=args.suffix, journal=args.journal, resume=args.resume, force=args.force,
                      fail_fast=args.fail_fast, follow=args.follow, scheduler=args.scheduler, threads=args.threads,
                      shard_bytes=args.shard_bytes, shard_files=args.shard_files, on_result=progress,
                      check_key=not args.no_key_check)
    except KeySettingError as error:  # a resume with another key than the journal's batch had
        print(f"zel.dask: {error}", file=sys.stderr)
        return KEY_SETTING
    except OSError as error:
        print(f"zel.dask: {error}", file=sys.stderr)
        return CANNOT_OPEN
    if args.progress:
        print(file=sys.stderr)
    if not args.quiet or not summary.ok:
        print_summary(summary)
    return DONE if summary.ok else SOME_FAILED


if __name__ == "__main__":
    sys.exit(main())
