"""zel.batch: trees and lists in this process, the journal's torn lines and claims,
what the walk leaves out, fail-fast."""
import os

import pytest

import zel
from conftest import KEY_HEX


def test_trees_lists_and_the_journal(tmp_path, monkeypatch):
    key = zel.Key(KEY_HEX)
    src = tmp_path / "src"
    (src / "a" / "b").mkdir(parents=True)
    files = {"one": b"1" * 10, "a/two": os.urandom(5000), "a/b/three": b"", "a/b/name\twith tab": b"tab"}
    for rel, data in files.items():
        (src / rel).write_bytes(data)
    os.mkfifo(src / "a" / "fifo")
    os.symlink(src / "one", src / "a" / "link")
    dst = tmp_path / "dst"
    # A journal named outside DST stays once the batch is done.
    named = tmp_path / "journal"
    summary = zel.batch("encode", [str(src)], str(dst), key, suffix=".zel", threads=2, journal=str(named))
    assert summary.ok and summary.done == 4
    assert sorted(why for _, why in summary.passed) == ["a symbolic link, not followed",
                                                         "not a regular file"]
    for rel, data in files.items():
        assert (dst / (rel + ".zel")).read_bytes() == zel.encode(data, key)
    journal = named.read_bytes()
    assert b"name\\twith tab" in journal
    # A run stopped while writing a line: the torn line is ignored, the next stands alone.
    named.write_bytes(journal + b"done\t" + str(src / "one").encode() + b"\t10")
    again = zel.batch("encode", [str(src)], str(dst), key, suffix=".zel", resume=True, journal=str(named))
    assert again.skipped == 4 and again.done == 0
    lines = named.read_bytes().split(b"\n")
    assert lines[0].startswith(b"journal\t2\tencode\t")
    assert all(line.count(b"\t") in (1, 6) for line in lines[1:-1] if not line.endswith(b"\t10"))
    # Decoding a list of paths, the suffix taken off; one path that climbs out.
    monkeypatch.chdir(dst)
    listed = ["one.zel", "./a/two.zel", "../escape.zel"]
    back = zel.batch("decode", [], str(tmp_path / "back"), key, listed=listed, suffix=".zel")
    assert back.done == 2 and back.failed == 1
    assert (tmp_path / "back" / "one").read_bytes() == files["one"]
    assert (tmp_path / "back" / "a" / "two").read_bytes() == files["a/two"]


def test_failures_and_fail_fast(tmp_path):
    key = zel.Key(KEY_HEX)
    src = tmp_path / "src"
    src.mkdir()
    for i in range(30):
        (src / f"f{i:02d}.zel").write_bytes(zel.encode(b"%d" % i, key) if i != 3 else b"garbage here")
    summary = zel.batch("decode", [str(src)], str(tmp_path / "out"), key, suffix=".zel", threads=1)
    assert summary.done == 29 and summary.failed == 1 and summary.failures[0][2] == "not a well-formed encoding"
    assert not (tmp_path / "out" / "f03").exists()
    stopped = zel.batch("decode", [str(src)], str(tmp_path / "out2"), key, suffix=".zel", threads=1,
                        fail_fast=True)
    assert stopped.failed == 1 and stopped.not_started > 0 and not stopped.ok
    # A failure found before the work, a source named that is not there: nothing starts.
    named = [str(src / "f00.zel"), str(src / "missing.zel"), str(src / "f01.zel")]
    planned = zel.batch("decode", named, str(tmp_path / "out6"), key, suffix=".zel", threads=1, fail_fast=True)
    assert (planned.done, planned.failed, planned.not_started) == (0, 1, 2)
    assert not (tmp_path / "out6" / "f00").exists()
    wrong = zel.batch("rekey", [str(src / "f05.zel")], str(tmp_path / "out3"), "1122334455667788",
                      new_key=key)
    # The padding shows the key does not fit: nothing is written.
    assert wrong.failed == 1 and wrong.failures[0][2] == "wrong key or damaged file"
    assert not (tmp_path / "out3" / "f05.zel").exists()
    # Decoding with it fails the same way (the padding of 8 bytes cannot pass by
    # chance), unless the check is off.
    (src / "f16.zel").write_bytes(zel.encode(b"sixteen bytes...", key))
    undone = zel.batch("decode", [str(src / "f16.zel")], str(tmp_path / "out4"), "1122334455667788")
    assert undone.failed == 1 and undone.failures[0][2] == "wrong key or damaged file"
    assert not (tmp_path / "out4" / "f16.zel").exists()
    regardless = zel.batch("decode", [str(src / "f16.zel")], str(tmp_path / "out5"), "1122334455667788",
                           check_key=False)
    assert regardless.done == 1
    assert (tmp_path / "out5" / "f16.zel").read_bytes() == zel.decode(zel.encode(b"sixteen bytes...", key),
                                                                      "1122334455667788")


@pytest.mark.parametrize("suffix", ["/../../escaped", "sub/x"])
def test_a_suffix_with_a_separator_is_refused_before_anything_is_made(tmp_path, suffix):
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "a").write_bytes(b"plain")
    with pytest.raises(zel.CannotOpenError, match="separator"):
        zel.batch("encode", [str(tmp_path / "src")], str(tmp_path / "deep" / "out"), KEY_HEX, suffix=suffix)
    assert sorted(os.listdir(tmp_path)) == ["src"]


def test_outputs_keep_their_sources_modification_time(tmp_path):
    key = zel.Key(KEY_HEX)
    src = tmp_path / "src"
    src.mkdir()
    (src / "a").write_bytes(b"plain a")
    when = 1_600_000_000_123_456_789
    os.utime(src / "a", ns=(when, when))
    zel.batch("encode", [str(src)], str(tmp_path / "enc"), key, suffix=".zel")
    zel.batch("decode", [str(tmp_path / "enc")], str(tmp_path / "dec"), key, suffix=".zel")
    assert os.stat(tmp_path / "enc" / "a.zel").st_mtime_ns == when
    assert os.stat(tmp_path / "dec" / "a").st_mtime_ns == when
    assert (tmp_path / "dec" / "a").read_bytes() == b"plain a"


def test_a_result_watcher_that_raises_stops_the_batch(tmp_path):
    key = zel.Key(KEY_HEX)
    src = tmp_path / "src"
    src.mkdir()
    for i in range(400):
        (src / f"f{i:03d}").write_bytes(b"%d" % i)
    seen = []

    def watch(result):
        seen.append(result)
        if len(seen) == 3:
            raise KeyboardInterrupt("stop")

    try:
        zel.batch("encode", [str(src)], str(tmp_path / "out"), key, threads=1, on_result=watch)
    except KeyboardInterrupt:
        pass
    else:
        raise AssertionError("the watcher's exception did not come out")
    made = [n for n in os.listdir(tmp_path / "out") if not n.startswith(".")]
    assert 3 <= len(made) < 400  # the batch stopped soon after, every output it made whole
    for name in made:
        assert (tmp_path / "out" / name).read_bytes() == zel.encode((src / name).read_bytes(), key)


def test_the_walk_in_one_call_a_folder_answers_as_os_walk(tmp_path):
    from zel import _jobs
    src = tmp_path / "src"
    for folder in ("a/b/c", "z", ".zelkit-journal"):
        (src / folder).mkdir(parents=True)
    for rel in ("top", "a/x", "a/b/y", "a/b/c/w", "z/q", ".zelkit-journal/in", "a/.zelkit-journal"):
        (src / rel).write_bytes(rel.encode())
    os.symlink(src / "z", src / "a" / "to-folder")
    os.symlink(src / "top", src / "a" / "to-file")
    os.symlink(tmp_path / "nothing", src / "a" / "broken")
    os.mkfifo(src / "a" / "fifo")
    for follow in (False, True):
        passed, passed_os = [], []
        found = list(_jobs._walk_local(str(src), passed, follow))
        assert found == list(_jobs._walk_os(str(src), passed_os, follow)) and passed == passed_os
        below = [relative for _, relative, _ in found]
        if follow:
            # A folder reached twice (z through a/to-folder) is walked once, as zelkit walks it;
            # a link to nothing is named.
            assert below == ["top", ".zelkit-journal/in", "a/.zelkit-journal", "a/to-file", "a/x", "a/b/y",
                             "a/b/c/w", "a/to-folder/q"]
            assert sorted(why for _, why, _ in passed) == ["a symbolic link to nothing", "not a regular file"]
        else:
            # A user's file of the journal's name is a file like any other.
            assert below == ["top", ".zelkit-journal/in", "a/.zelkit-journal", "a/x", "a/b/y", "a/b/c/w", "z/q"]
            assert sorted(os.path.basename(p) for p, _, _ in passed) == ["broken", "fifo", "to-file", "to-folder"]
        assert [size for _, _, size in found] == [os.stat(path).st_size for path, _, _ in found]


def test_followed_links_never_lead_into_the_destination(tmp_path, monkeypatch):
    # A link to a folder above the destination, and one into it: neither is walked, by
    # either walk, so that the destination's files (its outputs, a user's) are no sources.
    from zel import _jobs
    for folder in ("src", "out/sub"):
        (tmp_path / folder).mkdir(parents=True)
    (tmp_path / "src" / "a").write_bytes(b"first file")
    (tmp_path / "out" / "x").write_bytes(b"a file of the user's")
    (tmp_path / "out" / "sub" / "y").write_bytes(b"another")
    os.symlink("..", tmp_path / "src" / "up")
    os.symlink("../out/sub", tmp_path / "src" / "in")
    monkeypatch.chdir(tmp_path)
    passed, passed_os = [], []
    found = list(_jobs._walk_local("src", passed, True, "out"))
    assert found == list(_jobs._walk_os("src", passed_os, True, _jobs._Avoid("out"))) and passed == passed_os
    assert [relative for _, relative, _ in found] == ["a"]
    assert sorted((p, why) for p, why, _ in passed) == [("src/in", _jobs.DESTINATION),
                                                        ("src/up/out", _jobs.DESTINATION)]
    summary = zel.batch("encode", ["src"], "out", KEY_HEX, follow=True)
    assert (summary.done, summary.failed) == (1, 0)
    assert sorted(str(p.relative_to(tmp_path / "out")) for p in (tmp_path / "out").rglob("*") if p.is_file()) == \
        ["a", "sub/y", "x"]
    assert sorted(why for _, why in summary.passed) == [_jobs.DESTINATION] * 2


def test_fail_fast_on_the_streamed_shards(tmp_path):
    # A URL destination takes the path where shards go out while the walk goes on.
    import fsspec
    key = zel.Key(KEY_HEX)
    src = tmp_path / "src"
    (src / "d").mkdir(parents=True)
    for i in range(40):
        (src / "d" / f"f{i:02d}.zel").write_bytes(b"no encoding" if i == 3 else zel.encode(bytes([i]) * 100, key))
    memory = fsspec.filesystem("memory")
    out = f"memory://{tmp_path.name}"
    # One thread: each shard settles before the next starts, so the stop is certain to
    # leave some not started.
    stopped = zel.batch("decode", [str(src)], out + "/a", key, suffix=".zel", fail_fast=True, threads=1)
    assert stopped.failed == 1 and stopped.not_started > 0 and not stopped.ok
    assert stopped.done + stopped.failed + stopped.not_started == 40
    assert len(memory.find(f"/{tmp_path.name}/a")) == stopped.done
    # An output that exists and is not the batch's own: with fail-fast nothing starts.
    memory.pipe(f"/{tmp_path.name}/b/d/f39", b"someone else's")
    refused = zel.batch("decode", [str(src)], out + "/b", key, suffix=".zel", fail_fast=True, threads=2)
    assert (refused.done, refused.failed, refused.not_started) == (0, 1, 39)
    assert memory.find(f"/{tmp_path.name}/b") == [f"/{tmp_path.name}/b/d/f39"]
    # A failure the walk found stops it too.
    walked = zel.batch("decode", [str(src), str(tmp_path / "missing.zel")], out + "/c", key, suffix=".zel",
                       fail_fast=True, threads=2)
    assert (walked.done, walked.failed, walked.not_started) == (0, 1, 40)
    assert memory.find(f"/{tmp_path.name}/c") == []


def test_files_at_the_top_of_a_folder_keep_plain_names(tmp_path):
    # A name with "./" in it is another name to a URL filesystem: the output would be
    # made beside the one that exists, instead of being refused.
    import fsspec
    key = zel.Key(KEY_HEX)
    src = tmp_path / "src"
    src.mkdir()
    (src / "top").write_bytes(b"top plain")
    memory = fsspec.filesystem("memory")
    out = f"memory://{tmp_path.name}-top"
    done = zel.batch("encode", [str(src)], out + "/a", key, threads=1)
    assert done.ok and memory.find(f"/{tmp_path.name}-top/a") == [f"/{tmp_path.name}-top/a/top"]
    assert memory.cat(f"/{tmp_path.name}-top/a/top") == zel.encode(b"top plain", key)
    memory.pipe(f"/{tmp_path.name}-top/b/top", b"someone else's")
    refused = zel.batch("encode", [str(src)], out + "/b", key, threads=1)
    assert refused.failed == 1 and memory.cat(f"/{tmp_path.name}-top/b/top") == b"someone else's"


def test_every_name_the_file_system_holds(tmp_path):
    # Names that are no UTF-8 (a Latin-1 byte), as os gives them: with surrogates.
    import zel.dask

    key = zel.Key(KEY_HEX)
    src = os.path.join(os.fsencode(tmp_path), b"src")
    os.makedirs(os.path.join(src, b"d\xe9"))
    files = {b"caf\xe9": b"latin-1 name", os.path.join(b"d\xe9", b"\xff\xfe"): b"two bad bytes", b"plain": b"p"}
    for rel, data in files.items():
        with open(os.path.join(src, rel), "wb") as f:
            f.write(data)
    seen = []
    # The journals beside the destinations, so that they stay for the resumes.
    runs = [
        ("batch", lambda dst: zel.batch("encode", [os.fsdecode(src)], dst, key, suffix=".zel",
                                        journal=dst + ".journal")),
        ("batch, each result watched",
         lambda dst: zel.batch("encode", [os.fsdecode(src)], dst, key, suffix=".zel", on_result=seen.append,
                               journal=dst + ".journal")),
        ("dask in this process", lambda dst: zel.dask.run("encode", [os.fsdecode(src)], dst, key, suffix=".zel",
                                                          journal=dst + ".journal")),
    ]
    for what, run in runs:
        dst = os.path.join(os.fsdecode(tmp_path), what.replace(" ", "_").replace(",", ""))
        summary = run(dst)
        assert summary.ok and summary.done == 3, what
        for rel, data in files.items():
            with open(os.path.join(os.fsencode(dst), rel + b".zel"), "rb") as f:
                assert f.read() == zel.encode(data, key), (what, rel)
        resumed = zel.batch("encode", [os.fsdecode(src)], dst, key, suffix=".zel", resume=True,
                            journal=dst + ".journal")
        assert resumed.skipped == 3 and resumed.done == 0, what
    assert len(seen) == 3


class _Fspath:
    """An os.PathLike that is neither str nor pathlib's, of str or of bytes."""

    def __init__(self, path):
        self._path = path

    def __fspath__(self):
        return self._path


@pytest.mark.parametrize("form", [os.fsencode, lambda p: _Fspath(p), lambda p: _Fspath(os.fsencode(p))],
                         ids=["bytes", "PathLike of str", "PathLike of bytes"])
def test_paths_as_os_takes_them(tmp_path, monkeypatch, form):
    import zel.dask
    from zel._run import local_executor, run_batch

    key = zel.Key(KEY_HEX)
    src = os.path.join(os.fsencode(tmp_path), b"src")
    os.makedirs(os.path.join(src, b"d\xe9"))
    files = {b"caf\xe9": b"latin-1 name", os.path.join(b"d\xe9", b"two"): b"in a folder"}
    for rel, data in files.items():
        with open(os.path.join(src, rel), "wb") as f:
            f.write(data)
    runs = [
        ("batch", zel.batch),
        ("dask in this process", zel.dask.run),
        ("the shards' runner", lambda *a, **k: run_batch(*a, executor=local_executor(1), **k)),
    ]
    for what, run in runs:
        dst = os.path.join(os.fsdecode(tmp_path), what.replace(" ", "_").replace("'", ""))
        journal = dst + ".journal"
        summary = run("encode", [form(os.fsdecode(src))], form(dst), key, suffix=".zel", journal=form(journal))
        assert summary.ok and summary.done == 2, what
        for rel, data in files.items():
            with open(os.path.join(os.fsencode(dst), rel + b".zel"), "rb") as f:
                assert f.read() == zel.encode(data, key), (what, rel)
        resumed = run("encode", [form(os.fsdecode(src))], form(dst), key, suffix=".zel", resume=True,
                      journal=form(journal))
        assert resumed.skipped == 2 and resumed.done == 0, what
        # A list of paths, each in the same form, below the folder the batch runs in.
        monkeypatch.chdir(src)
        back = run("encode", [], form(dst + "-listed"), key, listed=[form(os.fsdecode(r)) for r in files])
        assert back.done == 2, what
        with open(os.path.join(os.fsencode(dst) + b"-listed", b"caf\xe9"), "rb") as f:
            assert f.read() == zel.encode(files[b"caf\xe9"], key), what
