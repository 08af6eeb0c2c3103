"""Files that a run reads as data (its strategy file, its state file): only a plain file, through a
symbolic link too. What is at the path is looked at before it is opened, so that a named pipe, a
device or a folder there is refused without being opened; it is opened without waiting (a named
pipe put there meanwhile gives no writer to wait for) and looked at again once open.

What is at a path that is no plain file, or no folder, is said by one set of words
(``entry_kind``, ``not_a_folder``), whichever option gave the path.
"""
import errno
import os
import stat

__all__ = ["NotPlainFile", "open_plain", "entry_kind", "not_a_folder"]

# what an entry of a folder is, by its type, as the messages say it
_KINDS = ((stat.S_ISREG, "a plain file"), (stat.S_ISDIR, "a folder"),
          (stat.S_ISFIFO, "a named pipe"), (stat.S_ISCHR, "a character device"),
          (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"))


def entry_kind(mode):
    """What an entry of the mode `mode` (``st_mode``) is, as the messages say it."""
    return next((name for test, name in _KINDS if test(mode)), "no file of a known kind")


def not_a_folder(path):
    """What is at `path` when it is no folder, as the messages say it (a symbolic link to nothing
    or in a loop included): None when nothing is there (or what would hold it is no folder),
    False for a folder or what cannot be looked at."""
    try:
        found = os.stat(path)
    except OSError as exc:
        if not isinstance(exc, (FileNotFoundError, NotADirectoryError)) and \
                exc.errno != errno.ELOOP:
            return False
        try:
            if not stat.S_ISLNK(os.lstat(path).st_mode):
                return None
        except OSError:  # what would hold it is no folder, or a link in a loop
            return None
        return ("a symbolic link in a loop" if exc.errno == errno.ELOOP
                else "a symbolic link to nothing")
    if stat.S_ISDIR(found.st_mode):
        return False
    return entry_kind(found.st_mode)


class NotPlainFile(Exception):
    """What is at the path is no plain file; the text says what it is, without the path."""

    def __init__(self, mode):
        super().__init__("is no plain file: it is {}".format(entry_kind(mode)))


def open_plain(path):
    """The plain file at `path`, open for reading in binary. NotPlainFile for anything else
    there, found before it is opened or once it is open; the OSError of looking at it or opening
    it otherwise (FileNotFoundError: nothing is there)."""
    found = os.stat(path)
    if not stat.S_ISREG(found.st_mode):
        raise NotPlainFile(found.st_mode)
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    try:
        opened = os.fstat(fd)
        if not stat.S_ISREG(opened.st_mode):
            raise NotPlainFile(opened.st_mode)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise
