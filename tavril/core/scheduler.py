"""The run's scheduler: strategy jobs that run once a trading day."""
import datetime

__all__ = ["Scheduler"]


class Scheduler(object):
    """Runs its daily jobs at most once per day, in the order they were added.

    Its state, kept by the core-objects persistence proxy, is the last day on which the jobs ran,
    so a run resumed on that day does not run them again.
    """

    def __init__(self):
        self._jobs = []
        self._last_run_day = None

    @property
    def last_run_day(self):
        """The last day on which the jobs ran, a datetime.date, or None."""
        return self._last_run_day

    def run_daily(self, func):
        """Adds `func` as a daily job; returns it, so this also serves as a decorator."""
        if not callable(func):
            raise TypeError("a scheduled job must be callable, got {!r}".format(func))
        self._jobs.append(func)
        return func

    def run_due(self, dt, *args):
        """Runs the jobs with `args` unless they ran on the day of `dt` already.

        The day counts as done once every job has returned; a job that raises leaves it undone.
        """
        day = dt.date() if isinstance(dt, datetime.datetime) else dt
        if day == self._last_run_day:
            return
        for job in list(self._jobs):
            job(*args)
        self._last_run_day = day

    def get_state(self):
        if self._last_run_day is None:
            return None
        return {"last_run_day": self._last_run_day.isoformat()}

    def set_state(self, state):
        if state is None:
            self._last_run_day = None
            return
        self._last_run_day = datetime.date.fromisoformat(state["last_run_day"])
