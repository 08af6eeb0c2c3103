"""The JSON value codec: dates, date-times and enumeration members as marker objects."""
import datetime
import enum
import inspect
import types

import pandas as pd
import pytest
import simplejson

import tavril.const as const
import tavril.utils.json_codec as json_codec
from tavril.const import DEFAULT_ACCOUNT_TYPE, EXECUTION_PHASE, SIDE, CustomEnum
from tavril.events import EVENT
from tavril.utils.json_codec import (convert_dict_to_json, convert_json_to_dict, custom_decode,
                                     custom_encode)


def test_module_attributes_in_order():
    names = [k for k in vars(json_codec) if not k.startswith("__")]
    assert names == ["json", "datetime", "const", "convert_dict_to_json", "convert_json_to_dict",
                     "custom_encode", "custom_decode"]
    assert json_codec.json is simplejson and json_codec.datetime is datetime
    assert json_codec.const is const
    for name in names[3:]:
        function = getattr(json_codec, name)
        assert list(inspect.signature(function).parameters) == [
            "dict_obj" if name == "convert_dict_to_json" else
            "json_str" if name == "convert_json_to_dict" else "obj"]
        assert not isinstance(function, types.FunctionType)


@pytest.mark.parametrize("value, text", [
    (datetime.datetime(2024, 1, 2, 9, 31, 5, 250),
     '{"__datetime__": true, "as_str": "20240102T09:31:05.000250"}'),
    (datetime.datetime(1999, 12, 31), '{"__datetime__": true, "as_str": "19991231T00:00:00.000000"}'),
    (datetime.date(2024, 2, 29), '{"__date__": true, "as_str": "20240229"}'),
    (SIDE.BUY, '{"__enum__": true, "as_str": "SIDE.BUY"}'),
    (DEFAULT_ACCOUNT_TYPE.STOCK, '{"__enum__": true, "as_str": "DEFAULT_ACCOUNT_TYPE.STOCK"}'),
    (EXECUTION_PHASE.ON_BAR, '{"__enum__": true, "as_str": "EXECUTION_PHASE.ON_BAR"}'),
])
def test_marker_text_and_round_trip(value, text):
    assert convert_dict_to_json(value) == text
    decoded = convert_json_to_dict(text)
    assert decoded == value and type(decoded) is type(value)
    if isinstance(value, enum.Enum):
        assert decoded is value


def test_nested_map_keeps_order_and_round_trips():
    data = {"z": 1, "when": [{"side": SIDE.SELL}, datetime.date(2019, 1, 4)],
            "a": {"at": datetime.datetime(2020, 5, 6, 7, 8, 9, 123456)}, "none": None}
    text = convert_dict_to_json(data)
    assert text == ('{"z": 1, "when": [{"side": {"__enum__": true, "as_str": "SIDE.SELL"}}, '
                    '{"__date__": true, "as_str": "20190104"}], "a": {"at": {"__datetime__": true, '
                    '"as_str": "20200506T07:08:09.123456"}}, "none": null}')
    back = convert_json_to_dict(text)
    assert back == data and back["when"][0]["side"] is SIDE.SELL


def test_encoder_returns_two_key_markers_in_order():
    marker = custom_encode(datetime.date(2001, 2, 3))
    assert list(marker.items()) == [("__date__", True), ("as_str", "20010203")]
    assert custom_encode(datetime.date(2001, 2, 3)) is not marker


@pytest.mark.parametrize("value", [
    datetime.datetime(2024, 1, 2, 9, 31, 5, 250, tzinfo=datetime.timezone(datetime.timedelta(hours=8))),
    pd.Timestamp("2024-01-02 09:31:05.000250"),
    pd.Timestamp("2024-01-02 09:31:05.000250", tz="Asia/Shanghai"),
])
def test_zones_and_timestamps_decode_to_naive_date_times(value):
    text = convert_dict_to_json({"t": value})
    assert text == '{"t": {"__datetime__": true, "as_str": "20240102T09:31:05.000250"}}'
    back = convert_json_to_dict(text)["t"]
    assert type(back) is datetime.datetime and back == datetime.datetime(2024, 1, 2, 9, 31, 5, 250)


@pytest.mark.parametrize("value", [datetime.date(5, 1, 2), datetime.datetime(999, 12, 31, 23, 59)])
def test_early_years_are_written_as_the_host_writes_them(value):
    fmt = "%Y%m%dT%H:%M:%S.%f" if isinstance(value, datetime.datetime) else "%Y%m%d"
    assert custom_encode(value)["as_str"] == value.strftime(fmt)


def test_subclass_strftime_is_used():
    class Stamp(datetime.datetime):
        def strftime(self, fmt):
            return "custom " + fmt

    assert custom_encode(Stamp(2020, 1, 1))["as_str"] == "custom %Y%m%dT%H:%M:%S.%f"


class Colour(CustomEnum):
    RED = 1


def test_custom_enum_outside_const_encodes_but_does_not_decode():
    text = convert_dict_to_json([Colour.RED])
    assert text == '[{"__enum__": true, "as_str": "Colour.RED"}]'
    with pytest.raises(AttributeError, match="has no attribute 'Colour'"):
        convert_json_to_dict(text)


@pytest.mark.parametrize("value, type_text", [
    (EVENT.BAR, "<enum 'EVENT'>"),
    (object, "<class 'type'>"),
    ({1, 2}, "<class 'set'>"),
    (datetime.time(9, 30), "<class 'datetime.time'>"),
])
def test_unserializable_values(value, type_text):
    with pytest.raises(TypeError) as info:
        convert_dict_to_json({"v": value})
    assert str(info.value) == "Unserializable object {} of type {}".format(value, type_text)
    assert str(info.value).startswith("Unserializable object")


def test_unserializable_message_uses_host_formatting():
    class Shown(object):
        def __format__(self, format_spec):
            return "formatted"

    with pytest.raises(TypeError, match="^Unserializable object formatted of type <class "):
        custom_encode(Shown())


@pytest.mark.parametrize("marker, value", [
    ({"__date__": False, "as_str": "20240102"}, datetime.date(2024, 1, 2)),
    ({"__date__": True, "__enum__": True, "as_str": "20240102"}, datetime.date(2024, 1, 2)),
    ({"__enum__": 1, "__datetime__": 0, "as_str": "20240102T00:00:01.5"},
     datetime.datetime(2024, 1, 2, 0, 0, 1, 500000)),
    ({"__date__": 1, "as_str": "2024011"}, datetime.date(2024, 1, 1)),
    ({"__datetime__": 1, "as_str": "20240102t9:31:5.25", "x": 1},
     datetime.datetime(2024, 1, 2, 9, 31, 5, 250000)),
])
def test_decoder_tests_presence_of_marker_keys_in_order(marker, value):
    decoded = custom_decode(marker)
    assert decoded == value and type(decoded) is type(value)


def test_maps_without_markers_are_returned_unchanged():
    plain = {"as_str": "20240102", "date": 1}
    assert custom_decode(plain) is plain
    text = '{"a": [1, {"b": null}], "c": {"d": 2.5, "e": "x"}}'
    assert convert_json_to_dict(text) == simplejson.loads(text)
    assert convert_json_to_dict("[1, 2]") == [1, 2]


@pytest.mark.parametrize("marker, error", [
    ({"__date__": True}, KeyError),
    ({"__datetime__": True, "as_str": "20240102T09:31:05"}, ValueError),
    ({"__datetime__": True, "as_str": "20240230T09:31:05.000000"}, ValueError),
    ({"__datetime__": True, "as_str": "20241301T09:31:05.000000"}, ValueError),
    ({"__datetime__": True, "as_str": "00000101T00:00:00.000000"}, ValueError),
    ({"__datetime__": True, "as_str": "20240101T24:00:00.000000"}, ValueError),
    ({"__date__": True, "as_str": "2024-01-02"}, ValueError),
    ({"__date__": True, "as_str": 20240102}, TypeError),
])
def test_bad_date_markers_raise_what_strptime_raises(marker, error):
    fmt = "%Y%m%dT%H:%M:%S.%f" if "__datetime__" in marker else "%Y%m%d"
    with pytest.raises(error) as ours:
        custom_decode(marker)
    if "as_str" in marker:
        with pytest.raises(error) as host:
            datetime.datetime.strptime(marker["as_str"], fmt)
        assert str(ours.value) == str(host.value)


@pytest.mark.parametrize("text", ["SIDE", "SIDE.BUY.X", "", "SIDE.BUY."])
def test_enum_marker_text_must_split_into_two_names(text):
    with pytest.raises(ValueError) as info:
        custom_decode({"__enum__": True, "as_str": text})
    assert repr(text) in str(info.value)


@pytest.mark.parametrize("text", [
    "SIDE.NOPE", "NOPE.BUY", "SIDE.", ".BUY", "CustomEnum.BUY", "SIDE.name", "SIDE.buy", "Colour.RED",
])
def test_enum_marker_naming_nothing_fails_as_the_look_up_does(text):
    marker = '{"__enum__": true, "as_str": "%s"}' % text
    enum_name, member_name = text.split(".")
    with pytest.raises(AttributeError) as host:
        getattr(getattr(const, enum_name), member_name)
    with pytest.raises(AttributeError) as ours:
        convert_json_to_dict(marker)
    assert str(ours.value) == str(host.value)


@pytest.mark.parametrize("text", [
    "Enum.BUY", "SIDE.__class__", "SIDE.mro", "SIDE._member_map_", "NIGHT_TRADING_NS.append",
    "DAYS_CNT.DAYS_A_YEAR", "Enum.__subclasses__", "__loader__.exec_module", "CustomEnum.mro",
    "__dict__.copy",
])
def test_enum_marker_resolving_to_anything_but_a_const_member_is_refused(text):
    enum_name, member_name = text.split(".")
    found = getattr(const, enum_name)  # the names do resolve, as far as they are looked up
    if isinstance(found, type) and issubclass(found, CustomEnum):
        getattr(found, member_name)
    with pytest.raises(ValueError) as info:
        convert_json_to_dict('{"__enum__": true, "as_str": "%s"}' % text)
    assert repr(text) in str(info.value)


@pytest.mark.parametrize("value", ["5", "null", "[1]", "{}"])
def test_enum_marker_text_that_is_no_text_fails_at_its_split(value):
    with pytest.raises(AttributeError, match="has no attribute 'split'"):
        convert_json_to_dict('{"__enum__": true, "as_str": %s}' % value)


@pytest.mark.parametrize("member", [m for name in ("SIDE", "CURRENCY", "HEDGE_TYPE", "EXECUTION_PHASE")
                                    for m in getattr(const, name)])
def test_every_member_round_trips_to_itself(member):
    assert custom_decode(custom_encode(member)) is member


def test_outermost_marker_decodes_to_the_value():
    assert convert_json_to_dict('{"__date__": true, "as_str": "20240102"}') == datetime.date(2024, 1, 2)
    assert convert_json_to_dict('{"__enum__": true, "as_str": "SIDE.BUY"}') is SIDE.BUY


def test_module_names_are_read_at_call_time(monkeypatch):
    calls = []

    class FakeJson(object):
        @staticmethod
        def dumps(obj, **kwargs):
            calls.append(("dumps", obj, kwargs))
            return "text"

        @staticmethod
        def loads(text, **kwargs):
            calls.append(("loads", text, kwargs))
            return "value"

    def encode(obj):
        return "enc"

    def decode(obj):
        return "dec"

    monkeypatch.setattr(json_codec, "json", FakeJson)
    monkeypatch.setattr(json_codec, "custom_encode", encode)
    monkeypatch.setattr(json_codec, "custom_decode", decode)
    assert convert_dict_to_json({"a": 1}) == "text"
    assert convert_json_to_dict("[]") == "value"
    assert calls == [("dumps", {"a": 1}, {"default": encode}),
                     ("loads", "[]", {"object_hook": decode})]


def test_datetime_and_const_are_read_at_call_time(monkeypatch):
    class FrozenDateTime(datetime.datetime):
        @classmethod
        def strptime(cls, text, fmt):
            return ("parsed", text, fmt)

    fake_datetime = types.SimpleNamespace(datetime=FrozenDateTime, date=datetime.date)
    monkeypatch.setattr(json_codec, "datetime", fake_datetime)
    assert custom_decode({"__datetime__": 1, "as_str": "x"}) == ("parsed", "x", "%Y%m%dT%H:%M:%S.%f")
    # a plain date-time is no instance of the patched class: it is written as a date
    assert custom_encode(datetime.datetime(2020, 1, 2, 3)) == {"__date__": True, "as_str": "20200102"}
    monkeypatch.undo()

    class Other(CustomEnum):
        BUY = 1

    fake_const = types.SimpleNamespace(CustomEnum=Other, SIDE=Other)
    monkeypatch.setattr(json_codec, "const", fake_const)
    assert custom_decode({"__enum__": 1, "as_str": "SIDE.BUY"}) is Other.BUY
    with pytest.raises(TypeError, match="Unserializable"):
        custom_encode(SIDE.BUY)


@pytest.mark.parametrize("function", [convert_dict_to_json, convert_json_to_dict, custom_encode,
                                      custom_decode])
def test_argument_count_is_checked(function):
    with pytest.raises(TypeError):
        function()
    with pytest.raises(TypeError):
        function(1, 2)
