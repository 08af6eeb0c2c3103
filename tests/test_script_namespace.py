"""The namespace module: importable, and holding nothing but the host's standard attributes."""
import tavril.script_namespace as namespace_module


def test_the_namespace_module_is_empty():
    assert sorted(vars(namespace_module)) == ["__doc__", "__file__", "__loader__", "__name__",
                                              "__package__", "__spec__"]
    assert namespace_module.__doc__ is None
