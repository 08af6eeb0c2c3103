"""What the toolkit makes once for the whole process (the builtins, the class-making functions of
`types`, its function type) while modules load in two threads at once, each running host code
in the middle of it."""
import pytest

from support.child import run_child

# The first thread stops inside the import that native code asks for while its module is being
# made, through a replaced __import__, until the second thread, loading another module, asks
# for the same import. A once-made object whose making held a lock across that import would
# leave the second thread waiting for the first while holding the GIL: both would hang.
LOADS = """
    import builtins, sys, threading
    import tavril  # the package alone: no native module is loaded yet

    WAIT = 60  # bounds a hang only: the first waits for an event the second sets
    original = builtins.__import__
    first_inside, second_inside = threading.Event(), threading.Event()
    asked = []

    def hook(name, *args, **kwargs):
        made_by_native_code = sys._getframe(1).f_code.co_name == "_call_with_frames_removed"
        if name in ("builtins", "types") and made_by_native_code:
            me = threading.current_thread().name
            asked.append((me, name))
            if me == "first" and not first_inside.is_set():
                first_inside.set()
                second_inside.wait(WAIT)
            elif me == "second" and name == asked[0][1]:
                second_inside.set()
        return original(name, *args, **kwargs)

    builtins.__import__ = hook
    first = threading.Thread(target=__import__, args=(FIRST,), name="first")
    second = threading.Thread(target=__import__, args=(SECOND,), name="second")
    first.start()
    first_inside.wait(WAIT)
    second.start()
    first.join()
    second.join()
    builtins.__import__ = original
    modules = [sys.modules[FIRST], sys.modules[SECOND]]
    function_types = {type(v) for m in modules for v in vars(m).values() if type(v).__name__ == "native_function"}
    print(asked[0][1], second_inside.is_set(), len(function_types))
"""


@pytest.mark.parametrize("first, second, asked", [
    ("tavril.utils.mapping_tools", "tavril.utils.repr", "builtins"),  # the builtins of every function
    ("tavril.const", "tavril.events", "types"),  # types.prepare_class, for every class
])
def test_modules_loading_in_two_threads_at_once_both_load(first, second, asked):
    source = LOADS.replace("FIRST", repr(first)).replace("SECOND", repr(second))
    out = run_child(source, timeout=90)
    assert out.split() == [asked, "True", "1"]  # and the functions of both share one type
