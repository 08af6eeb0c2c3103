"""Method calls and field reads whose look-ups the toolkit remembers: each must give what the host
gives after any change to the object, its dict or its class."""
import pytest


class Base(object):
    def greet(self, who="you"):
        return "base greets " + who


class Child(Base):
    pass


class Other(object):
    def greet(self, who="you"):
        return "other greets " + who


def made_dict(obj):
    vars(obj)  # asking for the dict makes it, in place of the inline values
    return obj


@pytest.mark.parametrize("prepare", [lambda o: o, made_dict], ids=["inline values", "dict"])
def test_an_instance_attribute_shadows_the_method_and_its_removal_restores_it(probe, prepare):
    obj = prepare(Child())
    for _ in range(3):
        assert probe.method_of(obj, "greet", "me") == "base greets me"
    obj.greet = lambda who: "instance greets " + who
    assert probe.method_of(obj, "greet", "me") == "instance greets me"
    del obj.greet
    assert probe.method_of(obj, "greet") == "base greets you"
    other = prepare(Child())
    other.__dict__["greet"] = lambda: "shadow"
    assert probe.method_of(other, "greet") == "shadow"
    assert probe.method_of(obj, "greet") == "base greets you"


def test_changes_to_the_class_or_a_base_are_seen(probe):
    obj = Child()
    original = Base.greet
    assert probe.method_of(obj, "greet") == "base greets you"
    Base.greet = lambda self, who="you": "patched base greets " + who
    try:
        assert probe.method_of(obj, "greet") == "patched base greets you"
        Child.greet = lambda self, who="you": "child greets " + who
        assert probe.method_of(obj, "greet", "x") == "child greets x"
        del Child.greet
        assert probe.method_of(obj, "greet") == "patched base greets you"
    finally:
        Base.greet = original


def test_classes_and_names_taking_turns_never_mix(probe):
    objects = [Child(), Other(), Base()]
    for _ in range(20):
        for obj in objects:
            # names made at run time, dropped after each call
            assert probe.method_of(obj, "".join(["gr", "eet"]), "a") == obj.greet("a")
            assert probe.method_of(obj, "".join(["__re", "pr__"])) == repr(obj)
            assert probe.method_of(obj, "".join(["__si", "zeof__"])) == obj.__sizeof__()


def test_other_kinds_of_classes_and_members_behave_as_the_host(probe):
    class Slotted(object):
        __slots__ = ("x",)

        def where(self):
            return "slots"

    class Dynamic(object):
        def __getattr__(self, name):
            return lambda: "dynamic " + name

    class Intercepting(Base):
        def __getattribute__(self, name):
            return lambda *args: "intercepted " + name

    class Members(object):
        plain = staticmethod(lambda: "static")
        kind = classmethod(lambda cls: cls.__name__)
        call = type("Callable", (), {"__call__": lambda self, obj=None: obj})()

    assert probe.method_of(Slotted(), "where") == "slots"
    assert probe.method_of(Dynamic(), "anything") == "dynamic anything"
    assert probe.method_of(Intercepting(), "greet") == "intercepted greet"
    members = Members()
    assert probe.method_of(members, "plain") == "static"
    assert probe.method_of(members, "kind") == "Members"
    assert probe.method_of(members, "call") is None  # not bound: no self
    with pytest.raises(AttributeError):
        probe.method_of(members, "missing")


def test_an_instance_dict_of_any_keys_or_a_new_dict_is_read_as_the_host_reads_it(probe):
    obj = made_dict(Child())
    assert probe.method_of(obj, "greet") == "base greets you"
    obj.__dict__[1] = "not a text key"
    assert probe.method_of(obj, "greet") == "base greets you"
    obj.__dict__ = {"greet": lambda: "new dict"}
    assert probe.method_of(obj, "greet") == "new dict"
    obj.__dict__ = {}
    assert probe.method_of(obj, "greet") == "base greets you"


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


@pytest.mark.parametrize("prepare", [lambda o: o, made_dict], ids=["inline values", "dict"])
def test_one_probe_read_for_several_names_gives_each_its_own(probe, prepare):
    record = prepare(Record(1))
    record.other = 2
    for _ in range(3):
        assert probe.field_of(record, "value") == 1 and probe.field_of(record, "other") == 2
    with pytest.raises(AttributeError):
        probe.field_of(record, "absent")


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
