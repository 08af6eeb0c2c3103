"""The temporary folders the command writes its default bundle into, and the ones that killed
commands left.

A folder ``tavril-bundle-<16 hex digits>`` in the temporary directory comes with a lock file
beside it, ``tavril-bundle-<hex>.lock``, made before the folder and locked (``flock``) by the
command for as long as it lives: the system drops the lock when the process ends, however it
ends. A command that writes a default bundle first removes the folders whose lock it can take:
those of commands that are gone (killed with SIGKILL, say). It takes only what is plainly its
own: a lock file and a folder of its user, neither a symbolic link; a folder without a lock file
(of an older build, or someone else's) is left alone.
"""
import fcntl
import os
import re
import shutil
import stat
import tempfile

from tavril import interruption

PREFIX = "tavril-bundle-"
_LOCK = ".lock"
_LOCK_NAME = re.compile(re.escape(PREFIX) + r"[0-9a-f]{16}" + re.escape(_LOCK))

# the folders this process made and has not removed yet, each with its lock file's descriptor
# (None until it is locked)
_made = {}


def make(written):
    """A new empty folder for a default bundle, locked for as long as this process lives and
    named in the list `written` before it is made, so that it is removed however the command
    ends."""
    interruption.at_termination(remove_all)  # (once is enough; again does no harm)
    root = tempfile.gettempdir()
    while True:
        folder = os.path.join(root, PREFIX + os.urandom(8).hex())
        written.append(folder)
        _made[folder] = None
        if _claim(folder):
            return folder
        written.pop()
        del _made[folder]


def _claim(folder):
    """Makes the lock file of `folder`, locks it, then makes the folder; whether it did (False:
    the name was taken, and nothing is left)."""
    lock = folder + _LOCK
    try:
        descriptor = os.open(lock, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    except FileExistsError:
        return False
    if not _lock(descriptor, lock):
        # another command took the lock file for one of a gone command, between its making and
        # its locking, and removes it
        os.close(descriptor)
        return False
    _made[folder] = descriptor
    try:
        os.mkdir(folder, 0o700)
    except FileExistsError:  # a folder without a lock file has the name: not ours
        os.unlink(lock)
        os.close(descriptor)
        return False
    return True


def _lock(descriptor, path):
    """Locks the open lock file, without waiting; whether it did and the file is still the one
    at `path` (not one removed since it was opened)."""
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        opened, now = os.fstat(descriptor), os.lstat(path)
    except OSError:
        return False
    return (opened.st_dev, opened.st_ino) == (now.st_dev, now.st_ino)


def remove(folder):
    """Removes a folder of ``make`` and its lock file, the folder first: its lock is held until
    both are gone."""
    shutil.rmtree(folder, ignore_errors=True)
    try:
        os.unlink(folder + _LOCK)
    except OSError:
        pass
    descriptor = _made.pop(folder, None)
    if descriptor is not None:
        os.close(descriptor)


def remove_all():
    """Removes every folder this process made and has not removed yet."""
    for folder in list(_made):
        remove(folder)


def sweep():
    """Removes the folders (and lock files) of the temporary directory that commands which are
    gone left behind; a live command's folder, anything that is not this user's or is a symbolic
    link, and a folder without a lock file stay."""
    root = tempfile.gettempdir()
    try:
        names = os.listdir(root)
    except OSError:
        return
    for name in names:
        if _LOCK_NAME.fullmatch(name):
            _take(os.path.join(root, name))


def _take(lock):
    try:
        descriptor = os.open(lock, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return
    try:
        own = os.fstat(descriptor)
        if not stat.S_ISREG(own.st_mode) or own.st_uid != os.geteuid():
            return
        if not _lock(descriptor, lock):  # its command lives, or it went meanwhile
            return
        folder = lock[:-len(_LOCK)]
        try:
            found = os.lstat(folder)
        except FileNotFoundError:
            found = None
        if found is not None:
            if not stat.S_ISDIR(found.st_mode) or found.st_uid != os.geteuid():
                return
            shutil.rmtree(folder, ignore_errors=True)
            if os.path.lexists(folder):  # the lock file stays, so that a later command tries again
                return
        os.unlink(lock)
    except OSError:
        pass
    finally:
        os.close(descriptor)
