"""The runner's interface bases."""
import abc
import inspect

import pytest

from tavril.interface import (AbstractAccount, AbstractDataSource, AbstractPersistProvider,
                              AbstractPosition, AbstractStrategyLoader)

# The members the engine's classes on these bases define themselves: every operation an interface
# declares must be among them, or the engine's class could not be instantiated.
ENGINE_MEMBERS = {
    AbstractAccount: {"register_event", "fast_forward", "type", "total_value", "get_state",
                      "set_state", "positions", "frozen_cash", "cash", "market_value",
                      "transaction_cost"},
    AbstractPosition: {"get_state", "set_state", "order_book_id", "market_value",
                       "transaction_cost", "type", "last_price", "update_last_price",
                       "is_de_listed", "apply_settlement", "apply_trade", "output_json"},
    AbstractDataSource: {"get_dividend", "get_trading_minutes_for", "get_trading_calendar",
                         "get_all_instruments", "is_suspended", "is_st_stock", "get_bar",
                         "get_settle_price", "get_ex_cum_factor", "history_bars",
                         "get_yield_curve", "get_risk_free_rate", "current_snapshot", "get_split",
                         "available_data_range", "get_margin_info", "get_commission_info",
                         "get_ticks", "fee_schedule", "non_subscribable", "non_redeemable"},
    AbstractStrategyLoader: {"load"},
    AbstractPersistProvider: {"store", "load"},
}


@pytest.mark.parametrize("base", list(ENGINE_MEMBERS))
def test_interfaces_declare_only_operations_the_engine_bases_supply(base):
    assert type(base) is abc.ABCMeta
    declared = base.__abstractmethods__
    assert declared and declared <= ENGINE_MEMBERS[base]
    # a property here would be read again by the text form of every account and position
    assert not [name for name, value in vars(base).items() if isinstance(value, property)]


@pytest.mark.parametrize("base", list(ENGINE_MEMBERS))
def test_a_class_built_through_the_metaclass_is_complete_once_it_defines_every_operation(base):
    meta = type(base)
    namespace = meta.__prepare__("Kind", (base,))
    namespace["__module__"] = __name__
    for name in sorted(base.__abstractmethods__):
        namespace[name] = lambda self, *args, **kwargs: "own"
    kind = meta("Kind", (base,), namespace)
    instance = kind()
    instance.extra = 1  # instances take new attributes
    first = sorted(base.__abstractmethods__)[0]
    assert getattr(instance, first)() == "own"
    with pytest.raises(NotImplementedError):
        getattr(base, first)(instance, *[None] * (len(inspect.signature(getattr(base, first)).parameters) - 1))

    partial = meta("Partial", (base,), {"__module__": __name__})
    with pytest.raises(TypeError, match="abstract"):
        partial()


def test_loader_and_provider_signatures():
    assert str(inspect.signature(AbstractStrategyLoader.load)) == "(self, scope, safe_mode=False)"
    assert str(inspect.signature(AbstractPersistProvider.store)) == "(self, key, value)"
    assert str(inspect.signature(AbstractPersistProvider.load)) == "(self, key, large_file=False)"


def test_the_native_class_builder_creates_classes_on_the_interfaces(probe):
    native = probe.build_class("DiskKind", AbstractPersistProvider)
    assert type(native) is abc.ABCMeta and native.__bases__ == (AbstractPersistProvider,)
    assert native.__abstractmethods__ == {"store", "load"}

    class Complete(native):
        def store(self, key, value):
            pass

        def load(self, key, large_file=False):
            return None

    assert isinstance(Complete(), AbstractPersistProvider)
    assert Complete().hello().startswith("<")
