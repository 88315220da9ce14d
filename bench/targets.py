#!/usr/bin/env python3
"""Builds zel in Release (and the reference build at -O2) and prints each speed and
memory target beside its figure: medians of alternating runs, whole process.

    python3 bench/targets.py [--runs 7] [--dir /dev/shm/zel-bench-CHECKOUT] [--disk-dir DIR]
                             [--cpu 3] [--cpus 3,4] [--cpus3 3,4,5] [--only kernel,small,zelkit,sizes,...]

"kernel" gives every kernel this CPU runs, by name, from one benchmark run; "simd128"
and "avx512" the whole program on that kernel (ZEL_KERNEL); "aarch64" the guest
instructions per byte of each ARM64 kernel under qemu-aarch64, counted by the TCG
plugin in bench/qemu; "wine" the 32-bit Windows build's SSE2 kernel against its
tables under Wine. "zelkit" gives the batch program's trees against cp -r, tar | zstd
and xargs, on two cores and all, and its resume against find; "sizes" one file of
4 KiB to 16 MiB on every processor against one; "zelfs" the FUSE views against bindfs
(bench/zelfs_targets.py, as root where /dev/fuse is).

--dir should be in memory (tmpfs) and --disk-dir on a real disk (by default a folder
in the checkout); the script prints the file system of each. One- and two-core
figures pin both programs to the same CPUs with taskset. Figures depend on the
machine and on whatever else runs on it: this is a measurement, never a pass/fail
check, and nothing in CI or the tests runs it.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KEY = "0011223344556677"
SECTIONS = ("kernel", "one", "two", "simd128", "avx512", "all", "disk", "small", "reference", "openssl", "progress",
            "rss", "library", "python", "dask", "zelkit", "sizes", "zelfs", "aarch64", "wine")


def build(build_dir, extra):
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                    "-DZEL_TESTS=OFF"] + extra, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j", str(min(8, os.cpu_count()))], check=True,
                   stdout=subprocess.DEVNULL)


def wall(cmd, env, prepare=None):
    """A string runs through the shell; a list runs as it is, with no shell or taskset in
    front whose start-up would count as the program's. prepare runs first, untimed."""
    if prepare:
        subprocess.run(prepare, shell=True, check=True)
    start = time.perf_counter()
    subprocess.run(cmd, shell=isinstance(cmd, str), check=True, env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def compare(name, a, b, env, runs, target, prepare_a=None, prepare_b=None):
    """Runs a and b in turn (one warm-up each), prints both medians and the median of
    the pairwise ratios a/b; prepare_a and prepare_b run untimed before each."""
    wall(a, env, prepare_a)
    wall(b, env, prepare_b)
    ta, tb, ratios = [], [], []
    for _ in range(runs):
        x, y = wall(a, env, prepare_a), wall(b, env, prepare_b)
        ta.append(x)
        tb.append(y)
        ratios.append(x / y)
    ratio = statistics.median(ratios)
    print(f"{name:52s} {statistics.median(ta):8.3f} s vs {statistics.median(tb):8.3f} s"
          f"   ratio {ratio:7.3f}  (1/ratio {1 / ratio:6.1f})   target {target}", flush=True)
    return ratio


def peak_rss_mib(cmd, env):
    out = subprocess.run(["/usr/bin/time", "-f", "%M", "sh", "-c", cmd + " >/dev/null 2>&1"], env=env,
                         check=True, capture_output=True, text=True)
    return int(out.stderr.strip().splitlines()[-1]) / 1024


def kernel_figures(bench, cpu, runs):
    """Every kernel's encode on 32768 blocks, one pinned core, in one benchmark run whose
    repetitions interleave the kernels at random, so that a change in the machine's load
    touches all alike: {name: median GiB/s}."""
    out = subprocess.run(["taskset", "-c", cpu, bench, "--benchmark_filter=^(kernel/.*/encode|dispatch/.*)/32768$",
                          "--benchmark_format=json", "--benchmark_min_time=0.05",
                          f"--benchmark_repetitions={max(5, 3 * runs)}", "--benchmark_enable_random_interleaving=true",
                          "--benchmark_report_aggregates_only=true"],
                         check=True, capture_output=True, text=True)
    figures = {}
    for b in json.loads(out.stdout)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            figures[b["run_name"].rsplit("/", 2)[0]] = b["bytes_per_second"] / (1 << 30)
    return figures


def cpu_description():
    model, flags = "unknown", set()
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name") and model == "unknown":
                model = line.split(":", 1)[1].strip()
            elif line.startswith("flags") and not flags:
                flags = set(line.split(":", 1)[1].split())
    wanted = ["sse2", "avx2", "avx512f", "avx512vl", "avx512bw", "avx512dq", "avx512vbmi", "gfni"]
    return f"{model}; {' '.join(w for w in wanted if w in flags)}"


def guest_instructions(qemu, plugin, sysroot, program, args):
    out = subprocess.run([qemu, "-L", sysroot, "-d", "plugin", "-plugin", plugin, program] + args,
                         check=True, capture_output=True, text=True)
    for line in out.stderr.splitlines():
        if line.startswith("guest instructions:"):
            return int(line.split(":")[1])
    raise RuntimeError("the counting plugin printed nothing")


def aarch64_figures():
    """Guest instructions per byte of each ARM64 kernel: the difference between runs of
    two lengths, so that start-up and exit cancel."""
    qemu, sysroot = shutil.which("qemu-aarch64"), "/usr/aarch64-linux-gnu"
    if qemu is None or not os.path.isdir(sysroot):
        print("aarch64: qemu-aarch64 or the arm64 cross runtime is missing")
        return
    arm_dir = os.path.join(ROOT, "build-bench-arm64")
    build(arm_dir, [f"-DCMAKE_TOOLCHAIN_FILE={ROOT}/cmake/aarch64-linux-gnu.cmake"])
    plugin = os.path.join(arm_dir, "insn_count.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", os.path.join(ROOT, "bench", "qemu", "insn_count.c"), "-o",
                    plugin], check=True)
    counter = os.path.join(arm_dir, "bench", "zel_kernel_count")
    short, long = 4096, 4096 + 65536
    per_byte = {}
    for name in ("table", "scalar64", "simd128"):
        a = guest_instructions(qemu, plugin, sysroot, counter, [name, str(short)])
        b = guest_instructions(qemu, plugin, sysroot, counter, [name, str(long)])
        per_byte[name] = (b - a) / ((long - short) * 8)
        print(f"{'aarch64 guest instructions per byte, ' + name:52s} {per_byte[name]:8.2f}", flush=True)
    ratio = per_byte["simd128"] / per_byte["table"]
    print(f"{'aarch64 NEON (simd128) / table, per byte':52s} {ratio:8.3f} (1/{1 / ratio:.1f}){'':34s}target <= 1/6")


def wine_figures(runs):
    """The 32-bit Windows build under Wine: the SSE2 kernel against the tables on 32768
    blocks, timed inside the program (Wine's start-up would swamp a whole run), the two
    in turn; the median of the ratios."""
    if shutil.which("wine") is None or shutil.which("i686-w64-mingw32-g++-posix") is None:
        print("wine: Wine or the 32-bit MinGW compiler is missing")
        return
    win_dir = os.path.join(ROOT, "build-bench-i686-windows")
    subprocess.run(["cmake", "-S", ROOT, "-B", win_dir, "-DCMAKE_BUILD_TYPE=Release", "-DZEL_TESTS=OFF", "-DZEL_BENCH=ON",
                    f"-DCMAKE_TOOLCHAIN_FILE={ROOT}/cmake/i686-w64-mingw32.cmake"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", win_dir, "-j", str(min(8, os.cpu_count())), "--target", "zel_kernel_count"],
                   check=True, stdout=subprocess.DEVNULL)
    exe = os.path.join(win_dir, "bench", "zel_kernel_count.exe")
    # A prefix of its own, so that no other Wine user's server or settings are shared.
    wenv = dict(os.environ, WINEDEBUG="-all", WINEPREFIX=os.path.join(win_dir, "wineprefix"),
                WINEDLLOVERRIDES="mscoree,mshtml=")
    subprocess.run(["wineboot", "-i"], env=wenv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    server = subprocess.Popen(["wineserver", "-p", "-f"], env=wenv)  # one server for every run

    def seconds(kernel, repeats):
        out = subprocess.run(["wine", exe, kernel, "32768", "encode", str(repeats)], env=wenv, check=True,
                             capture_output=True, text=True).stdout
        return float(out.split("seconds")[1].split()[0])

    try:
        ratios, table, simd = [], [], []
        for _ in range(max(3, runs)):
            t, v = seconds("table", 40), seconds("simd128", 200)
            table.append(40 * 32768 * 8 / t / (1 << 30))
            simd.append(200 * 32768 * 8 / v / (1 << 30))
            ratios.append(simd[-1] / table[-1])
        print(f"{'32-bit Windows under Wine: SSE2 / tables, kernels':52s} {statistics.median(ratios):8.2f}"
              f"   ({statistics.median(simd):.2f} vs {statistics.median(table):.2f} GiB/s){'':18s}target >= 4")
    finally:
        subprocess.run(["wineserver", "-k"], env=wenv, stderr=subprocess.DEVNULL)
        server.wait()


def library_figures(bench, cpus, *args):
    """One run of zel_library_bench, pinned to cpus (None: every usable processor), as
    a dict of its figures."""
    cmd = ([] if cpus is None else ["taskset", "-c", cpus]) + [bench] + [str(a) for a in args]
    words = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.split()
    return {words[i]: float(words[i + 1]) for i in range(0, len(words), 2)}


def median_of(runs, f):
    return statistics.median(f() for _ in range(runs))


def library_section(bench, d, args):
    """The library's calls in-process: random reads of a sparse encoding of the largest
    plain size, sequential reads against a buffer decode, and buffer encodes on one,
    two, three and every processor (best of 50 calls, median over the runs)."""
    huge = os.path.join(d, "huge.zel")
    with open(huge, "wb") as f:
        f.write((4294967287).to_bytes(4, "little"))
        f.truncate(4 + 4294967288)
    runs = max(3, args.runs // 2)
    for length, target in ((4096, "<= 8 us"), (1, "<= 3 us")):
        us = median_of(runs, lambda: library_figures(bench, None, "read", huge, length, 2000)["median_us"])
        print(f"{'random ' + str(length) + '-byte read of a 4 GiB encoding, median':52s} {us:8.2f} us{'':49s}"
              f"target {target}", flush=True)
    os.remove(huge)
    sequential = os.path.join(d, "enc64")
    with open(sequential, "wb") as f:
        f.write((64 << 20).to_bytes(4, "little") + os.urandom((64 << 20) + 8))
    one = [library_figures(bench, args.cpu, "sequential", sequential, 5) for _ in range(runs)]
    every = [library_figures(bench, None, "sequential", sequential, 5) for _ in range(runs)]
    buffer_one = statistics.median(f["buffer_mb_s"] for f in one)
    for name, figures in (("one processor", one), ("every processor", every)):
        reader = statistics.median(f["reader_mb_s"] for f in figures)
        print(f"{'1 MiB reads, reader (' + name + ') / 1-thread buffer decode':52s} {reader:8.0f} vs "
              f"{buffer_one:6.0f} MB/s ratio {reader / buffer_one:6.2f}{'':25s}target >= 0.9", flush=True)
    os.remove(sequential)
    sets = (("one", args.cpu), ("two", args.cpus), ("three", args.cpus3), ("every", None))
    for size, targets in ((4096, None), (64 << 10, "<= 1.1"), (1 << 20, "<= 0.6 (4+)"), (16 << 20, "<= 0.2 (8+)")):
        best = {name: median_of(runs, lambda c=cpus: library_figures(bench, c, "buffer", size, 50)["best_us"])
                for name, cpus in sets}
        line = "  ".join(f"{name} {best[name]:9.1f} us" for name, _ in sets)
        if targets is None:
            print(f"{'buffer encode 4 KiB, best of 50':52s} {line}   target <= 3 us", flush=True)
        else:
            print(f"{'buffer encode ' + str(size >> 10) + ' KiB, best of 50':52s} {line}   every/one "
                  f"{best['every'] / best['one']:5.2f} two/one {best['two'] / best['one']:5.2f}"
                  f" three/one {best['three'] / best['one']:5.2f}"
                  f"   target {targets}", flush=True)


def file_system(path):
    out = subprocess.run(["stat", "-f", "-c", "%T", path], capture_output=True, text=True)
    return out.stdout.strip() or "unknown"


def make_random(path, size):
    if not os.path.exists(path) or os.path.getsize(path) != size:
        with open(path, "wb") as f:
            f.write(os.urandom(size))


def make_tree(root, count, size, per_folder=100):
    """count files of size random bytes, per_folder to a folder."""
    if os.path.isdir(root) and sum(len(f) for _, _, f in os.walk(root)) == count:
        return
    shutil.rmtree(root, ignore_errors=True)
    block = os.urandom(size + 4096)
    for i in range(count):
        folder = os.path.join(root, "d%04d" % (i // per_folder))
        if i % per_folder == 0:
            os.makedirs(folder)
        with open(os.path.join(folder, "f%06d" % i), "wb") as f:
            f.write(block[i % 4096:i % 4096 + size])


def pinned(cpus, cmd):
    """cmd (a list) run through taskset on cpus; every usable processor when cpus is None,
    so that both sides of a comparison pay the same start-up."""
    every = ",".join(str(c) for c in sorted(os.sched_getaffinity(0)))
    return ["taskset", "-c", cpus or every] + cmd


def in_shell(cpus, text):
    return pinned(cpus, ["sh", "-c", text])


def sweep(name, default, counted, env, runs, prepare):
    """The default thread count against each of counted ({label: command}), all in turn
    round after round (the order turned each round); prints the median of each and the
    default's median over the best count's. (Per round the fastest of several counts is
    a minimum of noisy times, which a single default would be measured against unfairly.)"""
    labels = list(counted)
    times = {label: [] for label in ["default"] + labels}
    for r in range(runs + 1):
        order = ["default"] + labels
        order = order[r % len(order):] + order[:r % len(order)]
        this = {}
        for label in order:
            this[label] = wall(default if label == "default" else counted[label], env, prepare)
        if r == 0:
            continue  # warm-up
        for label, t in this.items():
            times[label].append(t)
    medians = {label: statistics.median(times[label]) for label in times}
    best = min(labels, key=lambda label: medians[label])
    listed = "  ".join(f"-j{label} {medians[label]:.3f}" for label in labels)
    print(f"{name:52s} default {medians['default']:.3f} s; {listed}   ratio to -j{best} "
          f"{medians['default'] / medians[best]:7.3f}   target <= 1.05", flush=True)


def zelkit_targets(zelkit, zel, d, env, runs, two):
    """The batch program's targets: trees on tmpfs against cp -r, tar | zstd and xargs,
    on two cores and all; the default thread count against the best; decoding against
    cp -r of the plain tree; resume against a find that reads every file's size and
    time, with its peak RSS at several thread counts; kill -9 and resume; the peak RSS
    of 100,000 files."""
    n = len(os.sched_getaffinity(0))
    small, large, many = os.path.join(d, "kit-small"), os.path.join(d, "kit-large"), os.path.join(d, "kit-many")
    out, out2 = os.path.join(d, "kit-out"), os.path.join(d, "kit-out2")
    plain_out = os.path.join(d, "kit-plain")
    fresh = f"rm -rf {out} {out2} {plain_out}"
    have_zstd = shutil.which("zstd") is not None
    counts = [c for c in (1, 2, 4, 6, 8) if c < n] + [n]

    def encode(src, cpus=None, extra=()):
        return pinned(cpus, [zelkit, "encode", src, "-o", out, "--quiet"] + list(extra))

    def tree_figures(label, src):
        """Encode on two cores against cp -r and tar | zstd; on all cores against both;
        the default -j against the best, on all cores and on two; decode on two cores
        against cp -r."""
        cp = lambda cpus: in_shell(cpus, f"cp -r {src} {out2}")
        tarz = lambda cpus: in_shell(cpus, f"cd {src} && tar -cf - . | zstd -1 -T0 -q -o {out2}.tar.zst")
        clean = f"{fresh} {out2}.tar.zst"
        for cores, cpus in (("two cores", two), ("all cores", None)):
            compare(f"zelkit: {label}, encode, {cores} / cp -r", encode(src, cpus), cp(cpus), env, runs,
                    "<= 0.9" if "64" in label and cpus else "<= 1.0", clean, clean)
            if have_zstd:
                compare(f"zelkit: {label}, encode, {cores} / tar | zstd -1 -T0", encode(src, cpus), tarz(cpus), env,
                        runs, "<= 1.0" if cpus is None else "-", clean, clean)
        sweep(f"zelkit: {label}, encode, default -j / best -j", encode(src),
              {str(c): encode(src, None, [f"-j{c}"]) for c in counts}, env, max(3, runs // 2), clean)
        sweep(f"zelkit: {label}, two cores, default -j / best -j", encode(src, two),
              {str(c): encode(src, two, [f"-j{c}"]) for c in (1, 2, 3, 4)}, env, max(3, runs // 2), clean)
        subprocess.run(f"{clean} && {' '.join(encode(src))}", shell=True, check=True, env=env)
        decode = pinned(two, [zelkit, "decode", out, "-o", plain_out, "--quiet"])
        compare(f"zelkit: {label}, decode, two cores / cp -r of the plain tree", decode, cp(two), env, runs,
                "<= 1.0", f"rm -rf {plain_out} {out2}", f"rm -rf {plain_out} {out2}")
        subprocess.run(clean, shell=True, check=True)

    make_tree(small, 4000, 64 << 10)
    tree_figures("4,000 x 64 KiB", small)
    # xargs starts zel itself (-I runs no shell), into the same layout made beforehand.
    kit = f"{zelkit} encode {{}} -o {out} --quiet"
    layout = f"{fresh} && mkdir {out2} && cd {small} && find . -type d -exec mkdir -p {out2}/{{}} \\;"
    compare("zelkit: 4,000 x 64 KiB / find | xargs -P$(nproc) -n1 zel e", kit.format(small),
            f"cd {small} && find . -type f | xargs -P{n} -I{{}} {zel} e {{}} {out2}/{{}}", env, runs, "<= 0.25",
            fresh, layout)
    shutil.rmtree(small)
    make_tree(large, 8, 256 << 20, per_folder=8)
    compare("zelkit: 8 x 256 MiB tree, encode / cp -r", kit.format(large), f"cp -r {large} {out2}", env,
            max(3, runs // 2), "<= 1.0", fresh, fresh)
    sweep("zelkit: 8 x 256 MiB, encode, default -j / best -j", encode(large),
          {str(c): encode(large, None, [f"-j{c}"]) for c in counts}, env, max(3, runs // 3), fresh)
    shutil.rmtree(large)
    make_tree(many, 100000, 4 << 10)
    tree_figures("100,000 x 4 KiB", many)
    # A finished batch takes its journal from DST: the resumes read one kept beside it.
    journal = os.path.join(d, "kit-journal")
    subprocess.run(f"{fresh} {journal} && {kit.format(many)} --journal {journal}", shell=True, check=True, env=env)
    for cores, cpus in (("two cores", two), ("all cores", None)):
        compare(f"zelkit: --resume of 100,000 files, {cores} / find -printf",
                encode(many, cpus, ["--resume", "--journal", journal]),
                pinned(cpus, ["find", many, "-type", "f", "-printf", "%s %T@\\n"]), env, runs, "<= 1.5")
    worst = 0.0
    for c in counts:
        worst = max(worst, peak_rss_mib(f"{kit.format(many)} --resume --journal {journal} -j{c}", env))
    worst = max(worst, peak_rss_mib(f"{kit.format(many)} --resume --journal {journal}", env))
    os.unlink(journal)
    print(f"{'zelkit: --resume of 100,000 files, peak RSS, any -j':52s} {worst:8.1f} MiB{'':48s}target <= 32 MiB",
          flush=True)
    rss = peak_rss_mib(f"{fresh} && {kit.format(many)}", env)
    print(f"{'zelkit: peak RSS, encoding 100,000 files':52s} {rss:8.1f} MiB{'':48s}target <= 64 MiB", flush=True)
    subprocess.run(fresh, shell=True, check=True)
    shutil.rmtree(many)
    killed = subprocess.run([sys.executable, os.path.join(ROOT, "tests", "zelkit", "kill_resume.py"), zelkit,
                             "--moments", "50", "--files", "2000", "--threads", str(n)],
                            capture_output=True, text=True, env=dict(os.environ, TMPDIR=d))
    print(f"zelkit: kill -9 and --resume: {killed.stdout.strip()}   target 50/50, 0 partial", flush=True)


def size_targets(zel, d, env, runs, cpu):
    """One file of each size encoded on every usable processor against one pinned core,
    taskset in front of both; small runs take more rounds, as they move more."""
    for size in (4 << 10, 64 << 10, 1 << 20, 4 << 20, 16 << 20):
        src = os.path.join(d, f"size{size}")
        make_random(src, size)
        rounds = runs * (5 if size <= 1 << 20 else 3)
        label = f"{size >> 20} MiB" if size >= 1 << 20 else f"{size >> 10} KiB"
        compare(f"zel e {label}, all cores / one core", pinned(None, [zel, "e", src, f"{d}/o1"]),
                pinned(cpu, [zel, "e", src, f"{d}/o2"]), env, rounds, "<= 1.0")
        os.remove(src)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--dir", default=f"/dev/shm/zel-bench-{os.path.basename(ROOT)}",
                    help="data in memory (by default a folder named after the checkout)")
    ap.add_argument("--disk-dir", default=os.path.join(ROOT, "build-bench-disk"), help="data on a disk")
    ap.add_argument("--cpu", default="0", help="the CPU for the one-core figures")
    ap.add_argument("--cpus", default="0,1", help="the CPUs for the two-core figures")
    ap.add_argument("--cpus3", default="0,1,2", help="the CPUs for the three-processor library figures")
    ap.add_argument("--only", default=",".join(SECTIONS), help="comma-separated: " + ",".join(SECTIONS))
    ap.add_argument("--keep", action="store_true", help="keep the data folders")
    args = ap.parse_args()
    only = set(args.only.split(","))

    fast_dir = os.path.join(ROOT, "build-bench")
    build(fast_dir, [])
    zel = os.path.join(fast_dir, "zel")
    reference = None
    if "reference" in only:
        reference_dir = os.path.join(ROOT, "build-bench-reference")
        build(reference_dir, ["-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG", "-DZEL_REFERENCE=ON"])
        reference = os.path.join(reference_dir, "zel_reference")

    d = args.dir
    os.makedirs(d, exist_ok=True)
    env = dict(os.environ, ZEL_KEY=KEY)
    env.pop("ZEL_KEY_FILE", None)
    make_random(os.path.join(d, "in16"), 16 << 20)
    make_random(os.path.join(d, "in256"), 256 << 20)
    make_random(os.path.join(d, "in64k"), 64 << 10)
    subprocess.run(f"{zel} e {d}/in256 {d}/enc256", shell=True, check=True, env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    print(f"cores usable: {len(os.sched_getaffinity(0))}; data in {d} ({file_system(d)}); "
          f"{args.runs} runs each; one core {args.cpu}, two cores {args.cpus}", flush=True)
    one, two = f"taskset -c {args.cpu}", f"taskset -c {args.cpus}"
    runs = args.runs

    print(f"CPU: {cpu_description()}", flush=True)
    if "kernel" in only:
        bench = os.path.join(fast_dir, "bench", "zel_kernel_bench")
        if os.path.exists(bench):
            gib = kernel_figures(bench, args.cpu, runs)
            for name, figure in gib.items():
                print(f"{name + ', one core, 32768 blocks':52s} {figure:8.2f} GiB/s")
            k = {name.split("/")[1]: v for name, v in gib.items() if name.startswith("kernel/")}
            for a, b, target in (("simd128", "table", ">= 4.5"), ("simd128", "avx2", ">= 0.55"),
                                 ("avx512", "avx2", ">= 1.6")):
                if a in k and b in k:
                    print(f"{'kernel ' + a + ' / ' + b + ', same run':52s} {k[a] / k[b]:8.2f}{'':52s}target {target}")
        else:
            print("kernel: no kernel benchmark (Google Benchmark missing)")
    if "one" in only:
        compare("encode 256 MiB / cat, one core", f"{one} {zel} e {d}/in256 {d}/o1",
                f"{one} sh -c 'cat {d}/in256 > {d}/o2'", env, runs, "<= 1.5")
    if "two" in only:
        compare("encode 256 MiB / cat, two cores", f"{two} {zel} e {d}/in256 {d}/o1",
                f"{two} sh -c 'cat {d}/in256 > {d}/o2'", env, runs, "<= 1.2")
    if "simd128" in only:
        k = dict(env, ZEL_KERNEL="simd128")
        compare("ZEL_KERNEL=simd128: encode 256 MiB / cat, one core", f"{one} {zel} e {d}/in256 {d}/o1",
                f"{one} sh -c 'cat {d}/in256 > {d}/o2'", k, runs, "<= 1.6")
        compare("ZEL_KERNEL=simd128: encode 256 MiB / cat, two cores", f"{two} {zel} e {d}/in256 {d}/o1",
                f"{two} sh -c 'cat {d}/in256 > {d}/o2'", k, runs, "<= 1.0")
    if "avx512" in only:
        k = dict(env, ZEL_KERNEL="avx512")
        if subprocess.run(f"{zel} e {d}/in64k {d}/o1", shell=True, env=k, stdout=subprocess.DEVNULL).returncode:
            print("avx512: this CPU does not run the AVX-512 kernel")
        else:
            compare("ZEL_KERNEL=avx512: encode 256 MiB / cat, one core", f"{one} {zel} e {d}/in256 {d}/o1",
                    f"{one} sh -c 'cat {d}/in256 > {d}/o2'", k, runs, "<= 1.15")
    if "aarch64" in only:
        aarch64_figures()
    if "wine" in only:
        wine_figures(runs)
    if "all" in only:
        compare("encode 256 MiB / cat, all cores", f"{zel} e {d}/in256 {d}/o1", f"cat {d}/in256 > {d}/o2",
                env, runs, "<= 1.0")
        compare("decode 256 MiB / cat, all cores", f"{zel} d {d}/enc256 {d}/o1", f"cat {d}/enc256 > {d}/o2",
                env, runs, "<= 1.0")
    if "disk" in only:
        k = args.disk_dir
        os.makedirs(k, exist_ok=True)
        make_random(os.path.join(k, "in256"), 256 << 20)
        print(f"disk data in {k} ({file_system(k)})")
        compare("encode 256 MiB on disk / cat && sync, all cores", f"{zel} e {k}/in256 {k}/o1",
                f"cat {k}/in256 > {k}/o2 && sync {k}/o2", env, runs, "<= 0.9")
        if not args.keep:
            shutil.rmtree(k)
    if "small" in only:
        loop = "bash -c 'for i in $(seq 2000); do {}; done'"
        compare("2,000 encodes of 64 KiB / 2,000 cats", loop.format(f"{zel} e {d}/in64k {d}/o1 2>/dev/null"),
                loop.format(f"cat {d}/in64k > {d}/o2"), env, max(3, runs // 2), "<= 1.0")
    if "reference" in only:
        # The programs alone: this process takes the one core, and they inherit it. At
        # 20 ms a run, the few milliseconds that sh and taskset take to start would be
        # a sixth of zel's figure; the second line shows them counted on both sides.
        all_cpus = os.sched_getaffinity(0)
        os.sched_setaffinity(0, {int(c) for c in args.cpu.split(",")})
        try:
            compare("whole program vs the bit-serial build, one core, 16 MiB", [zel, "e", f"{d}/in16", f"{d}/o1"],
                    [reference, "e", f"{d}/in16", f"{d}/o2"], env, max(3, runs // 2), "1/ratio >= 120")
        finally:
            os.sched_setaffinity(0, all_cpus)
        compare("  the same through sh and taskset", f"{one} {zel} e {d}/in16 {d}/o1",
                f"{one} {reference} e {d}/in16 {d}/o2", env, max(3, runs // 2), "(start-up counted)")
    if "openssl" in only and shutil.which("openssl"):
        compare("encode 256 MiB / openssl aes-128-ctr, all cores", f"{zel} e {d}/in256 {d}/o1",
                f"openssl enc -aes-128-ctr -K 00112233445566778899aabbccddeeff "
                f"-iv 00000000000000000000000000000000 -in {d}/in256 -out {d}/o4",
                env, runs, "< 1")
    if "progress" in only and shutil.which("script"):
        compare("progress on a terminal / to a file", f"script -qc '{zel} e {d}/in256 {d}/o1' /dev/null",
                f"script -qc '{zel} e {d}/in256 {d}/o1 > {d}/progress.txt' /dev/null", env, runs, "<= 1.15")
    if "rss" in only:
        worst = 0.0
        for cmd in (f"{zel} e {d}/in16 {d}/o1", f"{zel} e {d}/in256 {d}/o1", f"{zel} d {d}/enc256 {d}/o1",
                    f"{one} {zel} e {d}/in256 {d}/o1"):
            worst = max(worst, peak_rss_mib(cmd, env))
        print(f"{'peak RSS, 16 and 256 MiB, encode and decode':52s} {worst:8.1f} MiB{'':48s}target <= 16 MiB")
    if "library" in only:
        library_section(os.path.join(fast_dir, "bench", "zel_library_bench"), d, args)
    python_parts = [part for part in ("python", "dask") if part in only]
    if python_parts:
        # The Python module's figures, from Debian's interpreter, which the build uses.
        parts = ("calls,open,threads," if "python" in python_parts else "") + ("dask" if "dask" in python_parts else "")
        subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "bench", "python_targets.py"), "--build", fast_dir,
                        "--dir", os.path.join(d, "python"), "--runs", str(runs), "--only", parts.strip(",")],
                       check=True)
    if "zelkit" in only:
        zelkit_targets(os.path.join(fast_dir, "zelkit"), zel, d, env, runs, args.cpus)
    if "sizes" in only:
        size_targets(zel, d, env, runs, args.cpu)
    if "zelfs" in only:
        if os.path.exists(os.path.join(fast_dir, "zelfs")):
            subprocess.run([sys.executable, os.path.join(ROOT, "bench", "zelfs_targets.py"), "--build", fast_dir,
                            "--dir", os.path.join(d, "zelfs"), "--runs", str(runs)], check=True)
        else:
            print("zelfs: not built (libfuse3's headers missing)")
    if not args.keep:
        shutil.rmtree(d)


if __name__ == "__main__":
    sys.exit(main())
