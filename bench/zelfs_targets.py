#!/usr/bin/env python3
"""zelfs's speed and memory targets against bindfs (a plain FUSE passthrough) over the
same plain files, data in memory (tmpfs), alternating runs in one series; and its two
correctness figures: wrong bytes over every read, and 30 kill -9s during writes.

    python3 bench/zelfs_targets.py --build BUILD [--dir /dev/shm/...] [--runs 7]

Needs root and /dev/fuse (it runs itself in a private mount namespace, so that its
mounts end with it) and Debian's bindfs. Neither mount keeps its page cache from one
open to the next, so each read starts with nothing cached. A measurement, never a
pass/fail check; bench/targets.py --only zelfs runs it."""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

KEY = "0011223344556677"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INSIDE = "ZELFS_BENCH_NAMESPACE"


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, **kw)


def is_mounted(path):
    path = os.path.realpath(path)
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == path for line in f)


class Mounted:
    """A FUSE program in the foreground on mnt, for the length of a with block."""

    def __init__(self, cmd, mnt):
        self.mnt = mnt
        os.makedirs(mnt, exist_ok=True)
        self.process = subprocess.Popen(cmd, env=dict(os.environ, ZEL_KEY=KEY), stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while not is_mounted(mnt):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("could not mount: " + " ".join(cmd))
            time.sleep(0.005)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        subprocess.run(["fusermount3", "-u", self.mnt], capture_output=True)
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        if is_mounted(self.mnt):
            subprocess.run(["fusermount3", "-u", "-z", self.mnt], capture_output=True)


def zelfs_mount(zelfs, src, mnt, *options):
    return Mounted([zelfs, "-f", *options, src, mnt], mnt)


def bindfs_mount(src, mnt):
    return Mounted(["bindfs", "-f", src, mnt], mnt)


def timed(cmd):
    start = time.perf_counter()
    run(cmd, shell=isinstance(cmd, str))
    return time.perf_counter() - start


def series(name, a, b, runs, target):
    """a and b (callables giving seconds) in turn, a warm-up each; the median of the
    pairwise ratios a/b."""
    a(), b()
    ta, tb, ratios = [], [], []
    for _ in range(runs):
        x, y = a(), b()
        ta.append(x)
        tb.append(y)
        ratios.append(x / y)
    print(f"{name:60s} {statistics.median(ta):10.6f} s vs {statistics.median(tb):10.6f} s   ratio "
          f"{statistics.median(ratios):6.3f}   target {target}", flush=True)


def make_random(path, size):
    if not os.path.exists(path) or os.path.getsize(path) != size:
        with open(path, "wb") as f:
            for _ in range(size >> 20):
                f.write(os.urandom(1 << 20))
            f.write(os.urandom(size & ((1 << 20) - 1)))


def random_read_latency(path, count, seed):
    """The median of count 4 KiB preads at fresh page offsets: O_DIRECT, so that each goes
    to the FUSE program whatever either mount keeps cached."""
    pages = os.path.getsize(path) // 4096
    offsets = random.Random(seed).sample(range(pages), count)
    fd = os.open(path, os.O_RDONLY | os.O_DIRECT)
    try:
        times = []
        for page in offsets:
            start = time.perf_counter()
            os.pread(fd, 4096, page * 4096)
            times.append(time.perf_counter() - start)
    finally:
        os.close(fd)
    return statistics.median(times)


def peak_rss_of(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


PARTS = ("check", "cat", "random", "reverse", "find", "cp", "rss", "kill")


def figures(build, d, runs, only):
    zelfs, zel = os.path.join(build, "zelfs"), os.path.join(build, "zel")
    env = dict(os.environ, ZEL_KEY=KEY)
    plain_dir, enc_dir = os.path.join(d, "plain"), os.path.join(d, "enc")
    mnt, mnt2 = os.path.join(d, "mnt"), os.path.join(d, "mnt2")
    for folder in (plain_dir, enc_dir, mnt, mnt2):
        os.makedirs(folder, exist_ok=True)
    big = os.path.join(plain_dir, "big")
    make_random(big, 512 << 20)
    if not os.path.exists(os.path.join(enc_dir, "big.zel")):
        run([zel, "e", big, os.path.join(enc_dir, "big.zel")], env=env)

    if "check" in only:
        # Every byte of each view against the files themselves.
        with zelfs_mount(zelfs, enc_dir, mnt):
            wrong_forward = subprocess.run(["cmp", os.path.join(mnt, "big"), big]).returncode
        with zelfs_mount(zelfs, plain_dir, mnt, "--reverse"):
            wrong_reverse = subprocess.run(["cmp", os.path.join(mnt, "big.zel"),
                                            os.path.join(enc_dir, "big.zel")]).returncode
        print(f"{'wrong bytes, 512 MiB forward and reverse (cmp)':60s} "
              f"{'none' if wrong_forward == wrong_reverse == 0 else 'SOME'}   target 0", flush=True)
    if "cat" in only:
        with zelfs_mount(zelfs, enc_dir, mnt), bindfs_mount(plain_dir, mnt2):
            series("cat 512 MiB, forward view / bindfs", lambda: timed(f"cat {mnt}/big > /dev/null"),
                   lambda: timed(f"cat {mnt2}/big > /dev/null"), runs, "<= 1.1")
    if "random" in only:
        # Fresh offsets every run: a seed of its own for each.
        seeds = iter(range(1, 10 * runs))
        with zelfs_mount(zelfs, enc_dir, mnt), bindfs_mount(plain_dir, mnt2):
            series("random 4 KiB reads (2,000 fresh), median, forward / bindfs",
                   lambda: random_read_latency(os.path.join(mnt, "big"), 2000, next(seeds)),
                   lambda: random_read_latency(os.path.join(mnt2, "big"), 2000, next(seeds)), runs, "<= 1.2")
    if "reverse" in only:
        with zelfs_mount(zelfs, plain_dir, mnt, "--reverse"), bindfs_mount(plain_dir, mnt2):
            series("cat 512 MiB, reverse view / bindfs", lambda: timed(f"cat {mnt}/big.zel > /dev/null"),
                   lambda: timed(f"cat {mnt2}/big > /dev/null"), runs, "<= 1.2")
    if "find" in only:
        find_figures(build, zelfs, d, mnt, mnt2, env, runs)
    if "cp" in only:
        cp_figures(zelfs, zel, big, d, mnt, mnt2, env, runs)
    if "rss" in only:
        rss_figure(zelfs, zel, big, d, mnt, env)
    if "kill" in only:
        kill_figure(zelfs, zel)


def find_figures(build, zelfs, d, mnt, mnt2, env, runs):

    # 10,000 files, each of a few KiB, both ways; freshly mounted for each find.
    tree_plain, tree_enc = os.path.join(d, "tree-plain"), os.path.join(d, "tree-enc")
    if not os.path.isdir(tree_enc):
        block = os.urandom(8192)
        for i in range(10000):
            folder = os.path.join(tree_plain, "d%03d" % (i // 100))
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "f%05d" % i), "wb") as f:
                f.write(block[:1000 + i % 4096])
        run([os.path.join(build, "zelkit"), "encode", tree_plain, "-o", tree_enc, "--suffix", ".zel", "--quiet"],
            env=env)

    def find_in(mount, where):
        def measure():
            with mount():
                return timed(f"find {where} -printf '%s\\n' > /dev/null")
        return measure

    series("find -printf %s, 10,000 files, fresh mount, forward / bindfs",
           find_in(lambda: zelfs_mount(zelfs, tree_enc, mnt), mnt),
           find_in(lambda: bindfs_mount(tree_plain, mnt2), mnt2), runs, "<= 1.3")


def cp_figures(zelfs, zel, big, d, mnt, mnt2, env, runs):
    # cp into the writing view: cp returns once zelfs has encoded the file (at its close).
    out_enc, out_plain = os.path.join(d, "out-enc"), os.path.join(d, "out-plain")
    for folder in (out_enc, out_plain):
        os.makedirs(folder, exist_ok=True)

    def cp_into(target, folder):
        def measure():
            for name in os.listdir(folder):
                os.remove(os.path.join(folder, name))
            return timed(["cp", big, target])
        return measure

    with zelfs_mount(zelfs, out_enc, mnt, "-o", "rw"), bindfs_mount(out_plain, mnt2):
        series("cp 512 MiB into the mount (-o rw), encoded / bindfs", cp_into(os.path.join(mnt, "big"), out_enc),
               cp_into(os.path.join(mnt2, "big"), out_plain), runs, "<= 1.6")
        wrong_written = subprocess.run(["cmp", os.path.join(mnt, "big"), big]).returncode
    run([zel, "d", os.path.join(out_enc, "big.zel"), os.path.join(out_plain, "check")], env=env)
    wrong_written |= subprocess.run(["cmp", os.path.join(out_plain, "check"), big]).returncode
    print(f"{'wrong bytes, 512 MiB written through -o rw (view and zel d)':60s} "
          f"{'none' if wrong_written == 0 else 'SOME'}   target 0", flush=True)
    shutil.rmtree(out_enc)
    shutil.rmtree(out_plain)


def rss_figure(zelfs, zel, big, d, mnt, env):
    # Peak RSS: 8 readers on 8 files of 64 MiB at once.
    eight = os.path.join(d, "eight")
    os.makedirs(eight, exist_ok=True)
    for i in range(8):
        target = os.path.join(eight, "f%d.zel" % i)
        if not os.path.exists(target):
            run(["sh", "-c", f"head -c {64 << 20} {big} > {d}/part && {zel} e {d}/part {target}"], env=env)
    with zelfs_mount(zelfs, eight, mnt) as mounted:
        readers = [subprocess.Popen(["cat", os.path.join(mnt, "f%d" % i)], stdout=subprocess.DEVNULL)
                   for i in range(8)]
        for reader in readers:
            reader.wait()
        rss = peak_rss_of(mounted.process.pid)
    print(f"{'zelfs peak RSS, 8 readers of 8 files at once':60s} {rss:9.1f} MiB{'':30s}target <= 64 MiB",
          flush=True)


def kill_figure(zelfs, zel):
    # 30 kill -9s during writes: the test's own case, with 30 rounds.
    kills = subprocess.run([sys.executable, os.path.join(ROOT, "tests", "zelfs", "zelfs_test.py"), zelfs, zel,
                            os.path.join(ROOT, "tests", "data"),
                            "WritingView.test_kill_9_leaves_the_old_file_or_the_new_one_whole"],
                           env=dict(os.environ, ZELFS_KILLS="30", ZELFS_KILL_SEED="30"), capture_output=True, text=True)
    outcomes = [line for line in (kills.stdout + kills.stderr).splitlines() if "outcomes" in line]
    if kills.returncode != 0:
        print((kills.stdout + kills.stderr)[-3000:])
    print(f"{'30 kill -9s during writes':60s} {'all old-whole or new-whole' if kills.returncode == 0 else 'TORN'}"
          f"   ({outcomes[0].strip() if outcomes else 'no outcomes'})", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="a build with zelfs, zel and zelkit")
    ap.add_argument("--dir", default="/dev/shm/zelfs-bench", help="data in memory")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--only", default=",".join(PARTS), help="comma-separated: " + ",".join(PARTS))
    args = ap.parse_args()
    if os.environ.get(INSIDE) != "1":
        missing = [why for why, bad in (("not root", os.geteuid() != 0), ("no /dev/fuse", not os.path.exists("/dev/fuse")),
                                        ("no bindfs", shutil.which("bindfs") is None)) if bad]
        if missing:
            print("zelfs: left out (" + ", ".join(missing) + ")")
            return 0
        return subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, *sys.argv],
                              env=dict(os.environ, **{INSIDE: "1"})).returncode
    os.makedirs(args.dir, exist_ok=True)
    print(f"zelfs: data in {args.dir}; {args.runs} runs each; {len(os.sched_getaffinity(0))} cores usable",
          flush=True)
    try:
        figures(os.path.abspath(args.build), args.dir, args.runs, set(args.only.split(",")))
    finally:
        shutil.rmtree(args.dir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
