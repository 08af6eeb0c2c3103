"""The order-book tick: a read-only view over one snapshot record."""
import datetime as dt

import numpy as np
import pytest

from tavril.model import tick as tick_module
from tavril.model.tick import Tick
from tavril.utils import clock_codec

VALUE_KEYS = ["open", "last", "high", "low", "prev_close", "volume", "total_turnover",
              "open_interest", "prev_settlement",
              "b1", "b2", "b3", "b4", "b5", "b1_v", "b2_v", "b3_v", "b4_v", "b5_v",
              "a1", "a2", "a3", "a4", "a5", "a1_v", "a2_v", "a3_v", "a4_v", "a5_v",
              "limit_up", "limit_down"]
PROPERTIES = ["order_book_id", "datetime"] + VALUE_KEYS
LISTING = ["a1", "a1_v", "a2", "a2_v", "a3", "a3_v", "a4", "a4_v", "a5", "a5_v",
           "b1", "b1_v", "b2", "b2_v", "b3", "b3_v", "b4", "b4_v", "b5", "b5_v",
           "datetime", "high", "last", "limit_down", "limit_up", "low", "open", "open_interest",
           "order_book_id", "prev_close", "prev_settlement", "total_turnover", "volume"]


def snapshot(**changes):
    record = {"date": 20160505, "time": 93000500, "extra": "never shown"}
    record.update({key: float(n) + 0.5 for n, key in enumerate(VALUE_KEYS)})
    record.update(changes)
    return record


def test_module_defines_only_tick_after_its_import():
    names = [name for name in vars(tick_module) if not name.startswith("__")]
    assert names == ["convert_date_time_ms_int_to_datetime", "Tick"]
    assert tick_module.convert_date_time_ms_int_to_datetime is \
        clock_codec.convert_date_time_ms_int_to_datetime


def test_tick_is_a_plain_class_with_its_members_in_order():
    assert type(Tick) is type and Tick.__bases__ == (object,) and Tick.__doc__ is None
    assert Tick.__module__ == "tavril.model.tick"
    assert list(vars(Tick)) == (["__module__", "__init__"] + PROPERTIES
                                + ["__repr__", "__getitem__", "__dict__", "__weakref__", "__doc__"])
    for name in PROPERTIES:
        prop = vars(Tick)[name]
        assert isinstance(prop, property) and prop.fset is None and prop.fdel is None
        assert prop.__doc__ is None


def test_constructor_stores_both_fields_without_reading_the_record():
    record = {}
    t = Tick("000001.XSHE", record)
    assert vars(t) == {"_order_book_id": "000001.XSHE", "_tick": record}
    assert t._tick is record and t.order_book_id == "000001.XSHE"
    assert vars(Tick(order_book_id=None, tick=5)) == {"_order_book_id": None, "_tick": 5}


@pytest.mark.parametrize("args, kwargs", [
    ((), {}), (("A",), {}), (("A", {}, 1), {}), (("A",), {"record": {}}), (("A", {}), {"tick": {}})])
def test_constructor_takes_exactly_its_two_arguments(args, kwargs):
    with pytest.raises(TypeError):
        Tick(*args, **kwargs)


def test_value_properties_return_the_record_values_themselves():
    record = snapshot(last=[1, 2])
    t = Tick("000001.XSHE", record)
    for key in VALUE_KEYS:
        assert getattr(t, key) is record[key]
    record["last"] = 11.25
    assert t.last == 11.25
    t._tick = {"last": 3}
    assert t.last == 3


def test_a_missing_key_raises_key_error_and_is_not_remembered():
    record = {}
    t = Tick("000001.XSHE", record)
    with pytest.raises(KeyError) as caught:
        t.last
    assert caught.value.args == ("last",)
    with pytest.raises(KeyError) as caught:
        t.datetime
    assert caught.value.args == ("date",)
    record["last"] = 1.0
    assert t.last == 1.0


def test_records_other_than_dictionaries_are_subscripted():
    class Record(dict):
        def __getitem__(self, key):
            return "sub:" + key

    assert Tick("A", Record(last=1)).last == "sub:last"
    row = np.zeros(1, dtype=[("date", "<i8"), ("time", "<i8"), ("last", "<f8")])[0]
    row["date"], row["time"], row["last"] = 20160505, 93000500, 10.5
    t = Tick("A", row)
    assert t.last == 10.5 and t.datetime == dt.datetime(2016, 5, 5, 9, 30, 0, 500000)
    with pytest.raises(ValueError):
        t.open
    with pytest.raises(TypeError):
        Tick("A", 7).last


@pytest.mark.parametrize("date, time, expected", [
    (20160505, 93000500, dt.datetime(2016, 5, 5, 9, 30, 0, 500000)),
    (20160505, 0, dt.datetime(2016, 5, 5)),
    (20160505, 235959999, dt.datetime(2016, 5, 5, 23, 59, 59, 999000)),
    (20160505.0, 93000500.0, dt.datetime(2016, 5, 5, 9, 30, 0, 500000)),
    (np.int64(20160505), np.int32(93000500), dt.datetime(2016, 5, 5, 9, 30, 0, 500000)),
])
def test_datetime_converts_the_day_and_time_of_day(date, time, expected):
    t = Tick("A", {"date": date, "time": time})
    first, second = t.datetime, t.datetime
    assert first == second == expected and first is not second
    assert type(first) is dt.datetime and first.tzinfo is None


@pytest.mark.parametrize("date, time, error", [
    (20160505, 240000000, ValueError), (20160505, 96000000, ValueError),
    (20161305, 93000000, ValueError), (20160500, 0, ValueError), (20160505, -1, ValueError),
    (None, 0, TypeError)])
def test_datetime_refuses_moments_that_do_not_exist(date, time, error):
    t = Tick("A", snapshot(date=date, time=time))
    with pytest.raises(error):
        t.datetime
    assert t.last == 1.5


def test_datetime_calls_the_module_codec_at_every_read(monkeypatch):
    calls = []
    monkeypatch.setattr(tick_module, "convert_date_time_ms_int_to_datetime",
                        lambda *args: calls.append(args) or "converted")
    assert Tick("A", {"date": 1, "time": 2}).datetime == "converted"
    assert calls == [(1, 2)]


def test_properties_cannot_be_assigned():
    record = snapshot()
    t = Tick("A", record)
    with pytest.raises(AttributeError):
        t.last = 0
    with pytest.raises(AttributeError):
        del t.datetime
    assert record["last"] == 1.5


def test_text_form_lists_the_public_attributes_in_sorted_order():
    t = Tick("000001.XSHE", snapshot())
    text = repr(t)
    assert text == str(t)
    assert text.startswith("Tick(a1: 19.5, a1_v: 24.5, ")
    assert text.endswith(", volume: 5.5)")
    pairs = text[len("Tick("):-1].split(", ")
    assert [pair.split(": ")[0] for pair in pairs] == LISTING
    assert "datetime: 2016-05-05 09:30:00.500000" in pairs
    assert "order_book_id: 000001.XSHE" in pairs
    assert "extra" not in text


def test_text_form_shows_public_attributes_set_later():
    t = Tick("A", snapshot())
    before = repr(t)
    t._private = 1
    assert repr(t) == before
    t.note = 1
    assert "low: 3.5, note: 1, open: 0.5" in repr(t)


def test_text_form_of_a_subclass_keeps_the_fixed_prefix():
    class MyTick(Tick):
        @property
        def spread(self):
            return self.a1 - self.b1

    text = repr(MyTick("A", snapshot()))
    assert text.startswith("Tick(a1: ") and "spread: 10.0" in text


def test_text_form_fails_with_the_first_failing_read():
    with pytest.raises(KeyError) as caught:
        repr(Tick("A", {}))
    assert caught.value.args == ("a1",)
    t = Tick("A", snapshot(time=None))
    with pytest.raises(TypeError):
        repr(t)
    assert t.volume == 5.5


def test_subscription_is_attribute_access():
    record = snapshot()
    t = Tick("A", record)
    assert t["last"] == 1.5
    assert t["datetime"] == dt.datetime(2016, 5, 5, 9, 30, 0, 500000)
    assert t["_tick"] is record and t["_order_book_id"] == "A"
    with pytest.raises(AttributeError):
        t["bid"]
    with pytest.raises(TypeError):
        t[1]
    t.note = "n"
    assert t["note"] == "n"


def test_ticks_compare_by_identity():
    record = snapshot()
    a, b = Tick("A", record), Tick("A", record)
    assert a != b and a == a and len({a, b}) == 2


def test_property_getters_take_their_argument_as_host_functions_do():
    t = Tick("A", snapshot())
    fget = vars(Tick)["last"].fget
    assert fget(t) == 1.5 and fget(self=t) == 1.5
    assert fget.__qualname__ == "Tick.last"
    with pytest.raises(TypeError, match=r"Tick.last\(\) missing 1 required positional argument: 'self'"):
        fget()
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        fget(t, t)
    with pytest.raises(AttributeError):
        fget(object())
