"""The account base."""
import inspect

import pytest

import tavril.interface as interface
import tavril.model.ledger_model as ledger_model
from tavril.model.holding_model import Positions
from tavril.model.ledger_model import BaseAccount
from tavril.utils.repr import property_repr
from support.recorder import LogRecorder

DEPRECATED = ["portfolio_value", "starting_cash", "daily_returns", "total_returns", "pnl"]


@pytest.fixture
def log(monkeypatch):
    log = LogRecorder()
    monkeypatch.setattr(ledger_model, "user_system_log", log)
    return log


class Held(object):
    def __init__(self, value):
        self.market_value = value


class StockAccount(BaseAccount):
    """An account kind as the runner writes one."""

    def __init__(self, total_cash, positions, backward_trade_set=None, register_event=True):
        self.registered = 0
        if backward_trade_set is None:
            super(StockAccount, self).__init__(total_cash, positions, register_event=register_event)
        else:
            super(StockAccount, self).__init__(total_cash, positions, backward_trade_set,
                                               register_event)

    def register_event(self):
        self.registered += 1

    @property
    def type(self):
        return "STOCK"

    @property
    def total_value(self):
        return self.cash + self.market_value


class Silent(BaseAccount):
    """A kind that supplies nothing but an event registration that does nothing."""

    def register_event(self):
        pass


# ---- module and class ------------------------------------------------------------------------

def test_module_namespace_in_import_order():
    names = [k for k in vars(ledger_model) if not k.startswith("__")]
    assert names == ["six", "AbstractAccount", "property_repr", "_", "user_system_log",
                     "BaseAccount"]


def test_class_layout():
    assert BaseAccount.__bases__ == (interface.AbstractAccount,)
    assert type(BaseAccount) is type(interface.AbstractAccount)
    assert BaseAccount.__doc__ is None and BaseAccount.__module__ == "tavril.model.ledger_model"
    own = [k for k in vars(BaseAccount) if k != "_abc_impl"  # the metaclass's own record
           and (not k.startswith("__") or k in ("__abandon_properties__", "__repr__", "__init__"))]
    assert own == ["__abandon_properties__", "AGGRESSIVE_UPDATE_LAST_PRICE", "__repr__", "__init__",
                   "register_event", "fast_forward", "type", "total_value", "get_state",
                   "set_state", "positions", "frozen_cash", "cash", "market_value",
                   "transaction_cost"] + DEPRECATED
    assert BaseAccount.__abandon_properties__ == DEPRECATED
    assert BaseAccount.AGGRESSIVE_UPDATE_LAST_PRICE is False
    assert vars(BaseAccount)["__repr__"] is property_repr
    for name in ["type", "total_value", "positions", "frozen_cash", "cash", "market_value",
                 "transaction_cost"] + DEPRECATED:
        prop = vars(BaseAccount)[name]
        assert isinstance(prop, property) and prop.fset is None and prop.fdel is None
        assert prop.__doc__ and not prop.__doc__.isascii(), name
    for name in ("register_event", "fast_forward"):
        assert vars(BaseAccount)[name].__doc__ and not vars(BaseAccount)[name].__doc__.isascii()
    for name in ("__init__", "get_state", "set_state"):
        assert vars(BaseAccount)[name].__doc__ is None
    docs = {vars(BaseAccount)[name].__doc__ for name in DEPRECATED}
    assert len(docs) == 1 and "total_value" in docs.pop()


@pytest.mark.parametrize("name, params", [
    ("__init__", "(self, total_cash, positions, backward_trade_set=set(), register_event=True)"),
    ("register_event", "(self)"),
    ("fast_forward", "(self, orders, trades=[])"),
    ("get_state", "(self)"),
    ("set_state", "(self, state)"),
])
def test_signatures(name, params):
    assert str(inspect.signature(vars(BaseAccount)[name])) == params


def test_defaults_read_back_as_shared_objects():
    init = vars(BaseAccount)["__init__"]
    fast_forward = vars(BaseAccount)["fast_forward"]
    default_set, flag = init.__defaults__
    assert type(default_set) is set and default_set == set() and flag is True
    (default_list,) = fast_forward.__defaults__
    assert type(default_list) is list and default_list == []
    assert init.__kwdefaults__ is None and fast_forward.__kwdefaults__ is None
    assert init.__defaults__[0] is default_set  # the same object on every read


# ---- construction ----------------------------------------------------------------------------

def test_fields_in_order_and_held_by_reference():
    positions = Positions(dict)
    trades = set()
    account = StockAccount(1000, positions, trades)
    assert list(vars(account)) == ["registered", "_positions", "_frozen_cash", "_total_cash",
                                   "_backward_trade_set", "_transaction_cost"]
    assert account.positions is positions and account._backward_trade_set is trades
    assert account.frozen_cash == 0 and type(account.frozen_cash) is int
    assert account.transaction_cost == 0 and type(account.transaction_cost) is int
    assert account.cash == 1000 and account._total_cash == 1000


def test_accounts_built_without_a_trade_set_each_get_their_own():
    first = StockAccount(1, {})
    second = StockAccount(1, {})
    assert first._backward_trade_set == set() and type(first._backward_trade_set) is set
    first._backward_trade_set.add("trade-1")
    assert second._backward_trade_set == set()
    assert StockAccount(1, {})._backward_trade_set == set()
    assert vars(BaseAccount)["__init__"].__defaults__[0] == set()


def test_construction_by_keyword():
    trades = {"t"}
    account = Silent(positions={}, total_cash=5, backward_trade_set=trades, register_event=False)
    assert account._backward_trade_set is trades and account.cash == 5


@pytest.mark.parametrize("flag, calls", [
    (False, 0), (None, 0), (0, 0), ("", 0), ([], 0), (True, 1), (1, 1), ("yes", 1), ([0], 1),
])
def test_register_event_is_called_once_when_the_flag_is_true(flag, calls):
    assert StockAccount(1, {}, register_event=flag).registered == calls


def test_register_event_runs_after_the_fields_are_set():
    seen = []

    class Early(BaseAccount):
        def register_event(self):
            seen.append(dict(vars(self)))

    Early(7, {})
    assert list(seen[0]) == ["_positions", "_frozen_cash", "_total_cash", "_backward_trade_set",
                             "_transaction_cost"]


def test_a_kind_without_register_event_fails_after_the_fields_are_set():
    class Bare(BaseAccount):
        pass

    with pytest.raises(NotImplementedError) as info:
        Bare(7, {})
    assert info.value.args == ()
    bare = Bare.__new__(Bare)
    with pytest.raises(NotImplementedError):
        BaseAccount.__init__(bare, 7, {})
    assert bare._total_cash == 7 and bare._transaction_cost == 0


@pytest.mark.parametrize("args, kwargs", [
    ((), {}), ((1,), {}), ((1, {}, set(), True, 5), {}), ((1, {}), {"other": 1}),
    ((1, {}), {"total_cash": 2}),
])
def test_binding_errors_set_no_field(args, kwargs):
    account = Silent.__new__(Silent)
    with pytest.raises(TypeError):
        BaseAccount.__init__(account, *args, **kwargs)
    assert vars(account) == {}


# ---- properties and abstract members ---------------------------------------------------------

def test_properties_read_the_fields_afresh():
    account = StockAccount(1000.0, {})
    account._frozen_cash = 250.5
    account._transaction_cost = 3.5
    assert account.frozen_cash == 250.5 and account.cash == 749.5 and account.transaction_cost == 3.5


def test_market_value_sums_the_stored_positions_in_map_order():
    positions = Positions(lambda key: Held(1000.0))
    assert StockAccount(0, positions).market_value == 0
    assert type(StockAccount(0, positions).market_value) is int
    positions["X"]  # handed out, not stored: not counted
    assert StockAccount(0, positions).market_value == 0
    positions["A"] = Held(0.1)
    positions["B"] = Held(0.2)
    positions["C"] = Held(0.3)
    assert StockAccount(0, positions).market_value == sum([0.1, 0.2, 0.3])


def test_market_value_uses_the_host_sum():
    class Money(object):
        def __init__(self, amount):
            self.amount = amount

        def __radd__(self, other):
            assert other == 0
            return self

        def __add__(self, other):
            return Money(self.amount + other.amount)

    positions = {"A": Held(Money(2)), "B": Held(Money(3))}
    assert StockAccount(0, positions).market_value.amount == 5


def test_a_position_whose_class_is_freed_while_its_value_is_looked_up_is_read_safely():
    # The read of a position of a new class lets go of the getter remembered for the class before;
    # the finaliser that runs then changes the position's class and collects the new one.
    from support.child import run_child
    out = run_child("""
        import gc
        from tavril.model.ledger_model import BaseAccount
        market_value = BaseAccount.market_value.fget

        class Account:
            pass

        class Plain:
            market_value = 3.0

        class Trigger:
            def __del__(self):
                account.position.__class__ = Plain
                gc.collect()

        def first_kind():
            def value(self, _trigger=Trigger()):
                return 1.0
            class First:
                market_value = property(value)
            return First()

        def second_kind():
            class Second:
                market_value = property(lambda self: 2.0)
            return Second()

        account = Account()
        account._positions = {"A": first_kind()}
        print(market_value(account))
        account._positions = {}
        gc.collect()                      # First goes; its getter is held only as remembered
        account.position = second_kind()
        account._positions = {"B": account.position}
        print(market_value(account))
    """)
    assert out.split() == ["1.0", "2.0"]


class Priced(object):
    def __init__(self, value):
        self._value = value

    @property
    def market_value(self):
        return self._value


class Looked(object):
    def __getattr__(self, name):
        return 7.0


def test_market_value_reads_each_position_as_the_host_reads_it():
    shadowed = Priced(1.0)
    shadowed.__dict__["market_value"] = 100.0  # a property wins over the instance dict
    positions = {"a": Priced(2.0), "b": Held(3.0), "c": Looked(), "d": shadowed, "e": Priced(0.5)}
    account = StockAccount(0, positions)
    assert account.market_value == 13.5
    assert account.market_value == 13.5


def test_market_value_follows_a_class_changed_between_reads():
    class Kind(object):
        market_value = property(lambda self: 1.0)

    account = StockAccount(0, {"a": Kind(), "b": Kind()})
    assert account.market_value == 2.0
    Kind.market_value = property(lambda self: 5.0)
    assert account.market_value == 10.0

    class Descriptor(object):
        def __get__(self, obj, cls):
            return 3.0

        def __set__(self, obj, value):
            raise AttributeError

    Kind.market_value = Descriptor()
    position = Kind()
    position.__dict__["market_value"] = 4.0
    account = StockAccount(0, {"a": position})
    assert account.market_value == 3.0
    del Descriptor.__set__  # no longer a data descriptor: the instance dict now decides
    assert account.market_value == 4.0
    del Descriptor.__get__
    assert account.market_value == 4.0
    del position.__dict__["market_value"]
    with pytest.raises(TypeError):  # 0 + the descriptor object itself
        account.market_value


@pytest.mark.parametrize("positions, error", [
    (object(), AttributeError),
    ({"A": object()}, AttributeError),
    ({"A": Held("x"), "B": Held(1)}, TypeError),
])
def test_market_value_errors_reach_the_reader(positions, error):
    with pytest.raises(error):
        StockAccount(0, positions).market_value


def test_market_value_survives_a_position_that_empties_the_map():
    positions = {}

    class Greedy(object):
        @property
        def market_value(self):
            positions.clear()
            return 1

    positions.update(A=Greedy(), B=Greedy())
    with pytest.raises(RuntimeError):
        StockAccount(0, positions).market_value


def test_cash_with_operands_that_cannot_be_subtracted():
    account = StockAccount("1000", {})
    with pytest.raises(TypeError):
        account.cash


@pytest.mark.parametrize("call", [
    lambda a: a.type,
    lambda a: a.total_value,
    lambda a: a.fast_forward([]),
    lambda a: a.fast_forward([], trades=[1]),
    lambda a: a.get_state(),
    lambda a: a.set_state(b""),
])
def test_abstract_members_raise_not_implemented_without_message(call):
    with pytest.raises(NotImplementedError) as info:
        call(Silent(0, {}))
    assert info.value.args == ()


@pytest.mark.parametrize("call", [
    lambda a: a.fast_forward(),
    lambda a: a.set_state(),
    lambda a: a.get_state(1),
    lambda a: a.register_event(1),
])
def test_abstract_members_bind_their_arguments_first(call):
    with pytest.raises(TypeError):
        call(Silent(0, {}))


# ---- deprecated properties and the text form -------------------------------------------------

@pytest.mark.parametrize("name", DEPRECATED[1:])
def test_deprecated_properties_warn_on_every_read_and_give_zero(log, name):
    account = StockAccount(0, {})
    assert getattr(account, name) == 0 and type(getattr(account, name)) is int
    text = "[abandon] account.{} is no longer used.".format(name)
    assert log.texts("warn") == [(text,), (text,)]


def test_portfolio_value_warns_then_reads_total_value(log):
    account = StockAccount(10, {"A": Held(5)})
    assert account.portfolio_value == 15
    assert log.texts("warn") == [("[abandon] account.portfolio_value is no longer used.",)]
    with pytest.raises(NotImplementedError):
        Silent(0, {}).portfolio_value
    assert len(log.texts("warn")) == 2


def test_deprecation_text_is_translated_before_it_is_filled(log, monkeypatch):
    monkeypatch.setattr(ledger_model, "_", lambda message: "<" + message + ">")
    StockAccount(0, {}).pnl
    assert log.texts("warn") == [("<[abandon] account.pnl is no longer used.>",)]


def test_text_form_lists_position_ids_and_never_warns(log):
    positions = Positions(dict)
    positions["000001.XSHE"] = Held(2.5)
    positions["600000.XSHG"] = Held(1.5)
    account = StockAccount(10, positions)
    text = repr(account)
    assert text == str(account)
    assert text == ("StockAccount({'type': 'STOCK', 'total_value': 14.0, "
                    "'positions': ['000001.XSHE', '600000.XSHG'], 'frozen_cash': 0, 'cash': 10, "
                    "'market_value': 4.0, 'transaction_cost': 0})")
    assert log.texts("warn") == []


def test_text_form_of_a_kind_without_type_fails():
    with pytest.raises(NotImplementedError):
        repr(Silent(0, {}))


def test_python_kinds_subclass_through_the_interface_metaclass():
    assert isinstance(StockAccount(0, {}), interface.AbstractAccount)
    assert type(StockAccount) is type(interface.AbstractAccount)
