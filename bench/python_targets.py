#!/usr/bin/python3
"""The Python package's targets: figures of the zel module and of zel.dask beside each
target. Run by bench/targets.py (sections python and dask) or alone:

    /usr/bin/python3 bench/python_targets.py --build build-bench [--dir /dev/shm/zel-bench-py]
                                             [--only calls,open,threads,dask,kill] [--runs 7]

--build is a Release build tree whose python/ folder holds the module (and whose
libzel/ holds libzel.so, the C calls the module is measured against). A measurement,
never a pass/fail check; nothing in CI or the tests runs it.
"""
import argparse
import ctypes
import os
import random
import shutil
import statistics
import subprocess
import sys
import threading
import time

KEY = "0011223344556677"
SECTIONS = ("calls", "open", "threads", "dask", "kill")


def row(name, figure, unit, target):
    print(f"{name:60s} {figure:10.3f} {unit:6s} target {target}", flush=True)


def best_of(fn, runs, number=1):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        times.append((time.perf_counter() - start) / number)
    return min(times), statistics.median(times)


def calls(zel, build, runs):
    key = zel.Key(KEY)
    lib = ctypes.CDLL(os.path.join(build, "libzel", "libzel.so"))
    lib.zel_decode_buffer.argtypes = [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p,
                                      ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t)]
    plain = os.urandom(16 << 20)
    coded = zel.encode(plain, key)
    src = (ctypes.c_char * len(coded)).from_buffer_copy(coded)
    dst = (ctypes.c_char * len(plain))()
    got = ctypes.c_size_t()
    raw_key = key.reveal()

    def c_call():
        assert lib.zel_decode_buffer(raw_key, src, len(coded), dst, len(plain), ctypes.byref(got)) == 0

    out = bytearray(len(plain))
    ratios, ratios_out = [], []
    for _ in range(runs):
        c = best_of(c_call, 5)[0]
        p = best_of(lambda: zel.decode(coded, key), 5)[0]
        q = best_of(lambda: zel.decode(coded, key, out=out), 5)[0]
        ratios.append(p / c)
        ratios_out.append(q / c)
    row("zel.decode of 16 MiB / the C buffer call (new bytes)", statistics.median(ratios), "", "<= 1.1")
    row("zel.decode(out=) of 16 MiB / the C buffer call", statistics.median(ratios_out), "", "<= 1.1")
    small = zel.encode(os.urandom(64), key)
    figures = [best_of(lambda: zel.decode(small, key), 1, 200000)[0] * 1e6 for _ in range(runs)]
    row("zel.decode of 64 bytes, a Key", statistics.median(figures), "us", "<= 0.6 us")
    figures = [best_of(lambda: zel.decode(small, KEY), 1, 200000)[0] * 1e6 for _ in range(runs)]
    row("zel.decode of 64 bytes, the key as 16 hex digits", statistics.median(figures), "us", "<= 0.7 us")
    figures = [best_of(lambda: zel.encode(small[:64], key), 1, 200000)[0] * 1e6 for _ in range(runs)]
    row("zel.encode of 64 bytes, a Key", statistics.median(figures), "us", "(beside it)")


def open_reads(zel, folder, runs):
    key = zel.Key(KEY)
    path = os.path.join(folder, "p256.zel")
    plain = os.urandom(256 << 20)
    with open(path, "wb") as f:
        f.write(zel.encode(plain, key))
    plain_path = os.path.join(folder, "p256")
    with open(plain_path, "wb") as f:
        f.write(plain)
    del plain
    # One processor for every thread of the process (the library's helpers too), as
    # the target is set: the decode itself is then the difference.
    cpus = os.sched_getaffinity(0)

    def pin(allowed):
        for task in os.listdir("/proc/self/task"):
            try:
                os.sched_setaffinity(int(task), allowed)
            except OSError:
                pass

    pin({min(cpus)})
    ratios = []
    try:
        for _ in range(runs):
            start = time.perf_counter()
            with zel.open(path, "rb", key) as f:
                f.read()
            a = time.perf_counter() - start
            start = time.perf_counter()
            with open(plain_path, "rb") as f:
                f.read()
            b = time.perf_counter() - start
            ratios.append(a / b)
    finally:
        pin(cpus)
    row("zel.open(p).read() of 256 MiB / open() of the plain file, one processor", statistics.median(ratios), "",
        "<= 1.3")
    rng = random.Random(1)
    size = 256 << 20
    offsets = [rng.randrange(size - 4096) for _ in range(20000)]

    def seeks(f):
        times = []
        for offset in offsets:
            start = time.perf_counter_ns()
            f.seek(offset)
            f.read(4096)
            times.append(time.perf_counter_ns() - start)
        return statistics.median(times) / 1000

    with open(plain_path, "rb") as f:
        plain_figure = seeks(f)
    with zel.open(path, "rb", key) as f:
        figure = seeks(f)
    print(f"{'':60s} (open() of the plain file: {plain_figure:.2f} us)")
    row("random 4 KiB seek + read, 256 MiB file, median of 20,000", figure, "us", "<= 4 us")
    os.unlink(path)
    os.unlink(plain_path)


def thread_ratio(zel, key, buffers, rounds, runs):
    """Decoding every buffer `rounds` times on one thread against one thread a buffer,
    the same total work: the median of the best-of-one ratios."""

    def one_thread():
        for _ in range(rounds):
            for b in buffers:
                zel.decode(b, key)

    def a_thread_each():
        def work(b):
            for _ in range(rounds):
                zel.decode(b, key)

        ts = [threading.Thread(target=work, args=(b,)) for b in buffers]
        for t in ts:
            t.start()
        for t in ts:
            t.join()

    return statistics.median(best_of(one_thread, 1)[0] / best_of(a_thread_each, 1)[0]
                             for _ in range(max(3, runs // 2)))


def threads(zel, runs):
    key = zel.Key(KEY)
    print(f"{'':60s} (processors usable: {len(os.sched_getaffinity(0))})")
    # A quarter of a second of work or more on one thread, so that starting the
    # threads is no part of the figure.
    for size in (16 << 10, 64 << 10, 256 << 10, 1 << 20, 16 << 20):
        buffers = [zel.encode(os.urandom(size), key) for _ in range(8)]
        rounds = max(4, (2 << 30) // (8 * size))
        target = ">= 4x on 8+ processors" if size == 256 << 10 else ">= 0.95x"
        row(f"8 threads / one thread, same work, {size >> 10} KiB buffers", thread_ratio(zel, key, buffers, rounds, runs),
            "x", target)


def make_tree(root, count, size):
    block = os.urandom(size)
    for i in range(count):
        sub = os.path.join(root, f"d{i % 20}")
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, f"f{i}"), "wb") as f:
            f.write(block[i % 97:] + block[:i % 97])


def dask_runs(zel, folder, build, runs):
    import zel.dask
    from distributed import Client, LocalCluster
    key = zel.Key(KEY)
    big = os.path.join(folder, "big")
    make_tree(big, 2000, 1 << 20)

    def on_cluster(workers, src, dst):
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None,
                          host="127.0.0.1") as cluster, Client(cluster) as client:
            figures = []
            for _ in range(max(2, runs // 3)):
                shutil.rmtree(dst, ignore_errors=True)
                start = time.perf_counter()
                summary = zel.dask.run("encode", [src], dst, key, client=client)
                figures.append(time.perf_counter() - start)
                assert summary.ok, summary
            return min(figures)

    one = on_cluster(1, big, os.path.join(folder, "big-out"))
    four = on_cluster(4, big, os.path.join(folder, "big-out"))
    print(f"{'':60s} (1 worker {one:.2f} s, 4 workers {four:.2f} s)")
    row("Dask, 4 single-thread workers / 1 worker, 2,000 x 1 MiB", one / four, "x", ">= 3.2x")
    shutil.rmtree(big)
    shutil.rmtree(os.path.join(folder, "big-out"), ignore_errors=True)
    small = os.path.join(folder, "small")
    make_tree(small, 20000, 64 << 10)
    four = on_cluster(4, small, os.path.join(folder, "small-out"))
    zelkit = os.path.join(build, "zelkit")
    if os.path.exists(zelkit):
        figures = []
        for _ in range(max(2, runs // 3)):
            out = os.path.join(folder, "small-kit")
            shutil.rmtree(out, ignore_errors=True)
            start = time.perf_counter()
            subprocess.run([zelkit, "encode", small, "-o", out, "-j4", "--quiet"], check=True,
                           env=dict(os.environ, ZEL_KEY=KEY))
            figures.append(time.perf_counter() - start)
        kit = min(figures)
        print(f"{'':60s} (zelkit -j4 {kit:.2f} s, 4 workers {four:.2f} s)")
        row("Dask, 4 single-thread workers / zelkit -j4, 20,000 x 64 KiB", kit / four, "x", ">= 0.8x")
    else:
        print(f"{'':60s} (4 workers {four:.2f} s; no zelkit in {build} to compare with)")
    shutil.rmtree(small)


def scheduler_killed(zel, folder, runs):
    """zel.dask's command on a dask-scheduler with two workers, the scheduler SIGKILLed
    once the first shard is journalled: the time from the kill to the command's exit,
    and its status, ten times."""
    def start(args, **kwargs):
        return subprocess.Popen([sys.executable, *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                **kwargs)

    def line_with(process, needle):
        for line in process.stdout:
            if needle in line:
                threading.Thread(target=process.stdout.read, daemon=True).start()
                return line
        raise RuntimeError(f"{needle!r} never came")

    src = os.path.join(folder, "kill-src")
    make_tree(src, 300, 200000)
    env = dict(os.environ, ZEL_KEY=KEY, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    figures, statuses = [], []
    for _ in range(10):
        dst = os.path.join(folder, "kill-dst")
        shutil.rmtree(dst, ignore_errors=True)
        processes = []
        try:
            scheduler = start(["-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
                               "--no-dashboard"], env=env)
            processes.append(scheduler)
            address = line_with(scheduler, "Scheduler at:").split("Scheduler at:")[1].strip()
            for _ in range(2):
                worker = start(["-m", "distributed.cli.dask_worker", address, "--nthreads", "1", "--no-dashboard",
                                "--no-nanny", "--host", "127.0.0.1"], env=env)
                processes.append(worker)
                line_with(worker, "Registered to:")
            client = start(["-m", "zel.dask", "encode", src, "-o", dst, "--shard-files", "2", "--scheduler", address],
                           env=env)
            processes.append(client)
            journal = os.path.join(dst, ".zelkit-journal")
            while client.poll() is None:
                if os.path.exists(journal) and b"\ndone\t" in open(journal, "rb").read():
                    break
                time.sleep(0.005)
            scheduler.kill()
            killed = time.perf_counter()
            try:
                client.communicate(timeout=600)
                figures.append(time.perf_counter() - killed)
            except subprocess.TimeoutExpired:
                figures.append(float("inf"))
            statuses.append(client.returncode)
        finally:
            for p in processes:
                if p.poll() is None:
                    p.kill()
                p.wait()
    shutil.rmtree(src, ignore_errors=True)
    shutil.rmtree(os.path.join(folder, "kill-dst"), ignore_errors=True)
    print(f"{'':60s} (statuses {statuses}; seconds {', '.join(f'{f:.1f}' for f in figures)})")
    row("zel.dask, scheduler killed: longest time to a non-zero exit", max(figures), "s", "<= 60 s, 10 of 10")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--dir", default="/dev/shm/zel-bench-py")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--only", default=",".join(SECTIONS))
    args = ap.parse_args()
    only = set(args.only.split(","))
    build = os.path.abspath(args.build)
    sys.path.insert(0, os.path.join(build, "python"))
    import zel
    print(f"zel {zel.__version__} from {os.path.dirname(zel.__file__)}, python {sys.executable} "
          f"{sys.version.split()[0]}", flush=True)
    os.makedirs(args.dir, exist_ok=True)
    try:
        if "calls" in only:
            calls(zel, build, args.runs)
        if "open" in only:
            open_reads(zel, args.dir, args.runs)
        if "threads" in only:
            threads(zel, args.runs)
        if "dask" in only:
            dask_runs(zel, args.dir, build, args.runs)
        if "kill" in only:
            scheduler_killed(zel, args.dir, args.runs)
    finally:
        shutil.rmtree(args.dir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
