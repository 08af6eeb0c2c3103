"""The folder persist provider: one file per key holding the raw state, replaced whole."""
import abc
import errno
import fcntl
import inspect
import os
import stat
import subprocess
import sys

import pytest

import tavril.utils.folder_shelf as folder_shelf
from tavril.interface import AbstractPersistProvider
from tavril.utils.folder_shelf import DiskPersistProvider


@pytest.fixture
def folder(tmp_path):
    return str(tmp_path / "persist")


@pytest.fixture
def provider(folder):
    return DiskPersistProvider(folder)


def test_class_extends_the_runners_base():
    assert DiskPersistProvider.__bases__ == (AbstractPersistProvider,)
    assert type(DiskPersistProvider) is abc.ABCMeta
    assert [k for k in vars(DiskPersistProvider) if not k.startswith("_") or k == "__init__"] == [
        "__init__", "store", "load"]
    assert str(inspect.signature(DiskPersistProvider)) == "(path='./persist')"
    assert str(inspect.signature(DiskPersistProvider.load)) == "(self, key, large_file=False)"
    assert folder_shelf.AbstractPersistProvider is AbstractPersistProvider


def test_default_folder_is_made_below_the_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    provider = DiskPersistProvider()
    assert provider._path == "./persist" and vars(provider) == {"_path": "./persist"}
    assert os.path.isdir(tmp_path / "persist")
    DiskPersistProvider()  # over the existing folder
    provider.store("k", b"v")
    assert (tmp_path / "persist" / "k").read_bytes() == b"v"


def test_missing_parents_are_made(tmp_path):
    path = str(tmp_path / "a" / "b" / "c")
    DiskPersistProvider(path).store("k", b"1")
    assert os.path.isfile(os.path.join(path, "k"))


def test_folder_that_cannot_be_made_is_reported_at_once(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_bytes(b"")
    with pytest.raises(FileExistsError):
        DiskPersistProvider(str(blocker))
    with pytest.raises(NotADirectoryError):
        DiskPersistProvider(str(blocker / "below"))


@pytest.mark.parametrize("value", [b"", b"\xff\xfe\x00 not utf-8", bytes(range(256)) * 100])
def test_store_then_load_gives_the_exact_bytes_in_a_file_named_by_the_key(provider, folder, value):
    assert provider.store("context", value) is None
    with open(os.path.join(folder, "context"), "rb") as f:
        assert f.read() == value
    assert provider.load("context") == value
    assert provider.load("context", True) == value
    assert sorted(os.listdir(folder)) == ["context"]


def test_shorter_value_replaces_the_whole_file(provider, folder):
    provider.store("k", b"a long first state")
    provider.store("k", b"short")
    assert provider.load("k") == b"short"
    assert os.listdir(folder) == ["k"]


def test_state_survives_into_a_new_provider_over_the_same_folder(folder):
    DiskPersistProvider(folder).store("universe", b'["000300.XSHG"]')
    assert DiskPersistProvider(folder).load(key="universe", large_file=False) == b'["000300.XSHG"]'


@pytest.mark.parametrize("value", ["text", bytearray(b"x"), None])
def test_non_bytes_value_is_refused_and_the_old_state_kept(provider, value):
    provider.store("k", b"old")
    with pytest.raises(AssertionError) as caught:
        provider.store("k", value)
    assert caught.value.args == ("value must be bytes",)
    assert provider.load("k") == b"old"


def test_bytes_subclass_is_stored(provider):
    class Raw(bytes):
        pass

    provider.store("k", Raw(b"sub"))
    assert provider.load("k") == b"sub"


def test_key_never_stored_loads_as_none(provider):
    assert provider.load("never") is None
    assert provider.load("never", large_file=True) is None


@pytest.mark.parametrize("key", ["../outside", "/etc/passwd", "..", "sub/../k", "sub/../../outside",
                                 "nul\0byte", "sub/nul\0", "", ".", "./", ".//.", "./."])
def test_keys_that_leave_or_name_the_folder_are_refused(provider, folder, key):
    os.mkdir(os.path.join(folder, "sub"))
    with pytest.raises(ValueError, match="persist key"):
        provider.store(key, b"x")
    with pytest.raises(ValueError, match="persist key"):
        provider.load(key)
    assert os.listdir(folder) == ["sub"] and os.listdir(os.path.join(folder, "sub")) == []
    assert not os.path.exists(os.path.join(os.path.dirname(folder), "outside"))


@pytest.mark.parametrize("key", [b"bytes", 5, None])
def test_keys_that_are_not_text_are_refused(provider, key):
    with pytest.raises(TypeError):
        provider.store(key, b"x")
    with pytest.raises(TypeError):
        provider.load(key)


@pytest.mark.parametrize("key", ["..hidden", "a..b", "策略.state", "with space", ".dot"])
def test_unusual_but_plain_file_names_are_kept(provider, folder, key):
    provider.store(key, b"v")
    assert provider.load(key) == b"v"
    assert os.listdir(folder) == [key]


@pytest.mark.parametrize("key, file", [
    ("sub/k", "sub/k"), ("sub/deeper/k", "sub/deeper/k"), ("sub//k", "sub/k"), ("./k", "k"),
    ("sub/./k", "sub/k"), ("sub/..k", "sub/..k"),
])
def test_key_may_name_a_file_in_an_existing_subfolder(provider, folder, key, file):
    os.makedirs(os.path.join(folder, "sub", "deeper"))
    provider.store(key, b"state")
    assert provider.load(key) == b"state"
    with open(os.path.join(folder, file), "rb") as f:
        assert f.read() == b"state"
    files = sorted(os.path.relpath(os.path.join(top, name), folder)
                   for top, _, names in os.walk(folder) for name in names)
    assert files == [file]


def test_key_in_a_missing_subfolder_fails_to_store_as_open_does(provider, folder):
    with pytest.raises(FileNotFoundError):
        open(os.path.join(folder, "missing", "k"), "wb")
    with pytest.raises(FileNotFoundError):
        provider.store("missing/k", b"v")
    assert os.listdir(folder) == []
    assert provider.load("missing/k") is None
    provider.store("plain", b"v")
    with pytest.raises(NotADirectoryError):
        provider.store("plain/k", b"v")
    assert os.listdir(folder) == ["plain"] and provider.load("plain") == b"v"


class Disk(object):
    """Patches one operation of os to fail the way a full disk or a crash does."""

    def __init__(self, monkeypatch, name):
        self.real = getattr(os, name)
        monkeypatch.setattr(os, name, self)
        self.calls = 0

    def __call__(self, *args):
        self.calls += 1
        raise OSError(28, "No space left on device")


@pytest.mark.parametrize("key", ["k", "sub/k"])
@pytest.mark.parametrize("failing", ["fsync", "replace"])
def test_interrupted_write_leaves_the_old_state_and_no_stray_file(provider, folder, monkeypatch,
                                                                  failing, key):
    os.mkdir(os.path.join(folder, "sub"))
    provider.store(key, b"old state")
    disk = Disk(monkeypatch, failing)
    with pytest.raises(OSError) as caught:
        provider.store(key, b"new state that never lands")
    assert caught.value.errno == 28 and disk.calls == 1
    monkeypatch.undo()
    assert provider.load(key) == b"old state"
    assert sorted(os.listdir(folder)) == sorted({"sub", key.split("/")[0]})
    assert os.listdir(os.path.join(folder, "sub")) == (["k"] if key == "sub/k" else [])


@pytest.mark.parametrize("key", ["k", "sub/k", "sub/deeper/k"])
def test_new_state_is_written_beside_its_file_then_renamed_over_it_under_its_lock(
        provider, folder, monkeypatch, key):
    os.makedirs(os.path.join(folder, "sub", "deeper"))
    real_replace, renames = os.replace, []

    def replace(source, target):
        with open(source, "rb") as f:
            with pytest.raises(BlockingIOError):  # the store still holds its lock
                fcntl.flock(f.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
            renames.append((os.path.dirname(source), os.path.dirname(target), f.read()))
        real_replace(source, target)

    monkeypatch.setattr(os, "replace", replace)
    provider.store(key, b"first")
    provider.store(key, b"second")
    target_folder = os.path.dirname(os.path.join(folder, key))
    assert renames == [(target_folder, target_folder, b"first"), (target_folder, target_folder, b"second")]


def test_write_that_fails_part_way_leaves_the_old_state(provider, folder, monkeypatch):
    provider.store("k", b"old")
    real_open = open

    class HalfWriter(object):
        def __init__(self, f):
            self.f = f

        def write(self, value):
            self.f.write(value[:2])
            self.f.flush()
            raise OSError(28, "No space left on device")

        def __getattr__(self, name):
            return getattr(self.f, name)

    def opening(target, mode="r", *args, **kwargs):
        f = real_open(target, mode, *args, **kwargs)
        return HalfWriter(f) if "w" in mode else f

    monkeypatch.setattr("builtins.open", opening)
    with pytest.raises(OSError):
        provider.store("k", b"new")
    monkeypatch.undo()
    assert provider.load("k") == b"old"
    assert os.listdir(folder) == ["k"]


def test_unreadable_file_is_an_error_not_an_empty_store(provider, folder):
    os.mkdir(os.path.join(folder, "a_folder"))
    with pytest.raises(IsADirectoryError):
        provider.load("a_folder")
    provider.store("locked", b"v")
    os.chmod(os.path.join(folder, "locked"), 0)
    try:
        if os.access(os.path.join(folder, "locked"), os.R_OK):
            pytest.skip("running with rights that read any file")
        with pytest.raises(PermissionError):
            provider.load("locked")
    finally:
        os.chmod(os.path.join(folder, "locked"), stat.S_IRUSR | stat.S_IWUSR)


def test_store_into_a_vanished_folder_fails(provider, folder):
    os.rmdir(folder)
    with pytest.raises(FileNotFoundError):
        provider.store("k", b"v")
    assert provider.load("k") is None


def test_relative_folder_follows_the_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    provider = DiskPersistProvider("rel")
    provider.store("k", b"1")
    (tmp_path / "other").mkdir()
    monkeypatch.chdir(tmp_path / "other")
    assert provider.load("k") is None
    os.mkdir("rel")
    provider.store("k", b"2")
    assert (tmp_path / "other" / "rel" / "k").read_bytes() == b"2"
    assert (tmp_path / "rel" / "k").read_bytes() == b"1"


@pytest.mark.parametrize("umask", [0o022, 0o077, 0o002, 0o027])
def test_stored_files_get_the_mode_open_gives_them_under_the_umask(provider, folder, umask):
    os.mkdir(os.path.join(folder, "sub"))
    before = os.umask(umask)
    try:
        with open(os.path.join(folder, "plain"), "wb"):
            pass
        provider.store("k", b"new file")
        provider.store("k", b"replaced file")
        provider.store("sub/k", b"in a subfolder")
    finally:
        os.umask(before)

    def mode(name):
        return stat.S_IMODE(os.stat(os.path.join(folder, name)).st_mode)

    assert mode("plain") == 0o666 & ~umask
    assert mode("k") == mode("sub/k") == mode("plain")


LEFTOVER = ".persist-0123456789abcdef.tmp"
# Names a store never gives its temporary files, and a name that is not even UTF-8.
LOOK_ALIKES = [".persist-xyz.tmp", LEFTOVER + ".keep", "notes.tmp", "persist-0123456789abcdef.tmp",
               ".persist-0123456789ABCDEF.tmp", ".persist-0123456789abcde.tmp",
               ".persist-0123456789abcdef0.tmp", ".persist-0123456789abcdef.TMP",
               os.fsdecode(b".persist-0123456789abcde\xff.tmp")]


@pytest.mark.parametrize("key", ["context", "day/context"])
def test_store_removes_the_leftover_temporary_files_of_its_folder_and_nothing_else(
        tmp_path, provider, folder, key):
    os.mkdir(os.path.join(folder, "day"))
    here = os.path.dirname(os.path.join(folder, key))
    elsewhere = os.path.join(folder, "day") if here == folder else folder
    for where in (here, elsewhere):
        for name in [LEFTOVER, ".persist-fedcba9876543210.tmp"] + LOOK_ALIKES:
            with open(os.path.join(where, name), "wb") as f:
                f.write(b"x")
    os.mkdir(os.path.join(here, ".persist-aaaaaaaaaaaaaaaa.tmp"))
    with open(os.path.join(here, ".persist-aaaaaaaaaaaaaaaa.tmp", "inside"), "wb") as f:
        f.write(b"kept")
    (tmp_path / "linked").write_bytes(b"kept")
    os.symlink(tmp_path / "linked", os.path.join(here, ".persist-bbbbbbbbbbbbbbbb.tmp"))
    before = {where: set(os.listdir(where)) for where in (here, elsewhere)}

    provider.store(key, b"state")

    assert provider.load(key) == b"state"
    assert set(os.listdir(here)) == (before[here] - {LEFTOVER, ".persist-fedcba9876543210.tmp"}
                                     | {"context"})
    assert set(os.listdir(elsewhere)) == before[elsewhere]
    assert os.listdir(os.path.join(here, ".persist-aaaaaaaaaaaaaaaa.tmp")) == ["inside"]
    assert (tmp_path / "linked").read_bytes() == b"kept"
    assert os.path.islink(os.path.join(here, ".persist-bbbbbbbbbbbbbbbb.tmp"))


def test_leftovers_that_cannot_be_removed_do_not_fail_the_store(provider, folder, monkeypatch):
    for name in (LEFTOVER, ".persist-fedcba9876543210.tmp"):
        with open(os.path.join(folder, name), "wb"):
            pass
    real_unlink, tried = os.unlink, []

    def unlink(path):
        tried.append(os.path.basename(path))
        if len(tried) == 1:
            real_unlink(path)  # the other removal now finds it gone
            raise FileNotFoundError(errno.ENOENT, "No such file or directory", path)
        raise PermissionError(errno.EACCES, "Permission denied", path)

    monkeypatch.setattr(os, "unlink", unlink)
    provider.store("k", b"state")
    monkeypatch.undo()
    assert sorted(tried) == sorted([LEFTOVER, ".persist-fedcba9876543210.tmp"])
    assert provider.load("k") == b"state"
    listing = Disk(monkeypatch, "listdir")
    provider.store("k", b"state two")
    assert listing.calls == 1 and provider.load("k") == b"state two"


# A process that stores its own key `count` times into a folder once told to start, so that two
# of them store at the same time; any failed store ends it with the error.
STORING_CHILD = """
import sys
from tavril.utils.folder_shelf import DiskPersistProvider
folder, key, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
provider = DiskPersistProvider(folder)
print("ready", flush=True)
sys.stdin.readline()
for i in range(count):
    provider.store(key, b"%d" % i)
"""


def test_stores_of_two_processes_into_one_folder_never_disturb_each_other(provider, folder):
    children = [subprocess.Popen([sys.executable, "-P", "-c", STORING_CHILD, folder, key, "300"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True) for key in "ab"]
    try:
        assert [child.stdout.readline() for child in children] == ["ready\n"] * 2
        for child in children:
            child.stdin.write("go\n")
            child.stdin.flush()
        errors = [child.communicate(timeout=300)[1] for child in children]
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()
    assert [child.returncode for child in children] == [0, 0], errors
    assert provider.load("a") == provider.load("b") == b"299"
    assert sorted(os.listdir(folder)) == ["a", "b"]


def test_temporary_file_whose_lock_is_held_is_another_stores_and_stays(provider, folder):
    live = os.path.join(folder, LEFTOVER)
    with open(live, "wb") as f:
        fcntl.flock(f.fileno(), fcntl.LOCK_EX)  # as a store writing it holds it
        provider.store("k", b"state")
        assert sorted(os.listdir(folder)) == sorted(["k", LEFTOVER])
    provider.store("k", b"state two")  # its store was killed: a leftover now
    assert os.listdir(folder) == ["k"]


class Flock(object):
    """Stands in for fcntl.flock: the first `times` calls (a store locks its own file before it
    looks at leftovers) run `first` on the descriptor, and lock only if it returns."""

    def __init__(self, monkeypatch, first, times=1):
        self.real, self.first, self.times = fcntl.flock, first, times
        self.calls = 0
        monkeypatch.setattr(fcntl, "flock", self)

    def __call__(self, fd, operation):
        self.calls += 1
        if self.calls <= self.times:
            self.first(fd)
        return self.real(fd, operation)


def failing_with(code):
    def fail(fd):
        raise OSError(code, os.strerror(code))
    return fail


def removed_by_another_store(folder):
    """Another store found the new file before it was locked, and removed it as a leftover."""
    def remove(fd):
        (name,) = [name for name in os.listdir(folder) if name.startswith(".persist-")]
        os.unlink(os.path.join(folder, name))
    return remove


@pytest.mark.parametrize("lost", ["removed", "held"])
def test_store_whose_new_file_another_store_took_writes_another(provider, folder, monkeypatch,
                                                                lost):
    provider.store("k", b"old")
    Flock(monkeypatch, removed_by_another_store(folder) if lost == "removed"
          else failing_with(errno.EAGAIN))
    provider.store("k", b"new")
    assert provider.load("k") == b"new" and os.listdir(folder) == ["k"]


@pytest.mark.parametrize("code, times, fails", [
    (errno.ENOLCK, None, False), (errno.EOPNOTSUPP, None, False),  # a folder without locks
    (errno.EIO, 1, True),
    (errno.EAGAIN, None, True),  # never the lock of a file of its own
])
def test_store_whose_lock_fails(provider, folder, monkeypatch, code, times, fails):
    provider.store("k", b"old")
    with open(os.path.join(folder, LEFTOVER), "wb"):
        pass
    Flock(monkeypatch, failing_with(code), times or sys.maxsize)
    if fails:
        with pytest.raises(OSError) as caught:
            provider.store("k", b"new")
        assert caught.value.errno == code and provider.load("k") == b"old"
        strays = set(os.listdir(folder)) - {"k", LEFTOVER}
        assert bool(strays) == (code == errno.EAGAIN)  # files it gave up, not locked: leftovers
    else:
        provider.store("k", b"new")
        assert provider.load("k") == b"new"
        assert sorted(os.listdir(folder)) == sorted(["k", LEFTOVER])  # no lock tells it a leftover
    monkeypatch.undo()
    provider.store("k", b"last")
    assert os.listdir(folder) == ["k"]


class Syncs(object):
    """Records os.fsync and os.replace in order, telling a folder's fsync from a file's; a folder's
    fsync may fail with a given errno, as on a file system that cannot sync folders or a failing
    disk."""

    def __init__(self, monkeypatch, folder_errno=None):
        self.real_fsync, self.real_replace = os.fsync, os.replace
        self.folder_errno = folder_errno
        self.events, self.folders, self.folder_fds = [], [], []
        monkeypatch.setattr(os, "fsync", self.fsync)
        monkeypatch.setattr(os, "replace", self.replace)

    def fsync(self, fd):
        status = os.fstat(fd)
        if not stat.S_ISDIR(status.st_mode):
            self.events.append("fsync file")
            return self.real_fsync(fd)
        self.events.append("fsync folder")
        self.folders.append((status.st_dev, status.st_ino))
        self.folder_fds.append(fd)
        if self.folder_errno is not None:
            raise OSError(self.folder_errno, os.strerror(self.folder_errno))
        return self.real_fsync(fd)

    def replace(self, source, target):
        self.events.append("replace")
        self.real_replace(source, target)

    def all_closed(self):
        for fd in self.folder_fds:
            with pytest.raises(OSError) as caught:
                os.fstat(fd)
            assert caught.value.errno == errno.EBADF
        return True


@pytest.mark.parametrize("key", ["k", "sub/k"])
def test_folder_is_synced_after_the_rename(provider, folder, monkeypatch, key):
    os.mkdir(os.path.join(folder, "sub"))
    syncs = Syncs(monkeypatch)
    provider.store(key, b"state")
    target_folder = os.stat(os.path.dirname(os.path.join(folder, key)))
    assert syncs.events == ["fsync file", "replace", "fsync folder"]
    assert syncs.folders == [(target_folder.st_dev, target_folder.st_ino)]
    assert syncs.all_closed()
    monkeypatch.delattr(os, "O_DIRECTORY")  # where no folder can be opened to be synced
    provider.store(key, b"state two")
    assert syncs.events[3:] == ["fsync file", "replace"]
    assert provider.load(key) == b"state two"


@pytest.mark.parametrize("code, fails", [
    (errno.EINVAL, False), (errno.ENOTSUP, False), (errno.EOPNOTSUPP, False), (errno.EBADF, False),
    (errno.EIO, True), (errno.ENOSPC, True),
])
def test_folder_sync_failure_fails_the_store_unless_folders_cannot_be_synced(
        provider, folder, monkeypatch, code, fails):
    provider.store("k", b"old")
    syncs = Syncs(monkeypatch, folder_errno=code)
    if fails:
        with pytest.raises(OSError) as caught:
            provider.store("k", b"new")
        assert caught.value.errno == code
    else:
        assert provider.store("k", b"new") is None
    assert syncs.events == ["fsync file", "replace", "fsync folder"] and syncs.all_closed()
    assert provider.load("k") == b"new"
    assert os.listdir(folder) == ["k"]


@pytest.mark.parametrize("code, fails", [(errno.EACCES, False), (errno.EPERM, False),
                                         (errno.EIO, True)])
def test_a_folder_that_cannot_be_opened_to_be_synced(provider, folder, monkeypatch, code, fails):
    real_open = os.open

    def open_(path, flags, *rest):
        if flags & os.O_DIRECTORY:  # written to, but not to be read
            raise OSError(code, os.strerror(code), path)
        return real_open(path, flags, *rest)

    monkeypatch.setattr(os, "open", open_)
    if fails:
        with pytest.raises(OSError):
            provider.store("k", b"state")
    else:
        assert provider.store("k", b"state") is None
    assert provider.load("k") == b"state" and os.listdir(folder) == ["k"]

