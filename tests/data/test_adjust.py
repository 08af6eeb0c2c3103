import datetime
import inspect
import os
import types

import numpy as np
import pytest

from support.bundles import standard_bundle
from tavril.data import adjust
from tavril.data import bundle_writer as bw
from tavril.data.converter import StockBarConverter
from tavril.data.ohlc_table import DayBarStore
from tavril.data.ratio_table import SimpleFactorStore
from tavril.data.adjust import FIELDS_REQUIRE_ADJUSTMENT, PRICE_FIELDS, _factor_for_date, adjust_bars

DAYS = [20180102, 20180103, 20180104, 20180105, 20180108, 20180109, 20180110]
FIELDS = ("datetime", "open", "close", "high", "low", "volume", "total_turnover")


def make_bars(days=DAYS):
    n = len(days)
    bars = np.empty(n, dtype=[("datetime", np.uint64)] + [(name, np.float64)
                                                          for name in FIELDS[1:]])
    bars["datetime"] = np.array(days, dtype=np.uint64) * 1000000
    i = np.arange(n, dtype=np.float64)
    bars["open"] = 10.0 + i
    bars["close"] = 10.5 + i
    bars["high"] = 11.0 + i
    bars["low"] = 9.5 + i
    bars["volume"] = 1000.0 * (i + 1)
    bars["total_turnover"] = 7.0 + i
    return bars


def make_factors(rows):
    factors = np.empty(len(rows), dtype=[("start_date", np.uint64), ("ex_cum_factor", np.float64)])
    factors["start_date"] = [day * 1000000 for day, _ in rows]
    factors["ex_cum_factor"] = [factor for _, factor in rows]
    return factors


# Factor 1.0 up to 20180103, 1.1 from 20180104, 1.21 from 20180109.
FACTORS = make_factors([(20180102, 1.0), (20180104, 1.1), (20180109, 1.21)])
PER_BAR = np.array([1.0, 1.0, 1.1, 1.1, 1.1, 1.21, 1.21])


def day(number, hour=0):
    return datetime.datetime(number // 10000, number // 100 % 100, number % 100, hour)


def test_module_namespace_and_constants():
    names = [name for name in vars(adjust) if not name.startswith("__")]
    assert names == ["bisect_right", "np", "convert_date_to_int", "PRICE_FIELDS",
                     "FIELDS_REQUIRE_ADJUSTMENT", "_factor_for_date", "adjust_bars"]
    assert PRICE_FIELDS == {"open", "close", "high", "low", "limit_up", "limit_down",
                            "acc_net_value", "unit_net_value"}
    assert FIELDS_REQUIRE_ADJUSTMENT == PRICE_FIELDS | {"volume"}
    assert isinstance(PRICE_FIELDS, set) and isinstance(FIELDS_REQUIRE_ADJUSTMENT, set)
    assert str(inspect.signature(adjust_bars)) == (
        "(bars, ex_factors, fields, adjust_type, adjust_orig)")
    assert str(inspect.signature(_factor_for_date)) == "(dates, factors, d)"


@pytest.mark.parametrize("d, expected", [
    (20180101000000, 1),
    (20180102000000, 1.0),
    (20180103150000, 1.0),
    (20180104000000, 1.1),
    (20180108000000, 1.1),
    (20180109000000, 1.21),
    (20991231000000, 1.21),
])
def test_factor_for_date_cases(d, expected):
    dates, factors = FACTORS["start_date"], FACTORS["ex_cum_factor"]
    found = _factor_for_date(dates, factors, np.uint64(d))
    assert found == expected
    if d < 20180102000000:
        assert type(found) is int


def test_factor_for_date_on_plain_lists():
    assert _factor_for_date([10, 20, 30], [1.0, 2.0, 3.0], 20) == 2.0
    assert _factor_for_date([10, 20, 30], [1.0, 2.0, 3.0], 25) == 2.0
    assert _factor_for_date([10, 20, 30], [1.0, 2.0, 3.0], 9) == 1


@pytest.mark.parametrize("fields", [None, ["datetime", "close"], "close", "volume"])
def test_no_factors_or_no_bars_give_back_the_input(fields):
    bars = make_bars()
    for args in ((bars, None), (bars[:0], FACTORS)):
        result = adjust_bars(args[0], args[1], fields, "pre", None)
        if fields is None:
            assert result is args[0]
        else:
            assert np.shares_memory(result, args[0]) or len(args[0]) == 0
            assert np.array_equal(result, args[0][fields])


def test_empty_factor_rows_mean_no_adjustment():
    bars = make_bars()
    empty = FACTORS[:0]
    assert adjust_bars(bars, empty, None, "pre", day(20180110)) is bars
    assert adjust_bars(bars, empty, None, "pre", None) is bars
    assert np.shares_memory(adjust_bars(bars, empty, "close", "post", None), bars)


def test_pre_on_the_day_a_row_starts_takes_that_rows_factor():
    bars = make_bars()
    for orig in (day(20180104), day(20180104, 15), datetime.date(2018, 1, 4)):
        close = adjust_bars(bars, FACTORS, "close", "pre", orig)
        np.testing.assert_array_equal(close, bars["close"] * (PER_BAR / 1.1))


def test_pre_before_the_first_row_has_base_one_and_after_the_last_the_last_factor():
    bars = make_bars()
    np.testing.assert_array_equal(adjust_bars(bars, FACTORS, "open", "pre", day(20170601)),
                                  bars["open"] * PER_BAR)
    np.testing.assert_array_equal(adjust_bars(bars, FACTORS, "open", "pre", day(20190601)),
                                  bars["open"] * (PER_BAR / 1.21))


def test_post_has_base_one():
    bars = make_bars()
    np.testing.assert_array_equal(adjust_bars(bars, FACTORS, "high", "post", None),
                                  bars["high"] * PER_BAR)
    window = bars[:2]  # both bars in the period of factor 1.0
    assert adjust_bars(window, FACTORS, None, "post", None) is window


def test_shortcut_looks_only_at_the_first_and_last_bars():
    bars = make_bars()
    factors = make_factors([(20180102, 1.0), (20180104, 1.5), (20180110, 1.0)])
    assert adjust_bars(bars, factors, None, "post", None) is bars
    close = adjust_bars(bars, factors, "close", "post", None)
    assert np.shares_memory(close, bars)


def test_shortcut_compares_exactly():
    bars = make_bars(DAYS[:2])
    factors = make_factors([(20180102, 1.0 + 1e-15)])
    result = adjust_bars(bars, factors, "close", "post", None)
    assert not np.shares_memory(result, bars)
    np.testing.assert_array_equal(result, bars["close"] * (1.0 + 1e-15))


def test_bars_before_the_first_row_take_one_divided_by_the_base():
    bars = make_bars()
    factors = make_factors([(20180104, 2.0), (20180109, 4.0)])
    close = adjust_bars(bars, factors, "close", "pre", day(20180109))
    expected = bars["close"] * (np.array([1.0, 1.0, 2.0, 2.0, 2.0, 4.0, 4.0]) / 4.0)
    np.testing.assert_array_equal(close, expected)


def test_volume_alone_is_multiplied_by_the_reciprocals():
    bars = make_bars()
    bars["volume"] = [3.0, 7.0, 11.0, 13.0, 17.0, 19.0, 23.0]
    factors = make_factors([(20180102, 3.0), (20180104, 7.0), (20180109, 0.3)])
    per_bar = np.array([3.0, 3.0, 7.0, 7.0, 7.0, 0.3, 0.3])
    volume = adjust_bars(bars, factors, "volume", "post", None)
    np.testing.assert_array_equal(volume, bars["volume"] * (1 / per_bar))
    assert volume.dtype == np.float64 and not np.shares_memory(volume, bars)


@pytest.mark.parametrize("name", ["datetime", "total_turnover"])
def test_other_column_alone_is_unscaled(name):
    bars = make_bars()
    result = adjust_bars(bars, FACTORS, name, "pre", day(20180110))
    assert np.shares_memory(result, bars)
    np.testing.assert_array_equal(result, bars[name])


def test_all_fields_copy_and_scale_only_prices_and_volume():
    bars = make_bars()
    before = bars.copy()
    result = adjust_bars(bars, FACTORS, None, "pre", day(20180110))
    assert not np.shares_memory(result, bars) and result.dtype == bars.dtype
    np.testing.assert_array_equal(bars, before)  # the input is untouched
    per_bar = PER_BAR / 1.21
    for name in ("open", "close", "high", "low"):
        np.testing.assert_array_equal(result[name], before[name] * per_bar)
    np.testing.assert_array_equal(result["volume"], before["volume"] * (1 / per_bar))
    np.testing.assert_array_equal(result["datetime"], before["datetime"])
    np.testing.assert_array_equal(result["total_turnover"], before["total_turnover"])


def test_a_field_list_copies_only_those_columns_in_their_order():
    bars = make_bars()
    result = adjust_bars(bars, FACTORS, ["volume", "close", "datetime"], "post", None)
    assert list(result.dtype.names) == ["volume", "close", "datetime"]
    np.testing.assert_array_equal(result["close"], bars["close"] * PER_BAR)
    np.testing.assert_array_equal(result["volume"], bars["volume"] * (1 / PER_BAR))
    np.testing.assert_array_equal(result["datetime"], bars["datetime"])
    assert not np.shares_memory(result, bars)


@pytest.mark.parametrize("fields", [None, ["close", "volume"], "close", "volume"])
def test_views_and_strided_windows_are_scaled_like_contiguous_ones(fields):
    bars = make_bars(DAYS + [20180111, 20180112, 20180115])
    for window in (bars[::2], bars[["close", "datetime", "volume"]][1:], bars[::-1][::-1][2:]):
        result = adjust_bars(window, FACTORS, fields, "post", None)
        reference = adjust_bars(np.ascontiguousarray(window), FACTORS, fields, "post", None)
        np.testing.assert_array_equal(result, reference)


def test_several_column_form_keeps_each_columns_type():
    bars = np.zeros(3, dtype=[("datetime", np.uint64), ("close", np.float32),
                              ("volume", np.float64)])
    bars["datetime"] = [20180102000000, 20180104000000, 20180109000000]
    bars["close"] = [1.0, 2.0, 3.0]
    bars["volume"] = [10.0, 20.0, 30.0]
    result = adjust_bars(bars, FACTORS, None, "post", None)
    assert result.dtype == bars.dtype
    expected = bars["close"].copy()
    expected *= np.array([1.0, 1.1, 1.21])
    np.testing.assert_array_equal(result["close"], expected)
    single = adjust_bars(bars, FACTORS, "close", "post", None)
    assert single.dtype == np.float64  # float32 times the float64 factors


def test_integer_price_column_cannot_take_the_products_in_place():
    bars = np.zeros(2, dtype=[("datetime", np.uint64), ("close", np.int64)])
    bars["datetime"] = [20180102000000, 20180104000000]
    with pytest.raises(TypeError):
        adjust_bars(bars, FACTORS, None, "post", None)
    np.testing.assert_array_equal(adjust_bars(bars, FACTORS, "close", "post", None),
                                  bars["close"] * np.array([1.0, 1.1]))


def test_float32_factors_give_float32_per_bar_factors():
    bars = make_bars()
    factors = np.zeros(2, dtype=[("start_date", np.uint64), ("ex_cum_factor", np.float32)])
    factors["start_date"] = [20180102000000, 20180104000000]
    factors["ex_cum_factor"] = [1.0, 1.1]
    per_bar = np.where(np.arange(7) < 2, np.float32(1.0), np.float32(1.1)).astype(np.float32)
    np.testing.assert_array_equal(adjust_bars(bars, factors, "close", "post", None),
                                  bars["close"] * per_bar)


def test_pre_needs_a_day_only_when_scaling_may_happen():
    bars = make_bars()
    with pytest.raises(AttributeError):
        adjust_bars(bars, FACTORS, None, "pre", None)
    assert adjust_bars(bars, None, None, "pre", None) is bars


@pytest.mark.parametrize("missing", ["start_date", "ex_cum_factor"])
def test_factor_rows_without_their_columns_fail_with_the_arrays_error(missing):
    kept = "ex_cum_factor" if missing == "start_date" else "start_date"
    rows = np.zeros(1, dtype=[(kept, FACTORS.dtype[kept])])
    with pytest.raises((KeyError, ValueError), match=missing):
        adjust_bars(make_bars(), rows, None, "post", None)


def test_bars_without_a_field_asked_for_fail():
    with pytest.raises((KeyError, ValueError)):
        adjust_bars(make_bars(), FACTORS, ["close", "nothing"], "post", None)


def test_module_globals_are_read_at_call_time(monkeypatch):
    calls = []

    def counting(dates, factors, d):
        calls.append(int(d))
        return _factor_for_date(dates, factors, d)

    monkeypatch.setattr(adjust, "_factor_for_date", counting)
    monkeypatch.setattr(adjust, "convert_date_to_int", lambda dt: 20180104000000)
    bars = make_bars()
    close = adjust_bars(bars, FACTORS, "close", "pre", object())
    np.testing.assert_array_equal(close, bars["close"] * (PER_BAR / 1.1))
    assert calls == [20180104000000, 20180102000000]  # the first bar already differs
    calls.clear()
    adjust_bars(bars[2:5], FACTORS, None, "pre", object())
    assert calls == [20180104000000, 20180104000000, 20180108000000]


def adjusted_into(empty):
    """adjust_bars of the three field forms, with the module's `np` handing out `empty(n, dtype)`
    for its new arrays: each result, or the text of the TypeError it raised."""
    real = adjust.np
    adjust.np = types.SimpleNamespace(**{k: getattr(real, k) for k in dir(real) if not k.startswith("__")})
    adjust.np.empty = empty
    out = []
    try:
        for fields in (None, "close", ["close", "volume"]):
            try:
                out.append(adjust_bars(make_bars(), FACTORS, fields, "post", None))
            except TypeError as e:
                out.append(str(e))
    finally:
        adjust.np = real
    return out


@pytest.mark.parametrize("kind", ["subclass", "ctypes", "record", "view"])
def test_new_arrays_that_hold_objects_are_never_written_raw(kind):
    # The module's `np` hands out memory that holds object references, each time as an array that
    # shows the dtype asked for: a numpy array of objects whose subclass shows another dtype, a
    # ctypes array of references, ctypes records holding one, or a numpy array of numbers over
    # references seen through a byte cast. The scaled values must not be written where references
    # are read.
    from support.child import run_child
    out = run_child("""
        from data.test_adjust import adjusted_into
        from support.exporters import object_memory
        print(*adjusted_into(lambda n, dtype=float: object_memory(%r, n, dtype)), sep="\\n")
    """ % kind)
    assert out.splitlines() == ["cannot write raw values into an array that holds objects"] * 3


def test_new_arrays_of_numbers_from_any_exporter_are_written_in_place():
    # ctypes memory of numbers (field names in capitals: "OPEN" is a name, not a reference) that
    # shows the dtype asked for: the scaled values land there, row by row without strides.
    from support.child import run_child
    out = run_child("""
        import numpy as np
        from data.test_adjust import adjusted_into
        from support.exporters import numbers_memory
        for result, reference in zip(adjusted_into(numbers_memory), adjusted_into(np.empty)):
            print(type(result).__name__, np.frombuffer(result, reference.dtype).tolist() == reference.tolist())
    """)
    assert out.splitlines() == ["Shown True"] * 3


def test_new_arrays_whose_view_was_released_are_written_in_place():
    # numpy's array over a bytearray keeps a memoryview as its base, which can be released while
    # the bytearray lives on: the walk over what the memory passed through stops there.
    from support.child import run_child
    out = run_child("""
        import numpy as np
        from data.test_adjust import adjusted_into
        kept = []

        def over_released_view(n, dtype=float):
            kept.append(bytearray(np.dtype(dtype).itemsize * n))
            array = np.frombuffer(kept[-1], dtype)
            array.base.release()
            return array

        for result, reference in zip(adjusted_into(over_released_view), adjusted_into(np.empty)):
            print(result.tolist() == reference.tolist())
    """)
    assert out.splitlines() == ["True"] * 3


def test_factor_rows_from_any_exporter_are_read_as_it_describes_them():
    # ctypes gives its buffers without strides; a numpy dtype on the class makes them pass for
    # factor columns, and their packed rows are read as such.
    from support.child import run_child
    out = run_child("""
        import ctypes
        import numpy as np
        from tavril.data.adjust import adjust_bars
        from data.test_adjust import FACTORS, make_bars
        from support.exporters import ctypes_copy, shown_as

        bars = make_bars()
        given = {"start_date": ctypes_copy(FACTORS["start_date"]),
                 "ex_cum_factor": ctypes_copy(FACTORS["ex_cum_factor"])}
        for fields in ("close", "volume", None, ["close", "volume"]):
            result = adjust_bars(bars, given, fields, "post", None)
            print(np.array_equal(result, adjust_bars(bars, FACTORS, fields, "post", None)))
        wrong = [
            ("start_date", shown_as(ctypes.c_uint32, 3, np.uint64)),  # 4-byte items shown as uint64
            ("start_date", shown_as(ctypes.c_uint64 * 1, 3, np.uint64)),  # two dimensions
            ("ex_cum_factor", type("One", (ctypes.c_double,), {"dtype": np.dtype(np.float64)})(1.0)),
        ]
        for name, column in wrong:
            try:
                adjust_bars(bars, dict(given, **{name: column}), "close", "post", None)
            except (TypeError, ValueError) as e:
                print(type(e).__name__)
    """)
    assert out.split() == ["True"] * 4 + ["TypeError", "ValueError", "ValueError"]

class DayAfter(datetime.datetime):
    """A datetime that gives its day its own way: the day after the one it holds."""

    @property
    def day(self):
        return super().day + 1


@pytest.mark.parametrize("orig", [DayAfter(2018, 1, 3, 15), datetime.date(2018, 1, 4)])
def test_pre_basis_reads_the_day_as_the_encoder_reads_it(orig):
    bars = make_bars()
    close = adjust_bars(bars, FACTORS, "close", "pre", orig)
    np.testing.assert_array_equal(close, bars["close"] * (PER_BAR / 1.1))


@pytest.mark.parametrize("encoded", [20180104000000, 20180104000000.0, np.int64(20180104000000),
                                     "20180104000000"])
def test_pre_basis_goes_through_numpy_uint64_whatever_the_encoder_gives(monkeypatch, encoded):
    monkeypatch.setattr(adjust, "convert_date_to_int", lambda dt: encoded)
    bars = make_bars()
    close = adjust_bars(bars, FACTORS, "close", "pre", object())
    np.testing.assert_array_equal(close, bars["close"] * (PER_BAR / 1.1))


@pytest.mark.parametrize("encoded", [-1, 2 ** 64, None])
def test_pre_basis_that_numpy_refuses_fails_as_numpy_fails(monkeypatch, encoded):
    with pytest.raises(Exception) as refused:
        np.uint64(encoded)
    monkeypatch.setattr(adjust, "convert_date_to_int", lambda dt: encoded)
    with pytest.raises(type(refused.value)):
        adjust_bars(make_bars(), FACTORS, "close", "pre", day(20180104))


def test_pre_basis_calls_the_uint64_of_whatever_np_names(monkeypatch):
    made = []
    stand_in = types.ModuleType("numpy_stand_in")
    stand_in.__getattr__ = lambda name: getattr(np, name)
    stand_in.uint64 = lambda value: made.append(value) or np.uint64(value)
    monkeypatch.setattr(adjust, "np", stand_in)
    bars = make_bars()
    close = adjust_bars(bars, FACTORS, "close", "pre", day(20180104, 15))
    np.testing.assert_array_equal(close, bars["close"] * (PER_BAR / 1.1))
    assert made == [20180104000000]


def test_arguments_are_all_required_and_positional_or_keyword():
    bars = make_bars()
    with pytest.raises(TypeError):
        adjust_bars(bars, None, None, "pre")
    assert adjust_bars(bars=bars, ex_factors=None, fields=None, adjust_type="pre",
                       adjust_orig=None) is bars


def test_bundle_bars_adjusted_by_the_bundle_factors(standard_bundle):
    bars = DayBarStore(os.path.join(standard_bundle, bw.STOCKS), StockBarConverter).get_bars(
        "000001.XSHE")
    factors = SimpleFactorStore(os.path.join(standard_bundle, bw.EX_CUM_FACTOR)).get_factors(
        "000001.XSHE")
    window = bars[(bars["datetime"] >= 20180125000000) & (bars["datetime"] <= 20180305000000)]
    result = adjust_bars(window, factors, ["datetime", "close", "volume"], "pre", day(20180629))
    days = (window["datetime"] // 1000000).astype(int)
    per_bar = np.where(days < 20180201, 1.0, np.where(days < 20180301, 1.1, 1.21)) / 1.21
    np.testing.assert_array_equal(result["close"], window["close"] * per_bar)
    np.testing.assert_array_equal(result["volume"], window["volume"] * (1 / per_bar))
    assert result["close"][-1] == window["close"][-1]  # on the basis day's factor
