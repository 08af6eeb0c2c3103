"""The plot series store: one value per series and time, in plotting order."""
import collections
import inspect

import pytest

import tavril.utils.chart_series as chart_series
from tavril.utils.chart_series import PlotStore


def test_module_holds_defaultdict_and_the_store():
    assert [k for k in vars(chart_series) if not k.startswith("__")] == ["defaultdict", "PlotStore"]
    assert chart_series.defaultdict is collections.defaultdict
    assert PlotStore.__bases__ == (object,) and PlotStore.__doc__ is None
    assert [k for k in vars(PlotStore) if not k.startswith("__") or k == "__init__"] == [
        "__init__", "add_plot", "get_plots"]
    assert str(inspect.signature(PlotStore.add_plot)) == "(self, dt, series_name, value)"


def test_new_store_is_an_empty_defaultdict_of_dicts():
    store = PlotStore()
    plots = store.get_plots()
    assert type(plots) is collections.defaultdict and plots.default_factory is dict
    assert plots == {} and vars(store) == {"_plots": plots}
    assert store.get_plots() is plots
    assert plots["absent"] == {} and list(plots) == ["absent"]


def test_later_value_at_the_same_time_replaces_the_earlier_in_place():
    store = PlotStore()
    plots = store.get_plots()
    assert store.add_plot(1, "a", 10) is None
    store.add_plot(2, "a", 20)
    store.add_plot(1, "a", 30)
    store.add_plot(1, "a", 40)
    assert list(plots["a"].items()) == [(1, 40), (2, 20)]
    assert type(plots["a"]) is dict


def test_series_keep_the_order_they_were_first_plotted():
    store = PlotStore()
    store.add_plot(dt=1, series_name="b", value=1.5)
    store.add_plot(1, "a", 2)
    store.add_plot(2, "b", 3)
    assert list(store.get_plots().items()) == [("b", {1: 1.5, 2: 3}), ("a", {1: 2})]


def test_unhashable_time_leaves_the_new_series_behind():
    store = PlotStore()
    with pytest.raises(TypeError):
        store.add_plot([1], "s", 1)
    assert store.get_plots() == {"s": {}}
    with pytest.raises(TypeError):
        store.add_plot(1, ["s"], 1)
