"""A run's persist folder: the folder its lock holds is the folder at its path."""
import fcntl
import os

import pytest

from tavril import persist_folder


@pytest.mark.parametrize("swaps, held", [(1, True), (3, True), (None, False)])
def test_a_folder_made_again_between_its_open_and_its_lock_is_locked_anew(tmp_path, monkeypatch,
                                                                          swaps, held):
    persist = tmp_path / "persist"
    persist.mkdir()
    real_flock, made = fcntl.flock, []

    def flock(fd, operation):
        # the lock is taken on the folder opened, which is then removed and made again at the
        # path (`swaps` times; None: every time)
        real_flock(fd, operation)
        if swaps is None or len(made) < swaps:
            made.append(tmp_path / "gone{}".format(len(made)))
            os.rename(persist, made[-1])
            persist.mkdir()

    monkeypatch.setattr(fcntl, "flock", flock)
    lock = persist_folder.FolderLock(str(persist))
    if not held:
        with pytest.raises(persist_folder.RunError, match="the persist folder {} was removed or "
                           "replaced each time the run locked it".format(persist)) as refused:
            lock.take()
        assert refused.value.option == "--persist" and not lock.held
        return
    assert lock.take() and len(made) == swaps
    monkeypatch.undo()
    # the lock is the folder's now at the path: another run is refused it, not one gone before
    with pytest.raises(persist_folder.RunError, match="is used by another run"):
        persist_folder.FolderLock(str(persist)).take()
    for gone in made:
        other = persist_folder.FolderLock(str(gone))
        assert other.take()
        other.release()
    lock.release()
    assert persist_folder.FolderLock(str(persist)).take()
