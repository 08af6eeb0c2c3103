"""The stand-in scheduler and its persisted state."""
import datetime

import jsonpickle
import pytest

from tavril.core.scheduler import Scheduler


@pytest.mark.filterwarnings("ignore:keys will default:DeprecationWarning")  # jsonpickle's defaults
def test_daily_jobs_run_once_a_day_and_resume_where_they_stopped():
    runs = []
    scheduler = Scheduler()
    assert scheduler.get_state() is None
    scheduler.run_daily(lambda context: runs.append(context))
    day = datetime.datetime(2016, 5, 5, 9, 31)
    scheduler.run_due(day, "c1")
    scheduler.run_due(day.replace(hour=14), "c2")
    assert runs == ["c1"]

    resumed = Scheduler()
    resumed.run_daily(lambda context: runs.append(context))
    resumed.set_state(jsonpickle.loads(jsonpickle.dumps(scheduler.get_state())))
    resumed.run_due(day, "c3")
    resumed.run_due(day + datetime.timedelta(days=1), "c4")
    assert runs == ["c1", "c4"]
    resumed.set_state(None)
    assert resumed.get_state() is None


def test_a_failing_job_leaves_the_day_undone():
    scheduler = Scheduler()
    scheduler.run_daily(lambda: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        scheduler.run_due(datetime.date(2016, 5, 5))
    assert scheduler.get_state() is None
    with pytest.raises(TypeError):
        scheduler.run_daily("not a job")
