"""Field reads whose look-ups the toolkit remembers: each must give what the host gives after any
change to the object, its dict or its class."""
import pytest


def made_dict(obj):
    vars(obj)  # asking for the dict makes it, in place of the inline values
    return obj


class Record(object):
    def __init__(self, value):
        self.value = value


@pytest.mark.parametrize("prepare", [lambda o: o, made_dict], ids=["inline values", "dict"])
def test_field_reads_follow_the_instance(probe, prepare):
    first, second = prepare(Record(1)), prepare(Record(2))
    assert [probe.field_of(r, "value") for r in (first, second, first)] == [1, 2, 1]
    first.value = 3
    assert probe.field_of(first, "value") == 3
    del first.value
    with pytest.raises(AttributeError):
        probe.field_of(first, "value")
    first.__dict__ = {"other": 0, "value": 4}
    assert probe.field_of(first, "value") == 4 and probe.field_of(second, "value") == 2


def test_field_reads_follow_the_class(probe):
    class Kept(object):
        def __init__(self):
            self.value = "instance"

    obj = Kept()
    assert probe.field_of(obj, "value") == "instance"
    Kept.value = property(lambda self: "property")
    assert probe.field_of(obj, "value") == "property"
    del Kept.value
    del obj.value
    Kept.__getattr__ = lambda self, name: "fallback " + name
    assert probe.field_of(obj, "value") == "fallback value"
    assert probe.field_of(Record(5), "value") == 5
    assert probe.field_of(Kept, "__name__") == "Kept"
