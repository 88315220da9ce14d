"""The batch journal through each Python runner: zel.batch (the library's engine) and
the cluster runner's client (zel.dask's journal, here with shards run in this process):
its first line names the batch, and a resume by other means is refused before anything
is written."""
import os

import pytest

import zel
from conftest import KEY_HEX, SOURCE
from zel._journal import open_journal
from zel._run import local_executor, run_batch

KEY2_HEX = "fedcba98765432f1"


def case_table(file_name, at_least):
    """A table of cases the C++ suite runs too, tests/FILE_NAME: (name, lines) a case,
    each begun by a line "case NAME"; blank lines and "#" comments left out."""
    cases = []
    with open(os.path.join(SOURCE, "tests", file_name), encoding="utf-8") as f:
        for line in f.read().splitlines():
            if not line or line.startswith("#"):
                continue
            if line.startswith("case "):
                cases.append((line[5:], []))
            elif cases:
                cases[-1][1].append(line)
    assert len(cases) >= at_least
    return cases


def journal_cases():
    """The table of reading rules: (name, lines)."""
    return case_table("journal_cases.txt", 8)


def unescape(name):
    """A name as the journal writes it, read back."""
    out, i = [], 0
    while i < len(name):
        if name[i] == "\\":
            i += 1
            out.append({"t": "\t", "n": "\n", "\\": "\\"}[name[i]])
        else:
            out.append(name[i])
        i += 1
    return "".join(out)


@pytest.mark.parametrize("name,lines", journal_cases(), ids=[c[0] for c in journal_cases()])
def test_reading_rules_of_the_shared_table(tmp_path, name, lines):
    """The table through the module's journal, the library's reader: a resume of the
    batch its first line names reads it; one without, or of another kind, is refused."""
    text = "".join(line[3 if line.startswith(">~ ") else 2:].replace("|", "\t") +
                   ("" if line.startswith(">~ ") else "\n") for line in lines if line.startswith((">", ">~")))
    path = tmp_path / "journal"
    path.write_bytes(text.encode())
    queries = [line.split(" ") for line in lines if not line.startswith(">")]
    kind = next(words[1] for words in queries if words[0] == "header") if any(
        q[0] == "header" for q in queries) else "current"
    first = text.split("\n", 1)[0].split("\t")
    mode, options = (first[2], unescape(first[5])) if kind == "current" else ("encode", "")
    if kind in ("earlier", "foreign"):
        with pytest.raises(zel.CannotOpenError):
            open_journal(str(path), mode, zel.Key(KEY_HEX), None, options, True)
        assert path.read_bytes() == text.encode()  # refused, and left as it was
        return
    journal = open_journal(str(path), mode, zel.Key(KEY_HEX), None, options, True)
    try:
        for what, *words in queries:
            if what == "header":
                continue
            if what in ("done", "undone"):
                stamps = journal.done(unescape(words[0]), unescape(words[1]))
                if what == "undone":
                    assert stamps is None, words
                else:
                    assert stamps == tuple(int(w) for w in words[2:]), words
            elif what in ("claimed", "unclaimed"):
                assert journal.claimed(unescape(words[0])) == (what == "claimed"), words
            else:
                pytest.fail(f"not a query: {what}")
    finally:
        journal.close()
    if kind == "none":
        assert path.read_bytes().startswith(b"journal\t2\tencode\t")  # started with its first line


def on_engine(mode, sources, dst, key, **options):
    return zel.batch(mode, sources, dst, key, threads=2, **options)


def on_client(mode, sources, dst, key, **options):
    """The journal the cluster runner's client keeps, its shards run here."""
    return run_batch(mode, sources, dst, key, executor=local_executor(2), workers=2, shard_files=1, **options)


RUNNERS = [on_engine, on_client]


def tree(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    for name in ("a", "b", "bad"):
        (src / name).write_bytes(b"plain " + name.encode())
    # The output of "bad" cannot be made (a folder has every name it could get): the
    # batch has something left to do, and its journal stays.
    for taken in ("bad", "bad.zel", "bad.enc"):
        (tmp_path / "dst" / taken).mkdir(parents=True)
    return src


@pytest.mark.parametrize("runner", RUNNERS, ids=lambda r: r.__name__)
@pytest.mark.parametrize("first,again,error", [
    ({"suffix": ".zel"}, {"suffix": ".zel"}, None),
    ({"suffix": ".zel"}, {"suffix": ".zel", "key": zel.Key(KEY2_HEX)}, zel.KeySettingError),
    ({"suffix": ".zel"}, {"suffix": ".enc"}, zel.CannotOpenError),
    ({"suffix": ".zel"}, {}, zel.CannotOpenError),
], ids=["same", "another key", "another suffix", "no suffix"])
def test_resume_by_other_means_is_refused_before_anything_is_written(tmp_path, runner, first, again, error):
    key = zel.Key(KEY_HEX)
    src = tree(tmp_path)
    dst = str(tmp_path / "dst")
    summary = runner("encode", [str(src)], dst, key, **first)
    assert summary.done == 2 and summary.failed == 1
    (src / "c").write_bytes(b"plain c")
    journal = tmp_path / "dst" / ".zelkit-journal"
    before = journal.read_bytes()
    assert before.startswith(b"journal\t2\tencode\t") and KEY_HEX.encode() not in before
    options = dict(again)
    again_key = options.pop("key", key)
    if error is None:
        resumed = runner("encode", [str(src)], dst, again_key, resume=True, **options)
        assert (resumed.done, resumed.skipped, resumed.failed) == (1, 2, 1)
        assert (tmp_path / "dst" / "c.zel").read_bytes() == zel.encode(b"plain c", key)
        return
    with pytest.raises(error, match="its batch had another|had another"):
        runner("encode", [str(src)], dst, again_key, resume=True, **options)
    assert journal.read_bytes() == before
    assert sorted(os.listdir(dst)) == [".zelkit-journal", "a.zel", "b.zel", "bad", "bad.enc", "bad.zel"]


@pytest.mark.parametrize("runner", RUNNERS, ids=lambda r: r.__name__)
def test_rekey_resumed_with_another_new_key_is_refused(tmp_path, runner):
    key = zel.Key(KEY_HEX)
    src = tmp_path / "enc"
    src.mkdir()
    for name in ("a", "b"):
        (src / name).write_bytes(zel.encode(b"plain " + name.encode(), key))
    (tmp_path / "dst" / "b").mkdir(parents=True)
    summary = runner("rekey", [str(src)], str(tmp_path / "dst"), key, new_key=zel.Key("1111111111111111"))
    assert summary.done == 1 and summary.failed == 1
    with pytest.raises(zel.KeySettingError):
        runner("rekey", [str(src)], str(tmp_path / "dst"), key, new_key=zel.Key("2222222222222222"), resume=True)


@pytest.mark.parametrize("runner", RUNNERS, ids=lambda r: r.__name__)
def test_an_earlier_journal_is_refused_and_a_new_run_starts_its_own(tmp_path, runner):
    key = zel.Key(KEY_HEX)
    src = tmp_path / "src"
    src.mkdir()
    (src / "a").write_bytes(b"plain a")
    dst = tmp_path / "dst"
    dst.mkdir()
    earlier = b"claim\tdst/a\ndone\tsrc/a\t7\t1\tdst/a\t20\t\n"
    (dst / ".zelkit-journal").write_bytes(earlier)
    with pytest.raises(zel.CannotOpenError, match="earlier version"):
        runner("encode", [str(src)], str(dst), key, resume=True)
    assert (dst / ".zelkit-journal").read_bytes() == earlier and not (dst / "a").exists()
    assert runner("encode", [str(src)], str(dst), key).done == 1
    assert (dst / "a").read_bytes() == zel.encode(b"plain a", key)


@pytest.mark.parametrize("runner", RUNNERS, ids=lambda r: r.__name__)
@pytest.mark.parametrize("inside", ["src/enc", "src", "link/enc"])
def test_a_destination_inside_the_source_is_refused_before_anything_is_written(tmp_path, runner, inside):
    src = tmp_path / "src"
    src.mkdir()
    (src / "f").write_bytes(b"data")
    os.symlink(src, tmp_path / "link")
    with pytest.raises(zel.CannotOpenError, match="lies inside"):
        runner("encode", [str(src)], str(tmp_path / inside), zel.Key(KEY_HEX), suffix=".zel")
    assert sorted(os.listdir(src)) == ["f"]


@pytest.mark.parametrize("runner", RUNNERS, ids=lambda r: r.__name__)
@pytest.mark.parametrize("spelling", ["absolute", "from below", "moved destination", "moved source"])
def test_a_resume_keys_on_paths_below_the_trees(tmp_path, monkeypatch, runner, spelling):
    key = zel.Key(KEY_HEX)
    monkeypatch.chdir(tmp_path)
    src = tree(tmp_path)
    (tmp_path / "sub").mkdir()
    first = runner("encode", ["src"], "dst", key, suffix=".zel")
    assert first.done == 2 and first.failed == 1
    os.unlink(tmp_path / "dst" / "a.zel")
    source, destination = "src", "dst"
    if spelling == "absolute":
        source, destination = str(src), str(tmp_path / "dst")
    elif spelling == "from below":
        monkeypatch.chdir(tmp_path / "sub")
        source, destination = "../src", "../dst"
    elif spelling == "moved destination":
        os.rename(tmp_path / "dst", tmp_path / "moved")
        destination = "moved"
    else:
        os.rename(src, tmp_path / "src2")
        source = "src2"
    resumed = runner("encode", [source], destination, key, suffix=".zel", resume=True)
    assert (resumed.done, resumed.skipped, resumed.failed) == (1, 1, 1), resumed.failures
    out = tmp_path / ("moved" if spelling == "moved destination" else "dst")
    assert (out / "a.zel").read_bytes() == zel.encode(b"plain a", key)


@pytest.mark.parametrize("runner", RUNNERS, ids=lambda r: r.__name__)
def test_a_resume_removes_the_batchs_own_hidden_names(tmp_path, runner):
    key = zel.Key(KEY_HEX)
    src = tree(tmp_path)
    dst = tmp_path / "dst"
    runner("encode", [str(src)], str(dst), key, suffix=".zel")
    # Killed between a link and its rename: the output under its hidden name only.
    os.rename(dst / "a.zel", dst / ".a.zel.zel-k3x9q0")
    for name in (".a.zel.zel-K3X9Q0", ".c.zel.zel-k3x9q0", ".a.zel.zel-k3x9q"):
        (dst / name).write_bytes(b"a user's file")
    # Beside an output that is done, which the resume skips.
    (dst / ".b.zel.zel-000000").write_bytes(b"part of an output")
    resumed = runner("encode", [str(src)], str(dst), key, suffix=".zel", resume=True)
    assert (resumed.done, resumed.skipped, resumed.failed) == (1, 1, 1)
    assert (dst / "a.zel").read_bytes() == zel.encode(b"plain a", key)
    assert sorted(n for n in os.listdir(dst) if n.startswith(".") and n != ".zelkit-journal") == [
        ".a.zel.zel-K3X9Q0", ".a.zel.zel-k3x9q", ".c.zel.zel-k3x9q0"]


@pytest.mark.parametrize("runner", RUNNERS, ids=lambda r: r.__name__)
def test_a_finished_batch_takes_its_journal_away(tmp_path, runner):
    key = zel.Key(KEY_HEX)
    src = tmp_path / "src"
    (src / "in").mkdir(parents=True)
    (src / "a").write_bytes(b"plain a")
    (src / "in" / ".zelkit-journal").write_bytes(b"a user's file of the journal's name")
    dst = tmp_path / "dst"
    # A first run given resume, into a new destination, is a batch like any other.
    done = runner("encode", [str(src)], str(dst), key, suffix=".zel", resume=True)
    assert done.ok and done.done == 2
    assert sorted(os.listdir(dst)) == ["a.zel", "in"] and os.listdir(dst / "in") == [".zelkit-journal.zel"]
    assert (dst / "in" / ".zelkit-journal.zel").read_bytes() == zel.encode(b"a user's file of the journal's name", key)
    (src / "b").write_bytes(b"added since")
    again = runner("encode", [str(src)], str(dst), key, suffix=".zel", resume=True)
    assert (again.done, again.skipped) == (0, 0) and "nothing to resume" in again.note
    assert sorted(os.listdir(dst)) == ["a.zel", "in"]
    # A journal named elsewhere stays; decoding into the journal's name is refused.
    named = runner("encode", [str(src)], str(tmp_path / "enc2"), key, suffix=".zel", journal=str(tmp_path / "j"))
    assert named.ok and (tmp_path / "j").exists()
    back = runner("decode", [str(dst / "in")], str(tmp_path / "back"), key, suffix=".zel")
    assert back.failed == 1 and "journal" in back.failures[0][2]
    assert (tmp_path / "back" / ".zelkit-journal").read_bytes().startswith(b"journal\t2\tdecode\t")


@pytest.mark.parametrize("runner", RUNNERS, ids=lambda r: r.__name__)
def test_a_file_that_is_no_journal_is_never_written_to(tmp_path, runner):
    src = tmp_path / "src"
    src.mkdir()
    (src / "a").write_bytes(b"plain a")
    (tmp_path / "notes").write_bytes(b"a user's notes\n")
    with pytest.raises(zel.CannotOpenError):
        runner("encode", [str(src)], str(tmp_path / "dst"), zel.Key(KEY_HEX), journal=str(tmp_path / "notes"))
    assert (tmp_path / "notes").read_bytes() == b"a user's notes\n" and not (tmp_path / "dst" / "a").exists()


@pytest.mark.parametrize("first,then", [(on_client, on_engine), (on_engine, on_client)],
                         ids=["the client's journal resumed by the engine", "the engine's resumed by the client"])
def test_either_runner_resumes_the_others_batch(tmp_path, first, then):
    key = zel.Key(KEY_HEX)
    src = tree(tmp_path)
    dst = tmp_path / "dst"
    assert first("encode", [str(src)], str(dst), key, suffix=".zel").done == 2
    os.unlink(dst / "a.zel")
    os.rmdir(dst / "bad.zel")
    resumed = then("encode", [str(src)], str(dst), key, suffix=".zel", resume=True)
    assert (resumed.done, resumed.skipped, resumed.failed) == (2, 1, 0), resumed.failures
    assert sorted(os.listdir(dst)) == ["a.zel", "b.zel", "bad", "bad.enc", "bad.zel"]
    assert (dst / "bad.zel").read_bytes() == zel.encode(b"plain bad", key)


def plan_cases():
    """The table of job plans: (name, lines)."""
    return case_table("job_plan_cases.txt", 5)


@pytest.mark.parametrize("name,lines", plan_cases(), ids=[c[0] for c in plan_cases()])
def test_job_plans_of_the_shared_table(tmp_path, monkeypatch, name, lines):
    from zel._jobs import iter_jobs
    for folder in ("src/a/b",):
        (tmp_path / folder).mkdir(parents=True)
    for file in ("src/top", "src/z.zel", "src/.zel", "src/a/x", "src/a/.zelkit-journal", "src/a/q.zel", "src/a/b/y"):
        (tmp_path / file).write_bytes(file.encode())
    os.symlink("../top", tmp_path / "src/a/to-file")
    os.symlink("b", tmp_path / "src/a/to-folder")
    os.symlink("nothing", tmp_path / "src/a/broken")
    os.mkfifo(tmp_path / "src/a/fifo")
    monkeypatch.chdir(tmp_path)
    rule, follow, walked, listed, expected = "none", False, [], [], []
    for line in lines:
        word, rest = line.split(" ", 1)
        if word == "plan":
            rule, how = rest.split(" ")
            follow = how == "follow"
        elif word == "walk":
            walked.append(rest)
        elif word == "list":
            listed.append(rest)
        else:
            expected.append(line)
    passed = []
    jobs = list(iter_jobs(walked, "dst", passed, suffix=".zel", rule=rule, follow=follow, listed=listed))
    planned = [f"job {j.source} {j.output_name}" for j in jobs]
    planned += sorted(f"{'failed' if failure else 'left'} {path} {why}" for path, why, failure in passed)
    jobs_expected = [line for line in expected if line.startswith("job ")]
    assert planned == jobs_expected + sorted(line for line in expected if not line.startswith("job "))
