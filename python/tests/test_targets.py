"""zel.open against every kind of target and source, as Python's own file modules
treat them: links written through, FIFOs and devices streamed and never replaced,
owner and mode kept, appends well formed, compressed and streamed sources read
through their own read."""
import bz2
import gzip
import io
import lzma
import os
import stat
import tarfile
import threading

import pytest

import zel
from conftest import file_cases

# A case of the known answers with a few blocks: (key hex, plain, encoded).
KEY_HEX, PLAIN, CODED = max(file_cases(), key=lambda case: len(case[1]))


def _write(target, **options):
    with zel.open(target, "wb", KEY_HEX, **options) as f:
        f.write(PLAIN)


def test_a_link_is_written_through(tmp_path):
    (tmp_path / "real").write_bytes(b"old bytes")
    (tmp_path / "link").symlink_to("real")
    _write(tmp_path / "link")
    assert (tmp_path / "link").is_symlink() and os.readlink(tmp_path / "link") == "real"
    assert (tmp_path / "real").read_bytes() == CODED


def test_an_existing_file_keeps_its_owner_and_mode(tmp_path):
    target = tmp_path / "kept.zel"
    target.write_bytes(b"old")
    os.chmod(target, 0o600)
    before = target.stat()
    _write(target)
    after = target.stat()
    assert target.read_bytes() == CODED
    assert stat.S_IMODE(after.st_mode) == 0o600 and (after.st_uid, after.st_gid) == (before.st_uid, before.st_gid)


def test_a_fifo_is_streamed_to_its_reader_and_stays_a_fifo(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    with pytest.raises(ValueError, match="size="):
        zel.open(fifo, "wb", KEY_HEX)  # the header comes first: refused before the open
    got = bytearray()

    def read_all():
        with open(fifo, "rb") as f:
            got.extend(f.read())

    reader = threading.Thread(target=read_all, daemon=True)
    reader.start()
    try:
        _write(fifo, size=len(PLAIN))
    finally:
        reader.join(60)
        if reader.is_alive():  # the writer never came: let the reader go
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
    assert bytes(got) == CODED and stat.S_ISFIFO(os.lstat(fifo).st_mode)


def test_a_full_device_fails_the_writer_and_stays_a_device(tmp_path):
    node = tmp_path / "full"
    try:
        os.mknod(node, stat.S_IFCHR | 0o666, os.makedev(1, 7))  # the kernel's always-full device
        os.close(os.open(node, os.O_WRONLY))
    except OSError as error:
        pytest.skip(f"no device node of our own here ({error.strerror}): needs root and a file system allowing devices")
    with pytest.raises(OSError) as caught:
        with zel.open(node, "wb", KEY_HEX, size=len(PLAIN)) as f:
            f.write(PLAIN)
            f.flush()
    assert caught.value.errno == 28  # ENOSPC
    assert stat.S_ISCHR(os.lstat(node).st_mode) and os.lstat(node).st_rdev == os.makedev(1, 7)


def test_a_folder_is_refused_at_the_open_by_the_name_given(tmp_path):
    folder = tmp_path / "folder"
    folder.mkdir()
    with pytest.raises(IsADirectoryError) as caught:
        zel.open(folder, "wb", KEY_HEX)
    assert caught.value.filename == folder and isinstance(caught.value, zel.CannotOpenError)
    assert os.listdir(folder) == [] and os.listdir(tmp_path) == ["folder"]


@pytest.mark.parametrize("mode", ["wb", "wt"])
def test_no_output_after_an_exception_or_when_left_unclosed(tmp_path, mode):
    data = PLAIN if mode == "wb" else "some text\n" * 1000
    with pytest.raises(RuntimeError):
        with zel.open(tmp_path / "raised", mode, KEY_HEX) as f:
            f.write(data)
            raise RuntimeError("the writer fails midway")
    f = zel.open(tmp_path / "dropped", mode, KEY_HEX)
    f.write(data)
    del f
    assert os.listdir(tmp_path) == []
    with zel.open(tmp_path / "whole", mode, KEY_HEX) as f:
        f.write(data)
    assert os.listdir(tmp_path) == ["whole"]


def test_appending_is_well_formed_or_refused_at_the_open(tmp_path):
    path = tmp_path / "log"
    path.write_bytes(b"prefix")
    with open(path, "ab") as f:
        with pytest.raises(ValueError, match="size="):
            zel.open(f, "wb", KEY_HEX)
        with zel.open(f, "wb", KEY_HEX, size=len(PLAIN)) as w:
            w.write(PLAIN)
    assert path.read_bytes() == b"prefix" + CODED
    with open(path, "rb") as f:
        f.seek(len(b"prefix"))
        assert zel.open(f, "rb", KEY_HEX).read() == PLAIN


@pytest.mark.parametrize("module", [gzip, bz2, lzma], ids=lambda m: m.__name__)
def test_a_compressed_file_is_read_through_its_own_read(tmp_path, module):
    path = tmp_path / "x.zel.packed"
    with module.open(path, "wb") as f:
        f.write(CODED)
    with module.open(path, "rb") as packed:
        with zel.open(packed, "rb", KEY_HEX) as f:
            assert f.read() == PLAIN
            assert f.seek(3) == 3 and f.read(5) == PLAIN[3:8]


@pytest.mark.parametrize("module", [gzip, bz2, lzma], ids=lambda m: m.__name__)
def test_a_compressed_file_is_written_with_size_or_refused_at_the_open(tmp_path, module):
    # A compressing writer cannot go back for the header (gzip's says it can seek, but
    # only forward): without size= it is refused as any stream is, before a byte goes out.
    path = tmp_path / "x.zel.packed"
    with module.open(path, "wb") as packed:
        with pytest.raises(ValueError, match="size="):
            zel.open(packed, "wb", KEY_HEX)
        with zel.open(packed, "wb", KEY_HEX, size=len(PLAIN)) as f:
            f.write(PLAIN)
    with module.open(path, "rb") as packed:
        assert packed.read() == CODED
        packed.seek(0)
        assert zel.open(packed, "rb", KEY_HEX).read() == PLAIN


def test_a_member_of_a_tar_read_as_a_stream(tmp_path):
    archive = io.BytesIO()
    with tarfile.open(fileobj=archive, mode="w") as tar:
        for name, data in (("a.zel", CODED), ("b.zel", zel.encode(b"second", KEY_HEX))):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    archive.seek(0)
    got = {}
    with tarfile.open(fileobj=archive, mode="r|") as tar:
        for member in tar:
            with zel.open(tar.extractfile(member), "rb", KEY_HEX) as f:
                got[member.name] = f.read()
    assert got == {"a.zel": PLAIN, "b.zel": b"second"}


def test_a_reader_has_no_descriptor(tmp_path):
    path = tmp_path / "x.zel"
    path.write_bytes(CODED)
    with open(path, "rb") as plain_file:
        for source in (path, plain_file, io.BytesIO(CODED)):
            with zel.open(source, "rb", KEY_HEX) as f:
                with pytest.raises(io.UnsupportedOperation):
                    f.fileno()


@pytest.mark.parametrize("mode", ["xb", "xt"])
def test_exclusive_creation_as_open_x(tmp_path, mode):
    data = PLAIN if mode == "xb" else "text\n"
    taken = tmp_path / "taken"
    taken.write_bytes(b"old")
    with pytest.raises(FileExistsError) as caught:
        zel.open(taken, mode, KEY_HEX)
    assert caught.value.filename == taken and taken.read_bytes() == b"old"
    with zel.open(tmp_path / "new", mode, KEY_HEX) as f:
        f.write(data)
    assert zel.open(tmp_path / "new", "rb", KEY_HEX).read() == (PLAIN if mode == "xb" else b"text\n")
    # Another writer takes the name before the close: it keeps it.
    f = zel.open(tmp_path / "raced", mode, KEY_HEX)
    f.write(data)
    (tmp_path / "raced").write_bytes(b"the other writer's")
    with pytest.raises(FileExistsError):
        f.close()
    assert (tmp_path / "raced").read_bytes() == b"the other writer's"
    assert sorted(os.listdir(tmp_path)) == ["new", "raced", "taken"]
