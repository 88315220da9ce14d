#!/usr/bin/env python3
"""Builds zel in Release (and the reference build at -O2) and prints each speed and
memory target as a ratio from one run: medians of alternating runs, whole process.

    python3 bench/targets.py [--runs 5] [--dir /dev/shm/zel-bench] [--cpu 3]

Figures depend on the machine; the script prints its core count with them. It is
a measurement, never a pass/fail check.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KEY = "0011223344556677"


def build(build_dir, extra):
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                    "-DZEL_TESTS=OFF"] + extra, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j", str(os.cpu_count())], check=True,
                   stdout=subprocess.DEVNULL)


def wall(cmd, env):
    start = time.perf_counter()
    subprocess.run(cmd, shell=True, check=True, env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def compare(name, a, b, env, runs, target):
    """Runs a and b in turn (one warm-up each), prints both medians and the median of
    the pairwise ratios a/b."""
    wall(a, env)
    wall(b, env)
    ta, tb, ratios = [], [], []
    for _ in range(runs):
        x, y = wall(a, env), wall(b, env)
        ta.append(x)
        tb.append(y)
        ratios.append(x / y)
    ratio = statistics.median(ratios)
    print(f"{name:48s} {statistics.median(ta):8.3f} s vs {statistics.median(tb):8.3f} s"
          f"   ratio {ratio:8.4f}  (1/ratio {1 / ratio:7.1f})   target {target}")
    return ratio


def peak_rss_mib(cmd, env):
    out = subprocess.run(["/usr/bin/time", "-f", "%M", "sh", "-c", cmd + " >/dev/null"], env=env,
                         check=True, capture_output=True, text=True)
    return int(out.stderr.strip().splitlines()[-1]) / 1024


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--dir", default="/dev/shm/zel-bench")
    ap.add_argument("--cpu", default="0", help="the CPU for the one-core comparisons")
    ap.add_argument("--keep", action="store_true", help="keep the data folder")
    args = ap.parse_args()

    fast_dir = os.path.join(ROOT, "build-bench")
    reference_dir = os.path.join(ROOT, "build-bench-reference")
    build(fast_dir, [])
    build(reference_dir, ["-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG", "-DZEL_REFERENCE=ON"])
    zel = os.path.join(fast_dir, "zel")
    reference = os.path.join(reference_dir, "zel_reference")

    os.makedirs(args.dir, exist_ok=True)
    d = args.dir
    env = dict(os.environ, ZEL_KEY=KEY)
    env.pop("ZEL_KEY_FILE", None)
    for name, mib in (("in16", 16), ("in256", 256)):
        path = os.path.join(d, name)
        if not os.path.exists(path) or os.path.getsize(path) != mib << 20:
            with open(path, "wb") as f:
                f.write(os.urandom(mib << 20))
    subprocess.run(f"{zel} e {d}/in256 {d}/enc256", shell=True, check=True, env=env,
                   stdout=subprocess.DEVNULL)

    print(f"cores usable: {len(os.sched_getaffinity(0))}; data in {d}; {args.runs} runs each")
    one = f"taskset -c {args.cpu}"
    compare("1. vs reference, 16 MiB, default settings", f"{zel} e {d}/in16 {d}/o1",
            f"{reference} e {d}/in16 {d}/o2", env, max(3, args.runs // 2), "<= 0.01 (100x)")
    compare("1. vs reference, 16 MiB, one core", f"{one} {zel} e {d}/in16 {d}/o1",
            f"{one} {reference} e {d}/in16 {d}/o2", env, max(3, args.runs // 2), "<= 0.0167 (60x)")
    compare("2. encode 256 MiB vs cat", f"{zel} e {d}/in256 {d}/o1", f"cat {d}/in256 > {d}/o3",
            env, args.runs, "<= 2 (aim 1.3)")
    compare("2. decode 256 MiB vs cat", f"{zel} d {d}/enc256 {d}/o1", f"cat {d}/enc256 > {d}/o3",
            env, args.runs, "<= 2 (aim 1.3)")
    if shutil.which("openssl"):
        compare("3. encode 256 MiB vs openssl aes-128-ctr", f"{zel} e {d}/in256 {d}/o1",
                f"openssl enc -aes-128-ctr -K 00112233445566778899aabbccddeeff "
                f"-iv 00000000000000000000000000000000 -in {d}/in256 -out {d}/o4",
                env, args.runs, "< 1")
    if shutil.which("script"):
        compare("5. progress on a terminal vs to a file", f"script -qc '{zel} e {d}/in256 {d}/o1' /dev/null",
                f"script -qc '{zel} e {d}/in256 {d}/o1 > {d}/progress.txt' /dev/null", env, args.runs,
                "<= 1.15")
    for name in ("in16", "in256"):
        mib = peak_rss_mib(f"{zel} e {d}/{name} {d}/o1", env)
        print(f"4. peak resident memory, encoding {name:5s}             {mib:8.1f} MiB   target <= 64 MiB")
    if not args.keep:
        shutil.rmtree(d)


if __name__ == "__main__":
    sys.exit(main())
