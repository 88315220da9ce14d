#!/usr/bin/env python3
"""zelkit killed with SIGKILL at random moments, then resumed: the tree must come out
byte-identical to an uninterrupted run's, and a watcher scanning the destination
meanwhile must never see a name whose file is not whole.

    kill_resume.py ZELKIT [--moments N] [--files N] [--seed S]

Prints one line of figures and exits 1 on any difference."""
import argparse
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

KEY = {"ZEL_KEY": "0011223344556677", "PATH": "/usr/bin:/bin", "LC_ALL": "C"}
JOURNAL = ".zelkit-journal"


def make_tree(root, count, rng):
    # Mostly small files, some of a few chunks, and one past the large-file size.
    sizes = []
    for i in range(count):
        size = rng.choice([0, 1, 7, 8, 4095, 65536]) if i % 10 == 0 else rng.randrange(1, 96 << 10)
        sizes.append(size)
    sizes[-1] = 17 << 20
    for i, size in enumerate(sizes):
        folder = os.path.join(root, "d%02d" % (i % 13), "e%d" % (i % 3))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "f%05d" % i), "wb") as f:
            f.write(rng.randbytes(size))


def visible_files(root):
    """Relative path -> size, for every name a user sees (hidden batch names apart)."""
    found, hidden = {}, []
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, root)
            if name == JOURNAL:
                continue
            if re.fullmatch(r"\..*\.zel-[0-9a-z]{6}", name):
                hidden.append(relative)
                continue
            try:
                found[relative] = os.lstat(path).st_size
            except FileNotFoundError:
                pass
    return found, hidden


def same_bytes(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(1 << 20), fb.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True


class Watcher(threading.Thread):
    """Scans the destination over and over; a name whose size is not the whole
    output's is a partial name."""

    def __init__(self, root, expected):
        super().__init__(daemon=True)
        self.root, self.expected = root, expected
        self.stop, self.partial, self.scans = False, [], 0

    def run(self):
        while not self.stop:
            found, _ = visible_files(self.root)
            for relative, size in found.items():
                if self.expected.get(relative) != size:
                    self.partial.append((relative, size))
            self.scans += 1


def zelkit(binary, args, **kwargs):
    return subprocess.Popen([binary] + args, env=KEY, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kwargs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("zelkit")
    parser.add_argument("--moments", type=int, default=50)
    parser.add_argument("--files", type=int, default=1500)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--threads", type=int, default=4)
    options = parser.parse_args()
    rng = random.Random(options.seed)
    work = tempfile.mkdtemp(prefix="zelkit-kill-")
    try:
        src, ref = os.path.join(work, "src"), os.path.join(work, "ref")
        make_tree(src, options.files, rng)
        jobs = ["-j", str(options.threads), "--quiet"]
        started = time.monotonic()
        p = zelkit(options.zelkit, ["encode", src, "-o", ref] + jobs)
        _, err = p.communicate()
        whole = time.monotonic() - started
        if p.returncode != 0:
            print("the uninterrupted run failed:", p.returncode, err.decode(errors="replace"))
            return 1
        expected, _ = visible_files(ref)
        identical = partial = killed_mid_run = hidden_left = 0
        for moment in range(options.moments):
            dst = os.path.join(work, "dst%d" % moment)
            watcher = Watcher(dst, expected)
            watcher.start()
            p = zelkit(options.zelkit, ["encode", src, "-o", dst] + jobs)
            time.sleep(rng.uniform(0, whole))
            if p.poll() is None:
                killed_mid_run += 1
            p.send_signal(signal.SIGKILL)
            p.wait()
            r = zelkit(options.zelkit, ["encode", src, "-o", dst, "--resume"] + jobs)
            _, err = r.communicate()
            watcher.stop = True
            watcher.join()
            partial += len(watcher.partial)
            for relative, size in watcher.partial[:3]:
                print("moment %d: partial name %s (%d bytes)" % (moment, relative, size))
            found, hidden = visible_files(dst)
            hidden_left += len(hidden)
            same = r.returncode == 0 and found == expected
            same = same and all(same_bytes(os.path.join(ref, f), os.path.join(dst, f)) for f in found)
            if not same:
                print("moment %d: the resumed tree differs (resume status %d) %s" % (moment, r.returncode,
                                                                                    err.decode(errors="replace")[:400]))
            identical += same
            shutil.rmtree(dst)
        print("%d/%d trees byte-identical after kill -9 and --resume (%d killed in mid-run, uninterrupted run "
              "%.2f s, %d files); %d partial names seen by the watcher; %d hidden names left" %
              (identical, options.moments, killed_mid_run, whole, len(expected), partial, hidden_left))
        return 0 if identical == options.moments and partial == 0 else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
