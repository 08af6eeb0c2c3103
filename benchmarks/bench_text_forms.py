"""Text forms of model objects and the JSON value codec, against the same behaviour in Python."""
import datetime

import simplejson

from harness import compare
from tavril import const
from tavril.const import SIDE, DEFAULT_ACCOUNT_TYPE, EXECUTION_PHASE
from tavril.utils.json_codec import convert_dict_to_json, convert_json_to_dict
from tavril.utils.repr import property_repr


# ---- the baseline: the same walk and hooks as a Python programmer writes them -------------------

def py_iter_properties_of_class(cls):
    for name in vars(cls):
        if isinstance(getattr(cls, name), property):
            yield name


def py_properties(inst):
    result = {}
    for cls in inst.__class__.mro():
        abandon_properties = getattr(cls, "__abandon_properties__", [])
        for name in py_iter_properties_of_class(cls):
            if name[0] == "_" or name in abandon_properties:
                continue
            value = getattr(inst, name)
            if name == "positions":
                value = list(value.keys())
            if hasattr(value, "__simple_object__"):
                value = value.__simple_object__()
            result[name] = value
    return result


def py_property_repr(inst):
    return "{}({})".format(inst.__class__.__name__, py_properties(inst))


def py_convert_dict_to_json(dict_obj):
    return simplejson.dumps(dict_obj, default=py_custom_encode)


def py_convert_json_to_dict(json_str):
    return simplejson.loads(json_str, object_hook=py_custom_decode)


def py_custom_encode(obj):
    if isinstance(obj, datetime.datetime):
        return {"__datetime__": True, "as_str": obj.strftime("%Y%m%dT%H:%M:%S.%f")}
    if isinstance(obj, datetime.date):
        return {"__date__": True, "as_str": obj.strftime("%Y%m%d")}
    if isinstance(obj, const.CustomEnum):
        return {"__enum__": True, "as_str": str(obj)}
    raise TypeError("Unserializable object {} of type {}".format(obj, type(obj)))


def py_custom_decode(obj):
    if "__datetime__" in obj:
        return datetime.datetime.strptime(obj["as_str"], "%Y%m%dT%H:%M:%S.%f")
    if "__date__" in obj:
        return datetime.datetime.strptime(obj["as_str"], "%Y%m%d").date()
    if "__enum__" in obj:
        enum_name, member_name = obj["as_str"].split(".")
        enum = getattr(const, enum_name)
        if not (isinstance(enum, type) and issubclass(enum, const.CustomEnum)):
            raise ValueError("not an enumeration of tavril.const: {!r}".format(obj["as_str"]))
        return enum[member_name]
    return obj


# ---- the objects ----------------------------------------------------------------------------

FIELDS = ("cash", "market_value", "total_value", "frozen_cash", "daily_pnl", "holding_pnl",
          "transaction_cost", "margin")


def account_class(text_form):
    """A model class with eight read-only properties over plain attributes."""
    def getter(field):
        return property(lambda self: getattr(self, field))

    def init(self):
        for i, name in enumerate(FIELDS):
            setattr(self, "_" + name, i * 1.5)

    namespace = {"__init__": init, "__repr__": text_form}
    namespace.update((name, getter("_" + name)) for name in FIELDS)
    return type("StockAccount", (object,), namespace)


def codec_data():
    """50 values: dates, date-times and enumeration members, in a map of lists and maps."""
    values = []
    for i in range(50):
        kind = i % 3
        if kind == 0:
            values.append(datetime.date(2020, 1 + i % 12, 1 + i % 28))
        elif kind == 1:
            values.append(datetime.datetime(2021, 1 + i % 12, 1 + i % 28, i % 24, i, i, i * 1000))
        else:
            values.append((SIDE.BUY, DEFAULT_ACCOUNT_TYPE.STOCK, EXECUTION_PHASE.ON_BAR)[i % 3])
    return {"run": {"start": values[0], "end": values[1]}, "values": values[2:],
            "count": len(values)}


def figures():
    ours = {"obj": account_class(property_repr)()}
    base = {"obj": account_class(py_property_repr)()}
    assert repr(ours["obj"]) == repr(base["obj"])
    yield compare("repr.property_repr, 8 properties", "repr(obj)", ours, base, target=0.8)

    data = codec_data()
    text = convert_dict_to_json(data)
    ours = {"to_json": convert_dict_to_json, "to_dict": convert_json_to_dict, "d": data, "t": text}
    base = {"to_json": py_convert_dict_to_json, "to_dict": py_convert_json_to_dict, "d": data,
            "t": text}
    assert text == py_convert_dict_to_json(data)
    assert convert_json_to_dict(text) == py_convert_json_to_dict(text) == data
    yield compare("json_codec round trip, 50 dates, date-times and members",
                  "to_dict(to_json(d))", ours, base, target=0.9)
    yield compare("json_codec encode only, the same 50", "to_json(d)", ours, base)
    yield compare("json_codec decode only, the same 50", "to_dict(t)", ours, base)
