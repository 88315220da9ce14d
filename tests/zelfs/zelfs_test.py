#!/usr/bin/env python3
"""zelfs through real mounts: the forward and reverse views against the known answers
and against zel's own outputs, the naming rules, sources changed while mounted, and
the writing view's save patterns, kill -9 and full-disk cases.

    zelfs_test.py ZELFS ZEL VECTORS_DIR [unittest arguments]

Needs root and /dev/fuse; it runs itself in a private mount namespace (unshare -m), so
that no mount it makes is seen outside or outlives it, and ends every zelfs it starts.
Elsewhere it prints why and exits 77, which ctest counts as skipped."""
import concurrent.futures
import ctypes
import errno
import fcntl
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SKIP = 77
INSIDE = "ZELFS_TEST_NAMESPACE"
ZELFS = ZEL = VECTORS = ""
KEY = "0011223344556677"
# A wait for an event (a mount showing up, a process ending), never for a duration:
# generous, so that a loaded machine only makes it slower.
PATIENCE = 60.0
PR_SET_PDEATHSIG = 1


def skip_reason():
    if not sys.platform.startswith("linux"):
        return "FUSE views are Linux only"
    if os.geteuid() != 0:
        return "needs root (for a private mount namespace)"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse on this machine"
    if shutil.which("unshare") is None or shutil.which("fusermount3") is None:
        return "needs unshare and fusermount3 (Debian: util-linux, fuse3)"
    probe = subprocess.run(["unshare", "-m", "true"], capture_output=True)
    if probe.returncode != 0:
        return "cannot make a mount namespace here: " + probe.stderr.decode(errors="replace").strip()
    return None


def die_with_parent():
    # A zelfs left by a test runner that was killed ends with it.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


# A sanitizer build's leak check leaves out what libfuse holds when its loop ends, and
# says nothing of having done so: its table of the suppressions used would otherwise
# land on the standard error the tests expect empty, whenever a suppression matched.
LEAKS_AT_EXIT = ("suppressions=" + os.path.join(os.path.dirname(os.path.abspath(__file__)), "leaks_at_exit.supp")
                 + ":print_suppressions=0")


def environment(key=KEY, **extra):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C", "LSAN_OPTIONS": LEAKS_AT_EXIT}
    if key is not None:
        env["ZEL_KEY"] = key
    env.update(extra)
    return env


def is_mounted(path):
    path = os.path.realpath(path)
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == path for line in f)


def wait_for(condition, what):
    deadline = time.monotonic() + PATIENCE
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.01)


class Mount:
    """zelfs in the foreground on MNT; unmounted and ended on leaving, whatever happened."""

    def __init__(self, source, mount_point, *options, key=KEY):
        self.mount_point = mount_point
        os.makedirs(mount_point, exist_ok=True)
        self.process = subprocess.Popen([ZELFS, "-f", *options, source, mount_point], env=environment(key),
                                        stderr=subprocess.PIPE, preexec_fn=die_with_parent)
        try:
            wait_for(lambda: self.process.poll() is not None or is_mounted(mount_point), "the mount")
            if self.process.poll() is not None:
                raise AssertionError("zelfs ended early: %s" % self.process.stderr.read().decode())
        except BaseException:
            self.end()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.end()

    def unmount(self):
        subprocess.run(["fusermount3", "-u", self.mount_point], capture_output=True)
        return self.process.wait(timeout=PATIENCE)

    def end(self):
        if self.process.poll() is None:
            subprocess.run(["fusermount3", "-u", self.mount_point], capture_output=True)
            try:
                self.process.wait(timeout=PATIENCE)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if is_mounted(self.mount_point):
            # A zelfs killed on purpose leaves its mount without a server.
            subprocess.run(["fusermount3", "-u", "-z", self.mount_point], capture_output=True)
        self.process.stderr.close()


def known_answers():
    """(key, plain, encoded) from the independent implementation's file."""
    cases = []
    with open(os.path.join(VECTORS, "files.txt")) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            key, plain, encoded = line.split()
            unhex = lambda text: b"" if text == "-" else bytes.fromhex(text)
            cases.append((key, unhex(plain), unhex(encoded)))
    return cases


def known_answers_by_key():
    """The known answers a key at a time, the keys in order: (key, [(number, plain,
    encoded)]), each answer numbered by its place among all of them."""
    cases = known_answers()
    for key in sorted({k for k, _, _ in cases}):
        yield key, [(i, p, e) for i, (k, p, e) in enumerate(cases) if k == key]


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def zel(mode, source, target, key=KEY):
    subprocess.run([ZEL, mode, source, target], env=environment(key), check=True, stdout=subprocess.DEVNULL)


def every_range(data, path, test):
    """Each offset, with lengths across the block edges: pread must give data's bytes."""
    fd = os.open(path, os.O_RDONLY)
    try:
        for offset in range(len(data) + 2):
            for length in (1, 3, 8, 9, 17, len(data) + 8):
                test.assertEqual(os.pread(fd, length, offset), data[offset:offset + length], (path, offset, length))
    finally:
        os.close(fd)


def random_reads(test, path, expected, threads=8, reads=400, seed=1):
    """preads at random offsets and lengths from several threads at once, each on its own
    descriptor and all on a shared one."""
    shared = os.open(path, os.O_RDONLY)

    def reader(index):
        rng = random.Random(seed * 100 + index)
        own = os.open(path, os.O_RDONLY)
        wrong = []
        try:
            for i in range(reads):
                fd = shared if i % 2 else own
                offset = rng.randrange(len(expected) + 1)
                length = rng.choice([1, 7, 8, 4096, 65536, 131072 + 5, 1 << 20])
                if os.pread(fd, length, offset) != expected[offset:offset + length]:
                    wrong.append((offset, length))
        finally:
            os.close(own)
        return wrong

    try:
        with concurrent.futures.ThreadPoolExecutor(threads) as pool:
            wrong = [w for found in pool.map(reader, range(threads)) for w in found]
    finally:
        os.close(shared)
    test.assertEqual(wrong, [], "wrong bytes at (offset, length)")


class Scratch(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="zelfs-test-")
        self.src = os.path.join(self.work, "src")
        self.mnt = os.path.join(self.work, "mnt")
        os.makedirs(self.src)
        os.makedirs(self.mnt)

    def tearDown(self):
        if is_mounted(self.mnt):
            subprocess.run(["fusermount3", "-u", "-z", self.mnt], capture_output=True)
        shutil.rmtree(self.work, ignore_errors=True)


def sequential_reads(test, path, expected, steps=(77777, 4096, 1 << 20, 131072 + 9)):
    """Reads one after another, of exactly each length (O_DIRECT: nothing cached between
    them, so each goes to zelfs as it is), over the whole file; then the same from two
    descriptors in turn."""
    for step in steps:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECT)
        try:
            wrong = [off for off in range(0, len(expected) + step, step)
                     if os.pread(fd, step, off) != expected[off:off + step]]
        finally:
            os.close(fd)
        test.assertEqual(wrong, [], "step %d: wrong bytes at these offsets" % step)
    a, b = os.open(path, os.O_RDONLY | os.O_DIRECT), os.open(path, os.O_RDONLY | os.O_DIRECT)
    try:
        for i, off in enumerate(range(0, len(expected), 300_001)):
            test.assertEqual(os.pread(a if i % 2 else b, 300_001, off), expected[off:off + 300_001], off)
    finally:
        os.close(a)
        os.close(b)


class ForwardView(Scratch):
    def test_known_answers_decoded_at_every_offset(self):
        for key, mine in known_answers_by_key():
            shutil.rmtree(self.src)
            for i, _, encoded in mine:
                write(os.path.join(self.src, "case%02d.zel" % i), encoded)
            with Mount(self.src, self.mnt, key=key):
                self.assertEqual(sorted(os.listdir(self.mnt)), sorted("case%02d" % i for i, _, _ in mine))
                for i, plain, _ in mine:
                    with self.subTest(key=key, case=i):
                        path = os.path.join(self.mnt, "case%02d" % i)
                        self.assertEqual(os.stat(path).st_size, len(plain))
                        self.assertEqual(read(path), plain)
                        every_range(plain, path, self)

    def test_zel_outputs_read_whole_and_at_random_from_threads(self):
        rng = random.Random(7)
        sizes = [0, 1, 7, 8, 9, 4095, 4096, 131072, 131075, (3 << 20) + 5]
        plains = {}
        for size in sizes:
            plains[size] = rng.randbytes(size)
            write(os.path.join(self.work, "p%d" % size), plains[size])
            os.makedirs(os.path.join(self.src, "d"), exist_ok=True)
            zel("e", os.path.join(self.work, "p%d" % size), os.path.join(self.src, "d", "f%d.zel" % size))
        with Mount(self.src, self.mnt):
            for size in sizes:
                path = os.path.join(self.mnt, "d", "f%d" % size)
                with self.subTest(size=size):
                    self.assertEqual(os.stat(path).st_size, size)
                    self.assertEqual(read(path), plains[size])
            random_reads(self, os.path.join(self.mnt, "d", "f%d" % sizes[-1]), plains[sizes[-1]])

    def test_sequential_reads_across_the_read_ahead(self):
        plain = random.Random(9).randbytes((5 << 20) + 77)
        write(os.path.join(self.work, "p"), plain)
        zel("e", os.path.join(self.work, "p"), os.path.join(self.src, "f.zel"))
        with Mount(self.src, self.mnt):
            sequential_reads(self, os.path.join(self.mnt, "f"), plain)

    def test_source_cut_short_under_sequential_reads_gives_eio(self):
        plain = random.Random(10).randbytes(8 << 20)
        write(os.path.join(self.work, "p"), plain)
        zel("e", os.path.join(self.work, "p"), os.path.join(self.src, "f.zel"))
        with Mount(self.src, self.mnt):
            fd = os.open(os.path.join(self.mnt, "f"), os.O_RDONLY | os.O_DIRECT)
            try:
                step = 256 * 1024
                for off in range(0, 1 << 20, step):
                    self.assertEqual(os.pread(fd, step, off), plain[off:off + step])
                # The windows read ahead of here hold bytes the file no longer has.
                os.truncate(os.path.join(self.src, "f.zel"), 4 + (1 << 20))
                with self.assertRaises(OSError) as cut:
                    os.pread(fd, step, (1 << 20) + step)
                self.assertEqual(cut.exception.errno, errno.EIO)
            finally:
                os.close(fd)

    def test_names_each_source_entry_shown_once(self):
        encoded_x = os.path.join(self.work, "x.zel")
        write(os.path.join(self.work, "x"), b"decoded x\n")
        zel("e", os.path.join(self.work, "x"), encoded_x)
        enc = read(encoded_x)
        entries = {
            "plain.txt": b"no suffix\n",            # shown as it is
            "short.zel": b"abc",                     # too short to be an encoding: as it is
            "torn.zel": enc[:-1],                    # body not whole blocks: as it is
            "big.zel": b"\xff\xff\x00\x00" + enc[4:],  # plain size beyond its body: as it is
            "good.zel": enc,                         # shown decoded as good
            "both": b"the plain one\n", "both.zel": enc,  # name taken: both as they are
            "two.zel.zel": enc,                      # two.zel is free: shown decoded as two.zel
            "three": b"3\n", "three.zel": enc, "three.zel.zel": enc,  # each as it is
            ".zel": enc,                             # only the suffix: as it is
        }
        for name, data in entries.items():
            write(os.path.join(self.src, name), data)
        os.makedirs(os.path.join(self.src, "folder.zel"))
        os.symlink("good.zel", os.path.join(self.src, "link.zel"))
        expect = {
            "plain.txt": b"no suffix\n", "short.zel": b"abc", "torn.zel": enc[:-1],
            "big.zel": entries["big.zel"], "good": b"decoded x\n", "both": b"the plain one\n",
            "both.zel": enc, "two.zel": b"decoded x\n", "three": b"3\n", "three.zel": enc,
            "three.zel.zel": enc, ".zel": enc,
        }
        with Mount(self.src, self.mnt):
            shown = sorted(os.listdir(self.mnt))
            self.assertEqual(shown, sorted(list(expect) + ["folder.zel", "link.zel"]))
            for name, data in expect.items():
                with self.subTest(name=name):
                    path = os.path.join(self.mnt, name)
                    self.assertEqual(os.stat(path).st_size, len(data))
                    self.assertEqual(read(path), data)
            self.assertEqual(os.readlink(os.path.join(self.mnt, "link.zel")), "good.zel")
            self.assertTrue(os.path.isdir(os.path.join(self.mnt, "folder.zel")))
            # Names the view does not show are not there to look up either.
            for hidden in ("good.zel", "two.zel.zel", "plain", "short"):
                self.assertFalse(os.path.lexists(os.path.join(self.mnt, hidden)), hidden)

    def test_mode_and_times_are_the_encoded_files(self):
        write(os.path.join(self.work, "p"), b"12345678901")
        zel("e", os.path.join(self.work, "p"), os.path.join(self.src, "f.zel"))
        os.chmod(os.path.join(self.src, "f.zel"), 0o640)
        os.utime(os.path.join(self.src, "f.zel"), ns=(1_000_000_000, 1_234_567_890_123_456_789))
        with Mount(self.src, self.mnt):
            st = os.stat(os.path.join(self.mnt, "f"))
            self.assertEqual((st.st_mode & 0o7777, st.st_mtime_ns, st.st_size), (0o640, 1_234_567_890_123_456_789, 11))

    def test_source_replaced_is_seen_new_on_next_open(self):
        rng = random.Random(3)
        old, new = rng.randbytes(100_000), rng.randbytes(100_000)
        for name, data in (("old", old), ("new", new)):
            write(os.path.join(self.work, name), data)
            zel("e", os.path.join(self.work, name), os.path.join(self.work, name + ".zel"))
        shutil.copy(os.path.join(self.work, "old.zel"), os.path.join(self.src, "f.zel"))
        with Mount(self.src, self.mnt):
            path = os.path.join(self.mnt, "f")
            with open(path, "rb") as held:
                self.assertEqual(read(path), old)
                os.rename(os.path.join(self.work, "new.zel"), os.path.join(self.src, "f.zel"))
                # The file held open is the old one, whole.
                self.assertEqual(held.read(), old)
            self.assertEqual(read(path), new)

    def test_source_replaced_by_another_size_is_seen_whole(self):
        rng = random.Random(13)
        cases = [("longer", 100_000, 300_007), ("shorter", 300_007, 100_000)]
        for what, old_size, new_size in cases:
            with self.subTest(what):
                old, new = rng.randbytes(old_size), rng.randbytes(new_size)
                write(os.path.join(self.work, "old"), old)
                write(os.path.join(self.work, "new"), new)
                zel("e", os.path.join(self.work, "old"), os.path.join(self.src, "f.zel"))
                zel("e", os.path.join(self.work, "new"), os.path.join(self.work, "new.zel"))
                with Mount(self.src, self.mnt):
                    path = os.path.join(self.mnt, "f")
                    self.assertEqual(os.listdir(self.mnt), ["f"])
                    self.assertEqual((os.stat(path).st_size, read(path)), (old_size, old))
                    os.rename(os.path.join(self.work, "new.zel"), os.path.join(self.src, "f.zel"))
                    # The kernel may still hold the old size; the next open reads the new file whole.
                    self.assertEqual(read(path), new)

    def test_source_cut_short_under_a_reader_gives_eio(self):
        rng = random.Random(4)
        plain = rng.randbytes(1 << 20)
        write(os.path.join(self.work, "p"), plain)
        zel("e", os.path.join(self.work, "p"), os.path.join(self.src, "f.zel"))
        with Mount(self.src, self.mnt):
            fd = os.open(os.path.join(self.mnt, "f"), os.O_RDONLY)
            try:
                # No readahead: the kernel asks for the pages read, and no others.
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_RANDOM)
                self.assertEqual(os.pread(fd, 4096, 0), plain[:4096])
                os.truncate(os.path.join(self.src, "f.zel"), 4 + 65536)
                self.assertEqual(os.pread(fd, 4096, 8192), plain[8192:8192 + 4096])
                with self.assertRaises(OSError) as cut:
                    os.pread(fd, 4096, 512 * 1024)
                self.assertEqual(cut.exception.errno, errno.EIO)
            finally:
                os.close(fd)
            # The view lives on.
            self.assertEqual(os.listdir(self.mnt), ["f.zel"])

    def test_read_only_by_default(self):
        write(os.path.join(self.src, "plain.txt"), b"x")
        with Mount(self.src, self.mnt):
            for attempt in (lambda: open(os.path.join(self.mnt, "new"), "wb"),
                            lambda: open(os.path.join(self.mnt, "plain.txt"), "ab"),
                            lambda: os.mkdir(os.path.join(self.mnt, "d"))):
                with self.assertRaises(OSError) as refused:
                    attempt()
                self.assertEqual(refused.exception.errno, errno.EROFS)
        self.assertEqual(os.listdir(self.src), ["plain.txt"])


class ReverseView(Scratch):
    def test_known_answers_encoded_at_every_offset(self):
        for key, mine in known_answers_by_key():
            shutil.rmtree(self.src)
            for i, plain, _ in mine:
                write(os.path.join(self.src, "case%02d" % i), plain)
            with Mount(self.src, self.mnt, "--reverse", key=key):
                self.assertEqual(sorted(os.listdir(self.mnt)), sorted("case%02d.zel" % i for i, _, _ in mine))
                for i, _, encoded in mine:
                    with self.subTest(key=key, case=i):
                        path = os.path.join(self.mnt, "case%02d.zel" % i)
                        self.assertEqual(os.stat(path).st_size, len(encoded))
                        every_range(encoded, path, self)

    def test_bytes_are_zel_e_at_any_offset_from_threads(self):
        rng = random.Random(8)
        sizes = [0, 5, 8, 4096, 131071, (3 << 20) + 3]
        for size in sizes:
            write(os.path.join(self.src, "t", "f%d" % size), rng.randbytes(size))
        with Mount(self.src, self.mnt, "--reverse"):
            for size in sizes:
                zel("e", os.path.join(self.src, "t", "f%d" % size), os.path.join(self.work, "f%d.zel" % size))
                with self.subTest(size=size):
                    self.assertEqual(read(os.path.join(self.mnt, "t", "f%d.zel" % size)),
                                     read(os.path.join(self.work, "f%d.zel" % size)))
            big = "f%d.zel" % sizes[-1]
            random_reads(self, os.path.join(self.mnt, "t", big), read(os.path.join(self.work, big)))

    def test_sequential_reads_across_the_read_ahead(self):
        write(os.path.join(self.src, "f"), random.Random(12).randbytes((5 << 20) + 3))
        zel("e", os.path.join(self.src, "f"), os.path.join(self.work, "f.zel"))
        with Mount(self.src, self.mnt, "--reverse"):
            sequential_reads(self, os.path.join(self.mnt, "f.zel"), read(os.path.join(self.work, "f.zel")))

    def test_names_files_get_the_suffix_folders_keep_theirs(self):
        write(os.path.join(self.src, "a"), b"a")
        write(os.path.join(self.src, "b.zel"), b"b")
        write(os.path.join(self.src, "c"), b"c")
        os.makedirs(os.path.join(self.src, "c.zel"))  # a folder keeps its name; the file c is left out
        os.makedirs(os.path.join(self.src, "d"))
        os.symlink("a", os.path.join(self.src, "link"))
        os.mkfifo(os.path.join(self.src, "fifo"))
        with Mount(self.src, self.mnt, "--reverse", "--suffix", ".enc"):
            self.assertEqual(sorted(os.listdir(self.mnt)), ["a.enc", "b.zel.enc", "c.enc", "c.zel", "d"])
            self.assertTrue(os.path.isdir(os.path.join(self.mnt, "c.zel")))
            self.assertEqual(os.stat(os.path.join(self.mnt, "a.enc")).st_size, 12)
            for hidden in ("a", "b.zel", "link", "link.enc", "fifo", "fifo.enc"):
                self.assertFalse(os.path.lexists(os.path.join(self.mnt, hidden)), hidden)


def decoded_tree(test, src, key=KEY):
    """Each encoded file of src decoded with zel d: view name -> bytes."""
    found = {}
    out = os.path.join(os.path.dirname(src), "decoded.out")
    for folder, _, names in os.walk(src):
        for name in names:
            path = os.path.join(folder, name)
            test.assertTrue(name.endswith(".zel"), "a source file without the suffix: " + path)
            zel("d", path, out, key)
            found[os.path.relpath(path, src)[:-len(".zel")]] = read(out)
    os.remove(out)
    return found


def save_by_rename(mnt, data):
    tmp = os.path.join(mnt, ".doc.tmp")
    with open(tmp, "wb") as f:
        f.write(data["doc"])
        f.flush()
        os.fsync(f.fileno())
    os.rename(tmp, os.path.join(mnt, "doc"))


def save_truncate_rewrite(mnt, data):
    with open(os.path.join(mnt, "doc"), "r+b") as f:
        f.truncate(0)
        f.write(data["doc"])


def save_append(mnt, data):
    with open(os.path.join(mnt, "doc"), "ab") as f:
        f.write(data["doc"][len(OLD_DOC):])


def save_middle(mnt, data):
    with open(os.path.join(mnt, "doc"), "r+b") as f:
        f.seek(100)
        f.write(data["doc"][100:200])


def save_cp(mnt, data, work):
    write(os.path.join(work, "in", "doc"), data["doc"])
    write(os.path.join(work, "in", "new"), data["new"])
    subprocess.run(["cp", os.path.join(work, "in", "doc"), os.path.join(work, "in", "new"), mnt], check=True)


def save_rsync(mnt, data, work):
    for name, content in data.items():
        write(os.path.join(work, "in", name), content)
    subprocess.run(["rsync", "-a", os.path.join(work, "in") + "/", mnt + "/"], check=True)


def save_tar(mnt, data, work):
    for name, content in data.items():
        write(os.path.join(work, "in", name), content)
    archive = os.path.join(work, "a.tar")
    subprocess.run(["tar", "cf", archive, "-C", os.path.join(work, "in"), "."], check=True)
    subprocess.run(["tar", "xf", archive, "-C", mnt], check=True)


def save_like_an_editor(mnt, data):
    # The old file kept as a backup by rename, the new one written, synced, given the
    # old one's mode, the backup removed.
    path = os.path.join(mnt, "doc")
    mode = os.stat(path).st_mode
    os.rename(path, path + "~")
    with open(path, "wb") as f:
        f.write(data["doc"])
        os.fsync(f.fileno())
    os.chmod(path, mode & 0o7777)
    os.unlink(path + "~")


def save_with_vim(mnt, data):
    subprocess.run(["vim", "-u", "NONE", "-i", "NONE", "-N", "-es", "-c", "%s/old/new/g", "-c", "wq",
                    os.path.join(mnt, "doc")], check=True, stdin=subprocess.DEVNULL)


OLD_DOC = b"old text, line one\n" * 1000
NEW_DOC = b"the new text\n" * 3001
SAVES = [
    # (what, how, files after it: view name -> bytes, needs a program)
    ("temporary renamed over", save_by_rename, {"doc": NEW_DOC}, None),
    ("truncated and rewritten", save_truncate_rewrite, {"doc": NEW_DOC}, None),
    ("appended", save_append, {"doc": OLD_DOC + NEW_DOC}, None),
    ("rewritten in the middle", save_middle, {"doc": OLD_DOC[:100] + NEW_DOC[100:200] + OLD_DOC[200:]}, None),
    ("cp", save_cp, {"doc": NEW_DOC, "new": b"\0" * 70000}, "cp"),
    ("rsync", save_rsync, {"doc": NEW_DOC, "sub/deep": b"x" * 8, "empty": b""}, "rsync"),
    ("tar x", save_tar, {"doc": NEW_DOC, "sub/deep": b"y" * 65537, "empty": b""}, "tar"),
    ("an editor's backup and rewrite", save_like_an_editor, {"doc": NEW_DOC}, None),
    ("vim", save_with_vim, {"doc": OLD_DOC.replace(b"old", b"new")}, "vim"),
]


class WritingView(Scratch):
    def mount_rw(self, *options):
        return Mount(self.src, self.mnt, "-o", "rw", *options)

    def put_encoded(self, name, data):
        plain = os.path.join(self.work, "plain.tmp")
        write(plain, data)
        os.makedirs(os.path.dirname(os.path.join(self.src, name)), exist_ok=True)
        zel("e", plain, os.path.join(self.src, name + ".zel"))
        os.remove(plain)

    def test_save_patterns_decode_to_what_was_written(self):
        for what, save, expect, program in SAVES:
            with self.subTest(what):
                if program is not None and shutil.which(program) is None:
                    print("\n  %s: %s is not installed, left out" % (what, program))
                    continue
                shutil.rmtree(self.src)
                shutil.rmtree(os.path.join(self.work, "in"), ignore_errors=True)
                self.put_encoded("doc", OLD_DOC)
                with self.mount_rw():
                    data = {name: content for name, content in expect.items()}
                    if save in (save_cp, save_rsync, save_tar):
                        save(self.mnt, data, self.work)
                    else:
                        save(self.mnt, data)
                    for name, content in expect.items():
                        self.assertEqual(read(os.path.join(self.mnt, name)), content, name)
                self.assertEqual(decoded_tree(self, self.src), expect)

    def test_times_modes_and_removals_pass_through(self):
        self.put_encoded("f", b"12345")
        with self.mount_rw():
            path = os.path.join(self.mnt, "f")
            os.chmod(path, 0o600)
            os.utime(path, ns=(5_000_000_000, 7_000_000_123))
            # Times set while the file is open and written are the encoding's too (cp -p).
            with open(os.path.join(self.mnt, "g"), "wb") as f:
                f.write(b"written")
                f.flush()
                os.utime(f.fileno(), ns=(1_000_000_000, 2_000_000_000))
            os.mkdir(os.path.join(self.mnt, "d"), 0o750)
            os.symlink("f", os.path.join(self.mnt, "d", "link"))
            self.assertEqual(os.readlink(os.path.join(self.mnt, "d", "link")), "f")
            os.unlink(os.path.join(self.mnt, "d", "link"))
            os.rmdir(os.path.join(self.mnt, "d"))
        st = os.stat(os.path.join(self.src, "f.zel"))
        self.assertEqual((st.st_mode & 0o7777, st.st_mtime_ns), (0o600, 7_000_000_123))
        self.assertEqual(os.stat(os.path.join(self.src, "g.zel")).st_mtime_ns, 2_000_000_000)
        self.assertEqual(sorted(os.listdir(self.src)), ["f.zel", "g.zel"])
        self.assertEqual(decoded_tree(self, self.src), {"f": b"12345", "g": b"written"})

    def test_a_file_removed_while_open_is_not_brought_back(self):
        with self.mount_rw():
            path = os.path.join(self.mnt, "f")
            with open(path, "wb") as f:
                f.write(b"first")
                f.flush()
                os.unlink(path)
                f.write(b" and more")
            self.assertEqual(os.listdir(self.mnt), [])
        self.assertEqual(os.listdir(self.src), [])

    def test_names_shown_as_they_are_are_written_as_they_are(self):
        write(os.path.join(self.src, "notes.txt"), b"plain")
        write(os.path.join(self.src, "bad.zel"), b"not an encoding")
        self.put_encoded("good", b"good")
        with self.mount_rw():
            # "bad" would be bad.zel, which holds a file the view shows as it is.
            with self.assertRaises(OSError) as refused:
                open(os.path.join(self.mnt, "bad"), "wb")
            self.assertEqual(refused.exception.errno, errno.EEXIST)
            with self.assertRaises(OSError) as refused:
                os.rename(os.path.join(self.mnt, "good"), os.path.join(self.mnt, "bad"))
            self.assertEqual(refused.exception.errno, errno.EEXIST)
            # Onto a name shown as it is: that file is replaced, as a rename does.
            os.rename(os.path.join(self.mnt, "good"), os.path.join(self.mnt, "notes.txt"))
            self.assertEqual(read(os.path.join(self.mnt, "notes.txt")), b"good")
        self.assertEqual(sorted(os.listdir(self.src)), ["bad.zel", "notes.txt.zel"])
        self.assertEqual(read(os.path.join(self.src, "bad.zel")), b"not an encoding")

    def test_a_plain_file_is_written_in_place(self):
        write(os.path.join(self.src, "notes.txt"), b"plain")
        with self.mount_rw():
            with open(os.path.join(self.mnt, "notes.txt"), "ab") as f:
                f.write(b" and more")
        self.assertEqual(read(os.path.join(self.src, "notes.txt")), b"plain and more")

    def test_writers_on_several_threads(self):
        rng = random.Random(11)
        contents = {"w%d" % i: rng.randbytes(rng.randrange(1, 3 << 20)) for i in range(8)}

        def writer(name):
            with open(os.path.join(self.mnt, name), "wb") as f:
                data = contents[name]
                for start in range(0, len(data), 100_000):
                    f.write(data[start:start + 100_000])

        with self.mount_rw():
            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                list(pool.map(writer, contents))
            for name, data in contents.items():
                self.assertEqual(read(os.path.join(self.mnt, name)), data)
        self.assertEqual(decoded_tree(self, self.src), contents)

    def test_a_folder_swapped_for_a_link_leads_nowhere_outside(self):
        outside = os.path.join(self.work, "outside")
        os.makedirs(outside)
        os.makedirs(os.path.join(self.src, "d"))
        with self.mount_rw():
            f = open(os.path.join(self.mnt, "d", "f"), "wb")
            f.write(b"written")
            # Between the kernel's lookup and the encoding, the folder becomes a link out.
            os.rename(os.path.join(self.src, "d"), os.path.join(self.src, "d.real"))
            os.symlink(outside, os.path.join(self.src, "d"))
            with self.assertRaises(OSError):
                f.close()
        self.assertEqual(os.listdir(outside), [])
        self.assertEqual(os.listdir(os.path.join(self.src, "d.real")), ["f.zel"])

    def test_lookups_through_a_folder_swapped_for_a_link_stay_inside(self):
        # The folder is held open in the view, so the next lookup in it comes with no
        # fresh lookup of the folder itself: only zelfs can tell it now leads out.
        outside = os.path.join(self.work, "outside")
        os.makedirs(outside)
        write(os.path.join(outside, "secret"), b"s" * 12345)
        os.symlink("secret", os.path.join(outside, "ln"))
        cases = [
            # (what, mount options, names looked up in the folder)
            ("forward", (), ("secret", "ln")),
            ("forward -o rw", ("-o", "rw"), ("secret", "ln")),
            ("reverse", ("--reverse",), ("secret.zel",)),
        ]
        for what, options, names in cases:
            with self.subTest(what):
                shutil.rmtree(self.src)
                os.makedirs(os.path.join(self.src, "d"))
                with Mount(self.src, self.mnt, *options):
                    folder = os.open(os.path.join(self.mnt, "d"), os.O_RDONLY | os.O_DIRECTORY)
                    try:
                        os.rename(os.path.join(self.src, "d"), os.path.join(self.src, "d.real"))
                        os.symlink(outside, os.path.join(self.src, "d"))
                        for name in names:
                            with self.assertRaises(OSError, msg=name):
                                os.stat(name, dir_fd=folder, follow_symlinks=False)
                    finally:
                        os.close(folder)

    def test_mounted_over_its_own_source(self):
        self.put_encoded("f", b"hello\n")
        with Mount(self.src, self.src, "-o", "rw"):
            self.assertEqual(os.listdir(self.src), ["f"])
            with open(os.path.join(self.src, "f"), "ab") as f:
                f.write(b"more\n")
            write(os.path.join(self.src, "g"), b"new\n")
            self.assertEqual(read(os.path.join(self.src, "f")), b"hello\nmore\n")
        self.assertEqual(decoded_tree(self, self.src), {"f": b"hello\nmore\n", "g": b"new\n"})

    def test_spool_folder(self):
        spool = os.path.join(self.work, "spool")
        os.makedirs(spool)
        with self.mount_rw("--spool", spool):
            with open(os.path.join(self.mnt, "f"), "wb") as f:
                f.write(b"spooled")
        self.assertEqual(decoded_tree(self, self.src), {"f": b"spooled"})
        self.assertEqual(os.listdir(spool), [])

    def test_kill_9_leaves_the_old_file_or_the_new_one_whole(self):
        rng = random.Random(int(os.environ.get("ZELFS_KILL_SEED", "5")))
        rounds = int(os.environ.get("ZELFS_KILLS", "6"))
        old, new = rng.randbytes(6 << 20), rng.randbytes((6 << 20) + 3)
        outcomes = []
        for round_ in range(rounds):
            shutil.rmtree(self.src)
            self.put_encoded("f", old)
            # Half the kills come after some of the 64 pieces, half during the close's encoding.
            moment = rng.randrange(64) if rng.random() < 0.5 else 64
            with self.mount_rw() as mount:
                try:
                    with open(os.path.join(self.mnt, "f"), "wb") as f:
                        for piece in range(64):
                            if piece == moment:
                                mount.process.kill()
                            f.write(new[piece * len(new) // 64:(piece + 1) * len(new) // 64])
                        if moment >= 64:
                            killer = concurrent.futures.ThreadPoolExecutor(1)
                            killer.submit(lambda: (time.sleep(rng.random() / 50), mount.process.kill()))
                            killer.shutdown(wait=False)
                except OSError:
                    pass
                mount.process.kill()
                mount.process.wait()
            # A kill in the instant between the new encoding's hidden name and its rename
            # over the old leaves it under that name: whole, and the old one untouched.
            names = sorted(os.listdir(self.src))
            left = [n for n in names if re.fullmatch(r"\.f\.zel\.zel-[0-9a-z]{6}", n)]
            self.assertEqual([n for n in names if n not in left], ["f.zel"], round_)
            for name in left:
                zel("d", os.path.join(self.src, name), os.path.join(self.work, "left.out"))
                self.assertEqual(read(os.path.join(self.work, "left.out")), new, name)
            # Only f.zel is the view's file: a hidden name left beside it is no source.
            zel("d", os.path.join(self.src, "f.zel"), os.path.join(self.work, "f.out"))
            got = read(os.path.join(self.work, "f.out"))
            if left:
                # The next writing view takes what this one left, and nothing else.
                with self.mount_rw():
                    self.assertEqual(os.listdir(self.mnt), ["f"])
                self.assertEqual(os.listdir(self.src), ["f.zel"])
            outcomes.append(("new" if got == new else "old" if got == old else "torn") + ("+hidden" if left else ""))
        print("\n  kill -9 outcomes:", " ".join(outcomes))
        self.assertEqual([o for o in outcomes if o.startswith("torn")], [])

    def test_hidden_names_a_killed_run_left_are_removed_and_never_shown(self):
        self.put_encoded("f", b"old")
        self.put_encoded("sub/g", b"old")
        os.makedirs(os.path.join(self.src, "later"))
        held = os.path.join(self.src, ".f.zel.zel-held01")
        # A name past 200 bytes is cut there in its hidden name, the suffix with the rest.
        long_name = "n" * 240 + ".zel"
        stale = [".f.zel.zel-abc123", "sub/.g.zel.zel-0zz9ab", ".new.zel.zel-q1w2e3", f".{long_name[:200]}.zel-l0ng01",
                 f"sub/.{long_name[:200]}.zel-l0ng02"]
        others = [
            ".notes.txt.zel-abc123",  # another program's output name, not an encoding of this view's
            f".{long_name[:199]}.zel-abc123",  # cut short of 200 bytes, and not in the suffix
            ".f.zel.zel-abc12",  # five letters
            ".f.zel.zel-ABC123",  # upper case
            "f.zel.zel-abc123",  # not hidden
        ]
        for name in stale + others:
            write(os.path.join(self.src, name), b"left")
        os.symlink("f.zel", os.path.join(self.src, ".f.zel.zel-link01"))
        os.mkfifo(os.path.join(self.src, ".f.zel.zel-fifo01"))
        others += [".f.zel.zel-link01", ".f.zel.zel-fifo01"]
        write(held, b"being written")
        held_long = os.path.join(self.src, f".{long_name[:200]}.zel-held02")
        write(held_long, b"being written")
        # A running writer holds its pending file locked: it stays, whoever looks.
        with open(held, "rb") as writer, open(held_long, "rb") as long_writer:
            fcntl.flock(writer, fcntl.LOCK_EX)
            fcntl.flock(long_writer, fcntl.LOCK_EX)
            with self.mount_rw():
                for name in stale:
                    self.assertFalse(os.path.lexists(os.path.join(self.src, name)), name)
                shown = sorted(os.listdir(self.mnt))
                for name in (".f.zel.zel-held01", os.path.basename(held_long)):
                    self.assertNotIn(name, shown)
                    self.assertFalse(os.path.lexists(os.path.join(self.mnt, name)))
                self.assertEqual(shown, sorted(["f", "sub", "later"] + [n for n in others if "/" not in n]))
                # One left while mounted goes when its folder is listed.
                write(os.path.join(self.src, "later", ".h.zel.zel-abcdef"), b"left")
                self.assertEqual(os.listdir(os.path.join(self.mnt, "later")), [])
                self.assertEqual(os.listdir(os.path.join(self.src, "later")), [])
                self.assertEqual(read(os.path.join(self.mnt, "f")), b"old")
            self.assertTrue(os.path.exists(held) and os.path.exists(held_long))
        for name in others:
            self.assertTrue(os.path.lexists(os.path.join(self.src, name)), name)
        # A read-only view removes nothing, and shows none of them either.
        write(os.path.join(self.src, stale[0]), b"left")
        with Mount(self.src, self.mnt):
            self.assertNotIn(stale[0], os.listdir(self.mnt))
            self.assertFalse(os.path.lexists(os.path.join(self.mnt, stale[0])))
        self.assertTrue(os.path.exists(os.path.join(self.src, stale[0])))

    def test_full_disk_fails_the_writer_and_keeps_the_old_file(self):
        small = os.path.join(self.work, "small")
        os.makedirs(small)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "zelfs-test", small], check=True)
        try:
            self.src = os.path.join(small, "src")
            os.makedirs(self.src)
            old = random.Random(2).randbytes(1 << 20)
            self.put_encoded("f", old)
            cases = [
                # (what, bytes written: the spool cannot grow, or the encoding finds no room)
                ("at write", 5 << 20),
                ("at close", (2 << 20) + 500_000),
            ]
            for what, size in cases:
                with self.subTest(what):
                    failed = None
                    with self.mount_rw():
                        room = shutil.disk_usage(small).free
                        try:
                            with open(os.path.join(self.mnt, "f"), "wb") as f:
                                f.write(random.Random(3).randbytes(size))
                        except OSError as error:
                            failed = error
                        self.assertIsNotNone(failed, "no failure reached the writer")
                        self.assertEqual(failed.errno, errno.ENOSPC)
                        # FUSE hands the release of a closed file to zelfs after close has
                        # returned; until then the failed spool holds the room and a new
                        # open joins it, so the read waits for the room to come back.
                        wait_for(lambda: shutil.disk_usage(small).free >= room, "the failed spool's room")
                        self.assertEqual(read(os.path.join(self.mnt, "f")), old)
                    self.assertEqual(decoded_tree(self, self.src), {"f": old})
        finally:
            subprocess.run(["umount", small], check=True)


class CommandLine(Scratch):
    def test_key_setting_refused_before_mounting(self):
        key_file = os.path.join(self.work, "key")
        write(key_file, KEY.encode())
        cases = [
            ("no key", environment(None)),
            ("both", environment(KEY, ZEL_KEY_FILE=key_file)),
            ("malformed", environment("00112233445566")),
            ("unreadable file", environment(None, ZEL_KEY_FILE=os.path.join(self.work, "none"))),
        ]
        for what, env in cases:
            with self.subTest(what):
                done = subprocess.run([ZELFS, "-f", self.src, self.mnt], env=env, capture_output=True,
                                      timeout=PATIENCE)
                self.assertEqual(done.returncode, 4)
                self.assertFalse(is_mounted(self.mnt))

    def test_usage_and_setup_statuses(self):
        cases = [
            ("no MNT", [self.src], 7),
            ("unknown option", ["--frobnicate", self.src, self.mnt], 7),
            ("reverse is read-only", ["--reverse", "-o", "rw", self.src, self.mnt], 7),
            ("empty suffix", ["--suffix", "", self.src, self.mnt], 7),
            ("SRC not a folder", [os.path.join(self.work, "none"), self.mnt], 1),
        ]
        for what, words, status in cases:
            with self.subTest(what):
                done = subprocess.run([ZELFS, "-f", *words], env=environment(), capture_output=True,
                                      timeout=PATIENCE)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertFalse(is_mounted(self.mnt))

    def test_signals_unmount_cleanly(self):
        write(os.path.join(self.src, "f"), b"x")
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig.name):
                with Mount(self.src, self.mnt) as mount:
                    self.assertEqual(os.listdir(self.mnt), ["f"])
                    mount.process.send_signal(sig)
                    self.assertEqual(mount.process.wait(timeout=PATIENCE), 0)
                    self.assertFalse(is_mounted(self.mnt))
                    # A clean mount and unmount say nothing.
                    self.assertEqual(mount.process.stderr.read(), b"")

    def test_background_mount_and_fusermount_unmount(self):
        write(os.path.join(self.src, "f"), b"x")
        done = subprocess.run([ZELFS, self.src, self.mnt], env=environment(), capture_output=True, timeout=PATIENCE)
        try:
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(os.listdir(self.mnt), ["f"])
        finally:
            subprocess.run(["fusermount3", "-u", self.mnt], capture_output=True)
        self.assertFalse(is_mounted(self.mnt))
        # The daemon ends once unmounted: no zelfs of this test is left.
        try:
            wait_for(lambda: not zelfs_serving(self.mnt), "the background zelfs to end")
        finally:
            for pid in zelfs_serving(self.mnt):
                os.kill(pid, signal.SIGKILL)


def zelfs_serving(mount_point):
    """The zelfs processes serving mount_point."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if words and os.path.basename(words[0]) == b"zelfs" and mount_point.encode() in words:
            found.append(int(pid))
    return found


def main():
    global ZELFS, ZEL, VECTORS
    if len(sys.argv) < 4:
        print(__doc__)
        return 2
    ZELFS, ZEL, VECTORS = (os.path.abspath(a) for a in sys.argv[1:4])
    if os.environ.get(INSIDE) != "1":
        reason = skip_reason()
        if reason:
            print("skipped: " + reason)
            return SKIP
        env = dict(os.environ, **{INSIDE: "1"})
        return subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, *sys.argv],
                              env=env).returncode
    return 0 if unittest.main(argv=[sys.argv[0], *sys.argv[4:]], exit=False).result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
