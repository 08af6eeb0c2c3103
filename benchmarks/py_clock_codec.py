"""The integer date and time decoders as a Python engine writes them: divmod on host integers, the
two decoders memoised with functools.lru_cache. Baselines that decode times call these."""
import datetime
import functools


@functools.lru_cache(None)
def _convert_int_to_date(dt_int):
    year, rest = divmod(dt_int, 10000)
    month, day = divmod(rest, 100)
    return datetime.datetime(year, month, day)


@functools.lru_cache(20480)
def convert_int_to_datetime(dt_int):
    dt_int = int(dt_int)
    year, rest = divmod(dt_int, 10000000000)
    month, rest = divmod(rest, 100000000)
    day, rest = divmod(rest, 1000000)
    hour, rest = divmod(rest, 10000)
    minute, second = divmod(rest, 100)
    return datetime.datetime(year, month, day, hour, minute, second)


def convert_date_time_ms_int_to_datetime(date_int, time_int):
    date, time = int(date_int), int(time_int)
    dt = _convert_int_to_date(date)
    hours, rest = divmod(time, 10000000)
    minutes, rest = divmod(rest, 100000)
    seconds, millisecond = divmod(rest, 1000)
    return dt.replace(hour=hours, minute=minutes, second=seconds, microsecond=millisecond * 1000)
