"""A run's persist folder: its lock, its making and syncing, what it holds as read back, and
where a run stopped with what the folder holds then (``RunStop``).

A persist folder serves one run at a time: a run holds its lock (a ``flock`` on the folder itself)
from before it reads the stored state until after its last store. The state is one file,
``run`` (see ``tavril.state_file``).
"""
import datetime
import errno
import fcntl
import logging
import os
import tempfile

from tavril import interruption, state_file
from tavril.plain_file import not_a_folder
from tavril.run_error import RunError
from tavril.state_file import STATE_KEY

__all__ = ["RunStop", "CheckedProvider", "FolderLock", "START_OVER", "stored_run", "stored_day",
           "finished", "damaged",
           "check_state_file", "check_folder_path", "make_persist_folder", "remove_unused",
           "refuse_stored", "sync_folder"]


class RunStop(object):
    """Where a run stopped: the trading day (None before the first), the step it was in (a
    callback's name, "loading", "matching orders", "storing the day", ...) and the report of what
    it did until then (None when no run was built), with what the persist folder holds at that
    moment, read back from it (its head only): `stored`, the last day stored (None when there is
    none); `ours`, whether that state is this run's (or the one it resumes) rather than an
    earlier run's, which a run that starts over leaves in place until it stores a day of its own;
    `damaged`, the text of a state file that is no stored state; `resumable`, False when the
    stored state cannot be put back, so that resuming would fail the same way. A resume whose
    run is not built yet (`run_id` None) has the stored state for its own: it is the state it
    goes on from. `end` is the last day the stopped run was to reach, when known, and
    `last_day` its last trading day; `stored_end` the last day of the stored run (None when it
    recorded none); `unsafe` whether the stored run went without the sandbox, as its resume must
    too.

    Whether a run reached its end is told by ``finished``, by the calendar of the data proxy
    `proxy` when it holds the stored run's data (its digest `digest`): `finished`, whether the
    stored run has no trading day left up to its own last day, so that a resume of it without a
    later end is refused; `later`, the stopped run's last day where a resume must be given it to
    go on there (its own, other than the stored run's, with a trading day after the day stored);
    `reached`, whether the stored state is this run's at the end of its last trading day."""

    def __init__(self, day, step, report, persist_path, run_id=None, resumed=False,
                 resumable=True, last_day=None, end=None, proxy=None, digest=None):
        self.day = day
        self.step = step
        self.report = report
        self.resumable = resumable
        self.end = end
        self.stored = self.damaged = self.stored_end = self.later = None
        self.ours = self.reached = self.finished = self.unsafe = False
        if persist_path is None:
            return
        stored, self.damaged = _read_back(persist_path)
        if stored is None:
            return
        self.stored, self.stored_end, self.unsafe = stored.day, stored.end, stored.unsafe
        # a state stored before runs were told apart is the one this run resumed
        self.ours = (run_id is not None and stored.id == run_id) or (
            resumed and (run_id is None or stored.id is None))
        calendar = proxy if proxy is not None and stored.bundle == digest else None
        # the stopped run goes on to its own last day, where a resume can be given it; `last_day`
        # is the last trading day up to that day
        end = stored.end if end is None else end
        if end != stored.end and not finished(stored, calendar, end, last_day):
            self.later = end
        run_end = stored.end if self.later is None else self.later
        self.finished = finished(stored, calendar, None, last_day if end == stored.end else None)
        self.reached = self.ours and finished(stored, calendar, run_end,
                                              last_day if end == run_end else None)


def finished(stored, calendar=None, end=None, last_day=None):
    """Whether the stored run `stored` has no trading day left after the day stored up to `end`
    (its own last day by default; to the end of the calendar without one): this decides, for a
    run over it, whether the stored run reached its end. Told by `calendar` (a data proxy over
    the stored run's data) when given, else by `last_day` (the last trading day up to `end`, where
    the caller worked it out from that calendar), else by the last trading day the stored run
    recorded (checked against its last day as its head is read) where `end` is the stored run's
    last day, else by the days alone."""
    if end is None:
        end = stored.end
    if calendar is not None:
        try:
            return not len(calendar.get_trading_dates(
                stored.day + datetime.timedelta(days=1), end or _LAST))
        except Exception:  # a calendar that cannot be read: what follows tells
            pass
    for last in (last_day, stored.last_trading_day if end == stored.end else None):
        if last is not None:
            return stored.day >= last
    return end is not None and end <= stored.day


# the end of every calendar
_LAST = datetime.date(2999, 12, 31)


def _read_back(persist_path):
    """The head of the state the persist folder holds (None when there is none) and the text of
    a damaged state file (else None). A Ctrl-C while it is read comes while a stop is being
    worked out already: the read starts again, so that the stop says what the folder holds."""
    for tries_left in reversed(range(8)):
        try:
            return stored_run(persist_path, whole=False), None
        except KeyboardInterrupt:
            if not tries_left:
                raise
        except RunError as exc:
            return None, str(exc)


class CheckedProvider(object):
    """The persist provider, telling whether the last store went through, and what stopped it,
    which the registry only logs. The stored state a run resumes is put back from what was read
    when the run was planned: the folder's lock kept it as it was."""

    def __init__(self, provider, stored=None):
        self._provider = provider
        self._stored = stored  # key -> the bytes read when the run was planned
        self.stored = False
        self.failure = None

    def store(self, key, value):
        try:
            self._provider.store(key, value)
        except Exception as exc:
            self.failure = exc
            raise
        self.stored = True

    def load(self, key, large_file=False):
        if self._stored and key in self._stored:
            return self._stored.pop(key)
        return self._provider.load(key)


START_OVER = "start over with --fresh, which replaces it once the new run has stored its first day"


def stored_run(persist_path, option=None, whole=True):
    """The StoredRun the persist folder holds, or None when it holds none: read and checked
    whole, or (`whole` False) its day and run only. A state file that is no plain file, cannot be
    read or is no stored state raises RunError naming it (and `option`, the command-line option
    in whose light it was read)."""
    try:
        return state_file.read(persist_path) if whole else state_file.read_head(persist_path)
    except state_file.StateFileError as exc:
        raise _state_refused(persist_path, exc, option) from None


def check_state_file(persist_path, option=None):
    """Refuses, as `stored_run` does, a state file that is no plain file or cannot be opened;
    reads nothing of it."""
    try:
        state_file.check(persist_path)
    except state_file.StateFileError as exc:
        raise _state_refused(persist_path, exc, option) from None


def _state_refused(persist_path, exc, option):
    if not exc.damaged:
        return RunError("the state file {} {}".format(
            os.path.join(persist_path, STATE_KEY), exc), option)
    return damaged(persist_path, exc, option)


def damaged(persist_path, fault, option):
    """The RunError that refuses the state file of the persist folder as damaged by `fault`,
    naming `option`: a resume of it fails the same way, and starting over is how to go on."""
    return RunError("the state file {} is damaged: {}; it cannot be resumed: {}".format(
        os.path.join(persist_path, STATE_KEY), fault, START_OVER), option)


def check_folder_path(persist_path):
    """Refuses a persist folder that is no folder (a symbolic link to nothing or in a loop
    included), or that cannot be made since what would hold it is no folder, naming what is
    there; what cannot be looked at is left to the making."""
    folder = wanted = os.path.abspath(persist_path)
    while True:
        kind = not_a_folder(folder)
        if kind is False:
            return
        if kind is not None:
            if folder == wanted:
                raise RunError("the persist folder {} is no folder: it is {}".format(
                    persist_path, kind), "--persist")
            raise RunError("the persist folder {} cannot be made: {} is no folder but {}".format(
                persist_path, folder, kind), "--persist")
        if os.path.dirname(folder) == folder:
            return
        folder = os.path.dirname(folder)


def stored_day(persist_path):
    """The last day whose state the persist folder holds, or None when it holds none. A state
    file that is not one raises RunError naming it."""
    stored = stored_run(persist_path)
    return stored.day if stored is not None else None


def refuse_stored(persist_path, stored, proxy=None):
    """Refuses a run that does not resume over the stored run `stored`, telling how to go on
    with it: a resume, or, for a run that reached its last day (by the calendar of `proxy` when
    given), a resume to a later day."""
    if finished(stored, proxy):
        raise RunError(
            "the persist folder {} holds the state of a run stored after {}, its last day: go "
            "on past it (--resume with a later --end), or start over (--fresh)".format(
                persist_path, stored.day), "--persist")
    raise RunError(
        "the persist folder {} holds the state of a run stored after {}: resume it (--resume), "
        "or start over (--fresh)".format(persist_path, stored.day), "--persist")


# what os.fsync gives for a folder on file systems that cannot sync one, and opening a folder
# that the process may write to but not read
_NO_FOLDER_SYNC = (errno.EINVAL, errno.ENOTSUP, errno.EOPNOTSUPP, errno.EBADF, errno.EACCES,
                   errno.EPERM)


def sync_folder(path):
    """Forces the entries of the folder `path` to disk, where the file system can."""
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError as exc:
        if exc.errno in _NO_FOLDER_SYNC:
            return
        raise
    try:
        os.fsync(fd)
    except OSError as exc:
        if exc.errno not in _NO_FOLDER_SYNC:
            raise
    finally:
        os.close(fd)


# how many times a run opens and locks its persist folder anew when the folder at the path is
# no longer the one it locked
_LOCK_TRIES = 8


def _same_folder(fd, path):
    """Whether the open folder `fd` is the folder at `path` now."""
    try:
        opened, now = os.fstat(fd), os.stat(path)
    except OSError:
        return False
    return (opened.st_dev, opened.st_ino) == (now.st_dev, now.st_ino)


class FolderLock(object):
    """The exclusive lock of one run on its persist folder: a ``flock`` on the folder itself, so
    that taking it writes nothing there, held from before the run reads the stored state until
    after its last store, and released by the system if the process dies. Where the file system
    keeps no locks, the run goes on without one and says so once."""

    def __init__(self, persist_path):
        self.path = persist_path
        self._fd = None
        self.held = False  # by this run (or the file system keeps no locks)

    def take(self):
        """Takes the lock of the folder if it exists: False when there is no folder (yet).
        RunError when another run holds it. The folder locked is the one at the path once the
        lock is taken: one removed and made again meanwhile is opened and locked anew."""
        if self.held:
            return True
        for _ in range(_LOCK_TRIES):
            try:
                fd = os.open(self.path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
            except (FileNotFoundError, NotADirectoryError):
                return False
            except OSError as exc:  # a folder this process may write to but not read
                return self._without(exc)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                os.close(fd)
                raise RunError("the persist folder {} is used by another run: a persist folder "
                               "serves one run at a time; wait for that run to end, or give "
                               "another --persist".format(self.path), "--persist") from None
            except OSError as exc:
                os.close(fd)
                return self._without(exc)
            if _same_folder(fd, self.path):
                self._fd, self.held = fd, True
                return True
            os.close(fd)
        raise RunError("the persist folder {} was removed or replaced each time the run locked "
                       "it, {} times over: give a folder that stays".format(
                           self.path, _LOCK_TRIES), "--persist")

    def _without(self, exc):
        logging.getLogger("tavril.system").warning(
            "the persist folder {} cannot be locked ({}): the run goes on without a lock, so no "
            "other run may use the folder meanwhile".format(self.path, exc.strerror or exc))
        self.held = True
        return True

    def release(self):
        fd, self._fd, self.held = self._fd, None, False
        if fd is not None:
            os.close(fd)


def make_persist_folder(persist_path, lock):
    """Makes the persist folder if need be, each new folder forced to disk in its parent, takes
    its lock, and writes a file into it, so that a folder where the state cannot be stored is
    refused before the first day. The folders it made, outermost first: a folder that another
    run made meanwhile is that run's. Until they are given to ``remove_unused``, SIGTERM and
    SIGHUP remove them as that does, while the run holds the lock."""
    missing = []
    folder = os.path.abspath(persist_path)
    while not os.path.isdir(folder) and os.path.dirname(folder) != folder:
        missing.insert(0, folder)
        folder = os.path.dirname(folder)
    made = []
    interruption.at_termination(_remove_all_unused)
    _unused.append((made, lock))
    try:
        for folder in missing:
            try:
                os.mkdir(folder)
            except FileExistsError:
                if os.path.isdir(folder):
                    continue
                raise
            made.append(folder)
            sync_folder(os.path.dirname(folder))
        if not lock.take():
            raise FileNotFoundError(errno.ENOENT, "the folder was removed as the run made it")
        with tempfile.TemporaryFile(dir=persist_path):
            pass
    except BaseException as exc:
        if lock.held:
            remove_unused(made)
        else:  # (another run's, if it holds the folder now)
            _forget(made)
        if isinstance(exc, OSError):
            raise RunError("the persist folder {} cannot be written: {}".format(
                persist_path, exc.strerror or exc), "--persist") from None
        raise
    return made


# the folders of each ``make_persist_folder`` not yet given to ``remove_unused``, with the lock
# of their run
_unused = []


def _forget(made):
    _unused[:] = [entry for entry in _unused if entry[0] is not made]


def remove_unused(made):
    """Removes the folders of `made` that are still empty, innermost first: a run that stored
    nothing leaves no folder behind."""
    for folder in reversed(made):
        try:
            os.rmdir(folder)
        except OSError:
            break
    _forget(made)


def _remove_all_unused():
    # a terminating signal: what a run that holds its folder made, and stored nothing in, goes
    for made, lock in list(_unused):
        if lock.held:
            remove_unused(made)
