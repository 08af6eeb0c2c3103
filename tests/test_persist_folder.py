"""A run's persist folder: the folder its lock holds is the folder at its path, and whether the
run it holds reached its end."""
import datetime
import fcntl
import json
import os

import pytest

from tavril import persist_folder
from tavril.state_file import StoredRun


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


class Weekdays(object):
    """A calendar whose trading days are the weekdays."""

    def get_trading_dates(self, first, last):
        days = (first + datetime.timedelta(days=n) for n in range((last - first).days + 1))
        return [day for day in days if day.weekday() < 5]


FRIDAY, SUNDAY, TUESDAY = (datetime.date(2018, 1, day) for day in (5, 7, 9))


@pytest.mark.parametrize("record, calendar, end, last_day, reached", [
    # the calendar tells, whatever the record says (a last trading day edited to the day stored
    # included); without it, the last trading day the run worked out from it, then the one the
    # record holds (for the record's own last day only), then the days alone
    ((SUNDAY, FRIDAY), Weekdays(), None, None, True),
    ((SUNDAY, None), Weekdays(), None, None, True),
    ((TUESDAY, FRIDAY), Weekdays(), None, None, False),
    ((SUNDAY, FRIDAY), Weekdays(), TUESDAY, None, False),
    ((SUNDAY, FRIDAY), None, None, None, True),
    ((SUNDAY, None), None, None, FRIDAY, True),
    ((SUNDAY, None), None, None, None, False),
    ((SUNDAY, FRIDAY), None, TUESDAY, None, False),
    ((SUNDAY, FRIDAY), None, TUESDAY, TUESDAY, False),
    ((SUNDAY, None), None, FRIDAY, None, True),
])
def test_whether_a_stored_run_reached_its_end_is_told_in_one_place(record, calendar, end,
                                                                   last_day, reached):
    stored = StoredRun(FRIDAY, None, {"start": "2018-01-02", "end": record[0],
                                      "last_trading_day": record[1]})
    assert persist_folder.finished(stored, calendar, end, last_day) is reached


class EveryDay(object):
    """A calendar that trades on every day, weekends too."""

    def get_trading_dates(self, first, last):
        return [first + datetime.timedelta(days=n) for n in range((last - first).days + 1)]


@pytest.mark.parametrize("digest, reached", [("sha256:stored", False), ("sha256:other", True)])
def test_a_stop_tells_the_stored_runs_end_by_the_calendar_of_its_own_bundle_only(tmp_path, digest,
                                                                                 reached):
    # stored on Friday, its last trading day, of a run to Sunday; the stopped run's bundle trades
    # on the weekend: its calendar tells only where its data are the stored run's, else what the
    # stored run recorded does
    record = {"id": "0a", "start": "2018-01-02", "end": SUNDAY.isoformat(), "cash": 1,
              "bundle": "sha256:stored", "bundle_folder": None, "strategy": "/s.py",
              "last_trading_day": FRIDAY.isoformat()}
    (tmp_path / "run").write_text(json.dumps({"day": FRIDAY.isoformat(), "run": record,
                                              "states": {}}, sort_keys=True))
    stop = persist_folder.RunStop(None, "loading", None, str(tmp_path), proxy=EveryDay(),
                                  digest=digest)
    assert (stop.stored, stop.stored_end, stop.finished) == (FRIDAY, SUNDAY, reached)
