"""PersistHelper.persist of an unchanged strategy context against the same registry and context
written in plain Python."""
import hashlib
import pickle
from collections import OrderedDict

from harness import compare
from tavril.const import PERSIST_MODE
from tavril.core.run_view import StrategyContext
from tavril.events import EventBus
from tavril.utils.logger import system_log, user_system_log
from tavril.utils.state_keeper import PersistHelper


class PyStrategyContext(object):
    def __init__(self):
        self._config = None

    def get_state(self):
        dict_data = {}
        for key, value in self.__dict__.items():
            if key.startswith("_"):
                continue
            try:
                dict_data[key] = pickle.dumps(value)
            except Exception:
                user_system_log.warn("context.{} can not pickle", key)
        return pickle.dumps(dict_data)


class PyPersistHelper(object):
    def __init__(self, persist_provider, event_bus, persist_mode):
        self._objects = OrderedDict()
        self._last_state = {}
        self._persist_provider = persist_provider

    def persist(self, *args):
        for key, obj in self._objects.items():
            try:
                state = obj.get_state()
                if not state:
                    continue
                md5 = hashlib.md5(state).hexdigest()
                if self._last_state.get(key) == md5:
                    continue
                self._persist_provider.store(key, state)
            except Exception:
                system_log.exception("PersistHelper.persist fail")
            else:
                self._last_state[key] = md5

    def register(self, key, obj):
        if key in self._objects:
            raise RuntimeError("duplicated persist key found: {}".format(key))
        self._objects[key] = obj


class MemoryProvider(object):
    def __init__(self):
        self.stored = {}

    def store(self, key, value):
        self.stored[key] = value

    def load(self, key):
        return self.stored.get(key)


def attribute_values():
    """Fifty values of the kinds a strategy keeps on its context."""
    kinds = [lambda i: i, lambda i: i * 0.5, lambda i: "stock_%d" % i,
             lambda i: [i, i + 1, i + 2], lambda i: {"id": "%06d.XSHE" % i, "weight": i / 50.0}]
    return [("attr_%02d" % i, kinds[i % len(kinds)](i)) for i in range(50)]


def _side(helper_class, context_class):
    context = context_class()
    for name, value in attribute_values():
        setattr(context, name, value)
    registry = helper_class(MemoryProvider(), EventBus(), PERSIST_MODE.ON_NORMAL_EXIT)
    registry.register("context", context)
    registry.persist()  # the first call stores; every timed call finds the state unchanged
    return {"registry": registry}


def figures():
    yield compare("state_keeper.PersistHelper.persist, unchanged 50-attribute context",
                  "registry.persist()", _side(PersistHelper, StrategyContext),
                  _side(PyPersistHelper, PyStrategyContext), target=1.0)
