"""zel.dask: batches in this process, on a LocalCluster of 4 processes, and on a
dask-scheduler with two dask-worker processes started here on 127.0.0.1; a worker and
the client killed mid-run; an HTTP source; a bad file among good ones. Every process
started here is ended here."""
import contextlib
import functools
import http.server
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import zel
import zel.dask
from conftest import KEY_HEX

distributed = pytest.importorskip("distributed")

KEY2_HEX = "fedcba98765432f1"


def make_tree(root, count, size, seed=0):
    files = {}
    for i in range(count):
        rel = os.path.join(f"d{i % 5}", f"sub{i % 3}", f"f{i}.bin") if i % 4 else f"top{i}.bin"
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        data = os.urandom(size + i % 9)
        with open(path, "wb") as f:
            f.write(data)
        files[rel] = data
    return files


def check_outputs(dst, files, key, suffix=".zel"):
    for rel, data in files.items():
        with open(os.path.join(dst, rel + suffix), "rb") as f:
            assert f.read() == zel.encode(data, key), rel
    leftovers = [n for _, _, names in os.walk(dst) for n in names if n.startswith(".") and n != ".zelkit-journal"]
    assert leftovers == []


def journal_lines(path):
    with open(path, encoding="utf-8") as f:
        return [line.split("\t") for line in f.read().splitlines()]


def test_in_process_batch_resume_and_a_bad_file(tmp_path):
    key = zel.Key(KEY_HEX)
    files = make_tree(tmp_path / "src", 40, 3000)
    dst = str(tmp_path / "dst")
    # A finished batch takes its journal from DST; one named elsewhere stays.
    summary = zel.dask.run("encode", [str(tmp_path / "src")], dst, key, suffix=".zel", threads=3, shard_files=4)
    assert summary.ok and summary.done == 40 and not os.path.exists(os.path.join(dst, ".zelkit-journal"))
    again = zel.dask.run("encode", [str(tmp_path / "src")], dst, key, suffix=".zel", resume=True)
    assert again.done == again.skipped == again.failed == 0 and "nothing to resume" in again.note
    journal = str(tmp_path / "journal")
    summary = zel.dask.run("encode", [str(tmp_path / "src")], dst, key, suffix=".zel", threads=3, shard_files=4,
                           journal=journal, force=True)
    assert summary.ok and summary.done == 40
    check_outputs(dst, files, key)
    # Each output keeps its source's time.
    for rel in files:
        assert os.stat(os.path.join(dst, rel + ".zel")).st_mtime_ns == os.stat(tmp_path / "src" / rel).st_mtime_ns
    lines = journal_lines(journal)
    assert sum(1 for f in lines if f[0] == "claim") == 40 and sum(1 for f in lines if f[0] == "done") == 40
    # Resume skips all; a changed source runs again.
    again = zel.dask.run("encode", [str(tmp_path / "src")], dst, key, suffix=".zel", resume=True, journal=journal)
    assert again.skipped == 40 and again.done == 0
    changed = tmp_path / "src" / "top0.bin"
    changed.write_bytes(b"new bytes")
    files["top0.bin"] = b"new bytes"
    again = zel.dask.run("encode", [str(tmp_path / "src")], dst, key, suffix=".zel", resume=True, journal=journal)
    assert again.skipped == 39 and again.done == 1
    check_outputs(dst, files, key)
    # Decoding, with one file that is no encoding among the good ones.
    (tmp_path / "dst" / "bad.bin.zel").write_bytes(b"no encoding at all")
    back = str(tmp_path / "back")
    result = zel.dask.run("decode", [dst], back, key, suffix=".zel")
    assert result.done == 40 and result.failed == 1 and not result.ok
    assert result.failures[0][0].endswith("bad.bin.zel") and result.failures[0][2] == "not a well-formed encoding"
    assert not os.path.exists(os.path.join(back, "bad.bin"))
    for rel, data in files.items():
        assert (tmp_path / "back" / rel).read_bytes() == data
    assert [f[0] for f in journal_lines(os.path.join(back, ".zelkit-journal"))].count("failed") == 1
    # Another key: every file fails on its padding, and nothing is written for it; only
    # a file with one byte of padding (7 bits to check) lets a wrong key by, once in 128.
    wrong = zel.dask.run("decode", [dst], str(tmp_path / "wrong"), zel.Key(KEY2_HEX), suffix=".zel")
    written = {os.path.relpath(os.path.join(folder, n), tmp_path / "wrong")
               for folder, _, names in os.walk(tmp_path / "wrong") for n in names if n != ".zelkit-journal"}
    assert written <= {rel for rel, data in files.items() if len(data) % 8 == 7}
    assert wrong.done == len(written) and wrong.failed == 41 - len(written) and not wrong.ok
    assert {f[2] for f in wrong.failures} == {"not a well-formed encoding", "wrong key or damaged file"}
    # Without the check every encoding is decoded, whatever its padding shows.
    anyway = zel.dask.run("decode", [dst], str(tmp_path / "anyway"), zel.Key(KEY2_HEX), suffix=".zel",
                          check_key=False)
    assert anyway.done == 40 and anyway.failed == 1
    # Outputs that exist and are not the batch's own are refused unless forced.
    other = tmp_path / "other"
    other.mkdir()
    (other / "top0.bin.zel").write_bytes(b"keep me")
    refused = zel.dask.run("encode", [str(changed)], str(other), key, suffix=".zel")
    assert refused.failed == 1 and (other / "top0.bin.zel").read_bytes() == b"keep me"
    forced = zel.dask.run("encode", [str(changed)], str(other), key, suffix=".zel", force=True)
    assert forced.done == 1 and (other / "top0.bin.zel").read_bytes() == zel.encode(b"new bytes", key)


def test_rekey_and_an_http_source(tmp_path):
    key, key2 = zel.Key(KEY_HEX), zel.Key(KEY2_HEX)
    served = tmp_path / "served"
    files = make_tree(served, 6, 20000)
    handler = functools.partial(QuietHandler, directory=str(served))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        base = f"http://127.0.0.1:{server.server_address[1]}"
        urls = [f"{base}/{rel}" for rel in files]
        dst = str(tmp_path / "enc")
        summary = zel.dask.run("encode", urls, dst, key, suffix=".zel")
        assert summary.ok and summary.done == len(files)
        for rel, data in files.items():
            assert (tmp_path / "enc" / (os.path.basename(rel) + ".zel")).read_bytes() == zel.encode(data, key)
    finally:
        server.shutdown()
        server.server_close()
        thread.join()
    rekeyed = str(tmp_path / "rekeyed")
    result = zel.dask.run("rekey", [dst], rekeyed, key, new_key=key2)
    assert result.ok and result.done == len(files)
    for rel, data in files.items():
        assert (tmp_path / "rekeyed" / (os.path.basename(rel) + ".zel")).read_bytes() == zel.encode(data, key2)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def _busy_worker(client):
    for address, keys in client.processing().items():
        if keys:
            return address
    return None


def test_local_cluster_of_four_with_a_worker_killed(tmp_path):
    key = zel.Key(KEY_HEX)
    files = make_tree(tmp_path / "src", 120, 200000)
    dst = str(tmp_path / "dst")
    with distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True, dashboard_address=None,
                                  host="127.0.0.1") as cluster, distributed.Client(cluster) as client:
        killed = []

        def kill_one(result):
            if killed:
                return
            address = _busy_worker(client)
            if address is not None:
                pid = client.run(os.getpid, workers=[address])[address]
                os.kill(pid, signal.SIGKILL)
                killed.append(pid)

        summary = zel.dask.run("encode", [str(tmp_path / "src")], dst, key, suffix=".zel", client=client,
                               shard_files=3, on_result=kill_one)
    assert killed, "no worker was busy when the first results came back"
    assert summary.ok and summary.done == 120
    check_outputs(dst, files, key)


def _start(args, **kwargs):
    return subprocess.Popen([sys.executable, *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            **kwargs)


def _wait_line(process, needle, seconds=60):
    end = time.monotonic() + seconds
    lines = []
    while time.monotonic() < end:
        line = process.stdout.readline()
        if not line:
            break
        lines.append(line)
        if needle in line:
            return line
    raise AssertionError(f"{needle!r} not seen: {''.join(lines)}")


def _drain(process):
    threading.Thread(target=process.stdout.read, daemon=True).start()


def _start_cluster(processes):
    """A dask-scheduler and two dask-worker processes, appended to processes (the
    scheduler first); the scheduler's address."""
    scheduler = _start(["-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
                        "--no-dashboard"])
    processes.append(scheduler)
    line = _wait_line(scheduler, "Scheduler at:")
    address = line.split("Scheduler at:")[1].strip()
    _drain(scheduler)
    for _ in range(2):
        worker = _start(["-m", "distributed.cli.dask_worker", address, "--nthreads", "1", "--no-dashboard", "--no-nanny",
                         "--host", "127.0.0.1"])
        processes.append(worker)
    for worker in processes[1:]:
        _wait_line(worker, "Registered to:")
        _drain(worker)
    return address


def _end(processes):
    for p in reversed(processes):
        if p.poll() is None:
            p.terminate()
    for p in reversed(processes):
        try:
            p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


@pytest.fixture
def scheduler_and_two_workers():
    """The scheduler's address, and the processes (the scheduler first)."""
    processes = []
    try:
        yield _start_cluster(processes), processes
    finally:
        _end(processes)


@contextlib.contextmanager
def _stalled(worker):
    """One worker stopped (SIGSTOP) meanwhile: the shard it holds cannot finish, so a
    run on the cluster is still under way when the test stops it, however fast the
    machine is; the other worker does the rest."""
    os.kill(worker.pid, signal.SIGSTOP)
    try:
        yield
    finally:
        os.kill(worker.pid, signal.SIGCONT)


def _wait_for_a_done_line(client, dst, seconds=60):
    journal = os.path.join(dst, ".zelkit-journal")
    end = time.monotonic() + seconds
    while time.monotonic() < end and client.poll() is None:
        if os.path.exists(journal) and any(f[0] == "done" for f in journal_lines(journal)):
            return True
        time.sleep(0.002)
    return client.poll() is None


def test_scheduler_and_workers_client_killed_and_resumed(tmp_path, scheduler_and_two_workers):
    address, processes = scheduler_and_two_workers
    key = zel.Key(KEY_HEX)
    files = make_tree(tmp_path / "src", 300, 200000)
    dst = str(tmp_path / "dst")
    env = dict(os.environ, ZEL_KEY=KEY_HEX, PYTHONPATH=os.pathsep.join(sys.path))
    command = ["-m", "zel.dask", "encode", str(tmp_path / "src"), "-o", dst, "--suffix", ".zel",
               "--scheduler", address, "--shard-files", "2"]
    journal = os.path.join(dst, ".zelkit-journal")
    with _stalled(processes[1]):
        client = _start(command, env=env)
        try:
            was_running = _wait_for_a_done_line(client, dst)
            client.kill()
        finally:
            client.wait()
            client.stdout.close()
    assert was_running, "the run ended before it could be stopped"
    done_before = sum(1 for f in journal_lines(journal) if f[0] == "done")
    assert done_before < 300
    # Resumed with another key: refused before anything is written.
    journal_before = open(journal, "rb").read()
    other = subprocess.run([sys.executable, *command, "--resume"], env=dict(env, ZEL_KEY=KEY2_HEX),
                           capture_output=True, text=True, timeout=120)
    assert other.returncode == 4 and "another key" in other.stderr, other.stderr
    assert open(journal, "rb").read() == journal_before
    resumed = subprocess.run([sys.executable, *command, "--resume"], env=env, capture_output=True, text=True,
                             timeout=120)
    assert resumed.returncode == 0, resumed.stderr
    assert f"{done_before} skipped" in resumed.stderr or "skipped" in resumed.stderr
    check_outputs(dst, files, key)
    # One file that is no encoding among good ones: the rest done, status 6.
    (tmp_path / "dst" / "bad.bin.zel").write_bytes(b"x" * 20)
    back = subprocess.run([sys.executable, "-m", "zel.dask", "decode", dst, "-o", str(tmp_path / "back"),
                           "--suffix", ".zel", "--scheduler", address], env=env,
                          capture_output=True, text=True, timeout=120)
    assert back.returncode == 6, back.stderr
    assert "bad.bin.zel" in back.stderr and "300 done" in back.stderr
    for rel, data in files.items():
        assert (tmp_path / "back" / rel).read_bytes() == data


@pytest.mark.parametrize("args,env_key,status", [
    (["encode", "-o", "out"], KEY_HEX, 7),                      # no sources
    (["frobnicate", "src", "-o", "out"], KEY_HEX, 7),           # no such command
    (["rekey", "src", "-o", "out"], KEY_HEX, 7),                # rekey without the new key
    (["encode", "src", "-o", "out"], "", 4),                    # no key setting
    (["encode", "src", "-o", "out"], "0011", 4),                # a malformed one
    (["encode", "src", "-o", "out", "--files-from", "nowhere"], KEY_HEX, 1),
    (["encode", "src", "-o", "src/enc"], KEY_HEX, 1),            # DST inside SRC, refused before anything
    (["encode", "src", "-o", "out", "--quiet"], KEY_HEX, 0),
])
def test_command_line_statuses(tmp_path, args, env_key, status):
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "f").write_bytes(b"data")
    env = dict(os.environ, ZEL_KEY=env_key, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("ZEL_KEY_FILE", None)
    run = subprocess.run([sys.executable, "-m", "zel.dask", *args], cwd=tmp_path, env=env, capture_output=True,
                         text=True, timeout=60)
    assert run.returncode == status, run.stderr
    assert KEY_HEX not in run.stdout + run.stderr
    if status == 0:
        assert (tmp_path / "out" / "f").read_bytes() == zel.encode(b"data", zel.Key(KEY_HEX)) and run.stderr == ""
    else:
        assert sorted(os.listdir(tmp_path / "src")) == ["f"]  # nothing made before the refusal


def test_a_killed_scheduler_ends_the_run_with_a_failure_and_resume_completes(tmp_path):
    key = zel.Key(KEY_HEX)
    files = make_tree(tmp_path / "src", 300, 200000)
    dst = str(tmp_path / "dst")
    env = dict(os.environ, ZEL_KEY=KEY_HEX, PYTHONPATH=os.pathsep.join(sys.path))
    command = ["-m", "zel.dask", "encode", str(tmp_path / "src"), "-o", dst, "--suffix", ".zel", "--shard-files", "2"]
    # distributed gives a lost scheduler this long before it closes the client.
    lost_env = dict(env, DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="10s")
    processes = []
    try:
        address = _start_cluster(processes)
        with _stalled(processes[1]):
            client = _start([*command, "--scheduler", address], env=lost_env)
            processes.append(client)
            was_running = _wait_for_a_done_line(client, dst)
            processes[0].kill()  # SIGKILL: the scheduler goes without a word
        try:
            # A guard only, far above the client's own bound: a hang fails here.
            output, _ = client.communicate(timeout=240)
        except subprocess.TimeoutExpired:
            client.kill()
            output, _ = client.communicate()
            pytest.fail(f"the client still waits after the scheduler was killed: {output}")
    finally:
        _end(processes)
    assert was_running, "the run ended before the scheduler could be killed"
    assert client.returncode == 1 and "scheduler" in output and "--resume" in output, output
    hidden = [n for _, _, names in os.walk(dst) for n in names if n.startswith(".") and n != ".zelkit-journal"]
    assert hidden == []
    resumed = subprocess.run([sys.executable, *command, "--resume"], env=env, capture_output=True, text=True,
                             timeout=120)
    assert resumed.returncode == 0, resumed.stderr
    check_outputs(dst, files, key)


def test_dataframes_with_compression_zel_on_workers_that_never_imported_it(tmp_path, monkeypatch):
    dd = pytest.importorskip("dask.dataframe")
    pd = pytest.importorskip("pandas")
    monkeypatch.setenv("ZEL_KEY", KEY_HEX)
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(sys.path))
    frame = pd.DataFrame({"n": range(1000), "text": [f"row {i}" for i in range(1000)]})
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  host="127.0.0.1") as cluster, distributed.Client(cluster) as client:
        # Workers import zel only through Dask's entry points.
        assert all(client.run(lambda: "zel" in sys.modules).values())
        written = dd.from_pandas(frame, npartitions=4).to_csv(str(tmp_path / "part-*.csv.zel"), compression="zel",
                                                              index=False, compute=False)
        for future in client.compute(written):
            future.result(timeout=120)  # a guard: a hang fails here
        back = client.compute(dd.read_csv(str(tmp_path / "part-*.csv.zel"), compression="zel",
                                          blocksize=None)).result(timeout=120)
    assert back.sort_values("n").reset_index(drop=True).equals(frame)
    for name in sorted(os.listdir(tmp_path)):
        with zel.open(tmp_path / name, "rt", KEY_HEX) as f:
            assert f.readline() == "n,text\n"


def test_a_worker_without_the_package_fails_the_shards_by_that_cause(tmp_path):
    # A worker that cannot import zel gets the shards all the same: each must come back
    # failed, saying why, and the run end, rather than wait for a worker that can.
    hidden = os.pathsep.join(p for p in sys.path if p and not os.path.exists(os.path.join(p, "zel", "__init__.py")))
    env = dict(os.environ, PYTHONPATH=hidden)
    if subprocess.run([sys.executable, "-c", "import zel"], env=env, cwd=tmp_path, capture_output=True).returncode == 0:
        pytest.skip("zel is installed where no path of this build hides it")
    files = make_tree(tmp_path / "src", 6, 1000)
    processes = []
    try:
        scheduler = _start(["-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
                            "--no-dashboard"])
        processes.append(scheduler)
        address = _wait_line(scheduler, "Scheduler at:").split("Scheduler at:")[1].strip()
        _drain(scheduler)
        worker = _start(["-m", "distributed.cli.dask_worker", address, "--nthreads", "1", "--no-dashboard",
                         "--no-nanny", "--host", "127.0.0.1"], env=env, cwd=tmp_path)
        processes.append(worker)
        _wait_line(worker, "Registered to:")
        _drain(worker)
        with distributed.Client(address, timeout=60) as client:
            summary = zel.dask.run("encode", [str(tmp_path / "src")], str(tmp_path / "dst"), KEY_HEX, client=client,
                                   shard_files=2)
    finally:
        _end(processes)
    assert (summary.done, summary.failed) == (0, len(files))
    assert all("without the zel package" in reason for _, _, reason in summary.failures), summary.failures
    assert [n for _, _, names in os.walk(tmp_path / "dst") for n in names] == [".zelkit-journal"]
