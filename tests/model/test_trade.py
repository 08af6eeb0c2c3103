"""The trade record: factory, id draws, properties, text and plain forms."""
import datetime as dt
import inspect
import itertools

import pytest

from tavril.environment import Environment
from tavril.model import trade as trade_module
from tavril.model.trade import Trade
from tavril.utils import repr as repr_module

PROPERTIES = ["order_book_id", "trading_datetime", "datetime", "order_id", "last_price",
              "last_quantity", "commission", "tax", "transaction_cost", "side", "position_effect",
              "exec_id", "frozen_price", "close_today_amount"]
FIELDS = ["_calendar_dt", "_trading_dt", "_price", "_amount", "_order_id", "_commission", "_tax",
          "_trade_id", "_close_today_amount", "_side", "_position_effect", "_order_book_id",
          "_frozen_price"]
CALENDAR = dt.datetime(2016, 5, 5, 9, 31)
TRADING = dt.datetime(2016, 5, 6, 9, 31)


class IdSource:
    """Stands in for the runner's id generator and counts its calls."""

    def __init__(self, *iterators):
        self.iterators = list(iterators)
        self.calls = 0

    def __call__(self):
        self.calls += 1
        return self.iterators.pop(0) if self.iterators else itertools.count(1)


@pytest.fixture
def ids(monkeypatch):
    source = IdSource()
    monkeypatch.setattr(trade_module, "id_gen", source)
    yield source


@pytest.fixture(autouse=True)
def fresh_state():
    if "_trade_id_gen" in Trade.__dict__:
        delattr(Trade, "_trade_id_gen")
    env = Environment(calendar_dt=CALENDAR, trading_dt=TRADING)
    yield env
    if "_trade_id_gen" in Trade.__dict__:
        delattr(Trade, "_trade_id_gen")
    Environment.set_instance(None)


def make(cls=Trade, **kwargs):
    args = dict(order_id=7, price=10.5, amount=300, side="BUY", position_effect="OPEN",
                order_book_id="000001.XSHE")
    args.update(kwargs)
    return cls.__from_create__(**args)


def test_module_binds_its_imports_then_the_class():
    names = [name for name in vars(trade_module) if not name.startswith("__")]
    assert names == ["id_gen", "property_repr", "properties", "Environment", "Trade"]
    assert trade_module.property_repr is repr_module.property_repr
    assert trade_module.properties is repr_module.properties


def test_trade_is_a_plain_class_with_its_members_in_order():
    assert type(Trade) is type and Trade.__bases__ == (object,) and Trade.__doc__ is None
    assert Trade.__module__ == "tavril.model.trade"
    assert list(vars(Trade)) == (["__module__", "__repr__", "trade_id_gen", "__init__",
                                  "__from_create__"] + PROPERTIES
                                 + ["__simple_object__", "output_json",
                                    "__dict__", "__weakref__", "__doc__"])
    members = vars(Trade)
    assert members["__repr__"] is repr_module.property_repr
    assert isinstance(members["trade_id_gen"], classmethod)
    assert isinstance(members["__from_create__"], classmethod)
    for name in PROPERTIES:
        assert isinstance(members[name], property) and members[name].__doc__ is None


def test_factory_signature_and_binding_errors(ids):
    params = inspect.signature(Trade.__from_create__).parameters
    assert list(params) == ["order_id", "price", "amount", "side", "position_effect",
                            "order_book_id", "commission", "tax", "trade_id",
                            "close_today_amount", "frozen_price"]
    defaults = [(p.default, type(p.default)) for p in params.values()][6:]
    assert defaults == [(0.0, float), (0.0, float), (None, type(None)), (0, int), (0, int)]
    Environment.set_instance(None)  # a binding error comes before the environment is fetched
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'order_book_id'"):
        Trade.__from_create__(1, 2, 3, 4, 5)
    with pytest.raises(TypeError, match="unexpected keyword argument 'fee'"):
        Trade.__from_create__(1, 2, 3, 4, 5, 6, fee=1)
    with pytest.raises(TypeError):
        Trade.__from_create__(*range(12))
    with pytest.raises(TypeError):
        Trade(1)
    assert ids.calls == 0


def test_a_field_read_through_its_own_getter_ends_in_the_hosts_recursion_error():
    from support.child import run_child
    out = run_child("""
        from tavril.model.trade import Trade

        class Looping(Trade):
            _price = property(Trade.last_price.fget)   # last_price reads _price

        try:
            object.__new__(Looping).last_price
        except RecursionError as e:
            print(e)
    """)
    assert out.strip() == "maximum recursion depth exceeded while calling a Python object"


def test_blank_record():
    record = Trade()
    assert list(vars(record)) == FIELDS
    assert all(value is None for value in vars(record).values())
    for name in PROPERTIES:
        assert getattr(record, name) is None


def test_blank_record_can_be_shown():
    record = Trade()
    plain = dict.fromkeys(PROPERTIES)
    assert record.__simple_object__() == plain
    assert repr(record) == str(record) == "Trade({!r})".format(plain)


def test_transaction_cost_is_none_only_without_either_fee():
    assert make(tax=None, commission=None).transaction_cost is None


@pytest.mark.parametrize("tax, commission", [(None, 2.5), (1.5, None), (None, 0)])
def test_one_fee_alone_cannot_be_added_up(tax, commission):
    record = make(tax=tax, commission=commission)
    with pytest.raises(TypeError) as host:
        tax + commission
    for read in (lambda: record.transaction_cost, lambda: repr(record), record.__simple_object__):
        with pytest.raises(TypeError) as ours:
            read()
        assert str(ours.value) == str(host.value)


def test_factory_with_the_required_arguments_only(ids):
    record = make()
    assert list(vars(record)) == FIELDS
    assert (record.commission, record.tax) == (0.0, 0.0)
    assert type(record.commission) is float and type(record.tax) is float
    assert record.close_today_amount == 0 and type(record.close_today_amount) is int
    assert record.frozen_price == 0 and type(record.frozen_price) is int
    assert record.transaction_cost == 0.0 and type(record.transaction_cost) is float
    assert record.exec_id == 1 and ids.calls == 1
    assert (record.last_price, record.last_quantity, record.order_id) == (10.5, 300, 7)
    assert (record.side, record.position_effect) == ("BUY", "OPEN")
    assert record.order_book_id == "000001.XSHE"


def test_factory_stores_the_objects_it_is_given(fresh_state, ids):
    side, effect, price = object(), object(), [1]
    record = make(side=side, position_effect=effect, price=price, tax=1.5, commission=2.5,
                  trade_id="T1", close_today_amount=100, frozen_price=9.5)
    assert record.side is side and record.position_effect is effect and record.last_price is price
    assert record.transaction_cost == 4.0 and record.exec_id == "T1"
    assert (record.close_today_amount, record.frozen_price) == (100, 9.5)
    assert record.datetime is CALENDAR and record.trading_datetime is TRADING
    fresh_state.calendar_dt = fresh_state.trading_dt = dt.datetime(2020, 1, 1)
    assert record.datetime is CALENDAR and record.trading_datetime is TRADING
    assert ids.calls == 0


def test_transaction_cost_adds_tax_then_commission():
    class Fee:
        def __init__(self, name):
            self.name = name

        def __add__(self, other):
            return (self.name, other.name)

    assert make(tax=Fee("tax"), commission=Fee("commission")).transaction_cost == ("tax", "commission")
    with pytest.raises(TypeError):
        make(tax="1", commission=2).transaction_cost


@pytest.mark.parametrize("given", [0, "", False])
def test_falsy_trade_ids_are_ids(ids, given):
    first = make()
    record = make(trade_id=given)
    assert record.exec_id is given
    assert make(trade_id=None).exec_id == first.exec_id + 1
    assert ids.calls == 1


def test_ids_come_from_one_iterator_made_on_first_need(ids):
    assert "_trade_id_gen" not in vars(Trade)
    assert [make().exec_id for _ in range(3)] == [1, 2, 3]
    assert ids.calls == 1
    assert Trade.trade_id_gen() == 4


def test_a_spent_iterator_is_replaced(ids):
    ids.iterators = [iter([10]), iter([20, 21])]
    assert [make().exec_id for _ in range(3)] == [10, 20, 21]
    assert ids.calls == 2


def test_an_empty_fresh_iterator_fails_the_factory(ids):
    Trade._trade_id_gen = iter([])
    ids.iterators = [iter([])]
    made = []
    with pytest.raises(StopIteration) as caught:
        made.append(make())
    assert made == [] and ids.calls == 1
    assert isinstance(caught.value.__context__, StopIteration)


def test_a_stored_non_iterator_is_replaced(ids):
    Trade._trade_id_gen = 5
    assert make().exec_id == 1 and ids.calls == 1
    assert not isinstance(vars(Trade)["_trade_id_gen"], int)


def test_a_failing_id_source_reaches_the_caller_with_the_first_failure_as_context(monkeypatch):
    def broken():
        raise OSError("no ids")

    monkeypatch.setattr(trade_module, "id_gen", broken)
    with pytest.raises(OSError) as caught:
        make()
    assert isinstance(caught.value.__context__, AttributeError)


def test_only_ordinary_errors_of_the_iterator_are_dropped(ids):
    class Interrupting:
        def __iter__(self):
            return self

        def __next__(self):
            raise KeyboardInterrupt

    Trade._trade_id_gen = Interrupting()
    with pytest.raises(KeyboardInterrupt):
        make()
    assert ids.calls == 0


def test_an_error_of_the_environment_stops_the_factory_before_an_id_is_drawn(fresh_state, ids):
    class Env:
        calendar_dt = CALENDAR

        @property
        def trading_dt(self):
            raise LookupError("no bar")

    Environment.set_instance(Env())
    with pytest.raises(LookupError):
        make()
    assert ids.calls == 0


def test_factory_reads_the_environment_through_the_module_name(monkeypatch, ids):
    class Fake:
        @staticmethod
        def get_instance():
            return type("Env", (), {"calendar_dt": 1, "trading_dt": 2})()

    monkeypatch.setattr(trade_module, "Environment", Fake)
    record = make()
    assert (record.datetime, record.trading_datetime) == (1, 2)


def test_subclass_records_and_their_own_iterator(ids):
    class MyTrade(Trade):
        @property
        def venue(self):
            return "sim"

    record = make(MyTrade)
    assert type(record) is MyTrade
    assert repr(record).startswith("MyTrade({'venue': 'sim', 'order_book_id': ")
    assert "_trade_id_gen" in vars(MyTrade) and "_trade_id_gen" not in vars(Trade)
    assert make().exec_id == 1 and ids.calls == 2
    assert vars(MyTrade)["_trade_id_gen"] is not vars(Trade)["_trade_id_gen"]
    del MyTrade._trade_id_gen
    assert make(MyTrade).exec_id == 2  # shares the one stored on Trade now
    assert "_trade_id_gen" not in vars(MyTrade)


def test_properties_cannot_be_assigned():
    record = make()
    for name in PROPERTIES:
        with pytest.raises(AttributeError):
            setattr(record, name, 1)


def test_text_and_plain_forms_of_a_made_record(ids):
    record = make(tax=1.5, commission=2.5)
    expected = {"order_book_id": "000001.XSHE", "trading_datetime": TRADING, "datetime": CALENDAR,
                "order_id": 7, "last_price": 10.5, "last_quantity": 300, "commission": 2.5,
                "tax": 1.5, "transaction_cost": 4.0, "side": "BUY", "position_effect": "OPEN",
                "exec_id": 1, "frozen_price": 0, "close_today_amount": 0}
    plain = record.__simple_object__()
    assert list(plain) == PROPERTIES and plain == expected
    assert record.__simple_object__() is not plain
    assert repr(record) == "Trade({!r})".format(expected)


def test_simple_object_uses_the_module_properties_at_call_time(monkeypatch):
    monkeypatch.setattr(trade_module, "properties", lambda inst: {"patched": inst})
    record = Trade()
    assert record.__simple_object__() == {"patched": record}


def test_output_json_is_not_offered():
    with pytest.raises(NotImplementedError) as caught:
        make().output_json()
    assert caught.value.args == ()
    assert type(caught.value) is NotImplementedError


def test_records_copy_and_pickle_as_host_objects(ids):
    import copy
    import pickle

    record = make(tax=1.5, commission=2.5)
    for again in (pickle.loads(pickle.dumps(record)), copy.copy(record)):
        assert type(again) is Trade and again.__simple_object__() == record.__simple_object__()
