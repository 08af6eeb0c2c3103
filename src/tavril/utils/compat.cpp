// tavril.utils.compat: the one memoiser through which the engine caches results, with the registry
// that empties every cache of the process at once, and two text pass-throughs.
#include "host/host.h"

namespace {
using namespace host;

// def to_utf8(string):
//     return string
Ref to_utf8(NativeFn *, Args &a) { return Ref::borrow(a[0]); }

// def from_utf8(string):
//     try:
//         return string.decode("utf-8")
//     except AttributeError:
//         return string
Ref from_utf8(NativeFn *, Args &a) {
    try {
        return call_method(a[0], ID(decode), IDS("utf-8"));
    } catch (Error &) {
        if (!pending(PyExc_AttributeError)) throw;
        Caught caught;
        return Ref::borrow(a[0]);
    }
}

// def decorator(func):
//     func = origin_lru_cache(*args, **kwargs)(func)
//     cached_functions.append(func)
//     return func
// with `args` and `kwargs` those given to lru_cache, held as the closure (args, kwargs).
Ref decorator(NativeFn *fn, Args &a) {
    PyObject *closure = data(fn);
    Ref memoiser = call_args(global(fn, ID(origin_lru_cache)), PyTuple_GET_ITEM(closure, 0),
                             PyTuple_GET_ITEM(closure, 1));
    Ref wrapper = call(memoiser, a[0]);
    call_method(global(fn, ID(cached_functions)), ID(append), wrapper);
    return wrapper;
}

// def lru_cache(*args, **kwargs):
//     def decorator(func): ...
//     return decorator
// The memoiser itself is made only when the decorator is applied, so a refused argument fails
// there and registers nothing.
Ref lru_cache(NativeFn *fn, Args &a) {
    return new_local_function(fn, "decorator", "lru_cache.<locals>.decorator", "func", decorator,
                              tuple({a.varargs, a.varkw}));
}

// def clear_all_cached_functions():
//     for func in cached_functions:
//         func.cache_clear()
Ref clear_all_cached_functions(NativeFn *fn, Args &) {
    for (Ref func : iterate(global(fn, ID(cached_functions)))) call_method(func, ID(cache_clear));
    return none();
}

void build(Module &m) {
    m.add("six", import_module("six"));
    m.function("to_utf8", "string", to_utf8);
    m.function("from_utf8", "string", from_utf8);
    m.add("origin_lru_cache", import_from("functools", "lru_cache"));
    m.add("cached_functions", new_list());
    m.function("lru_cache", "*args, **kwargs", lru_cache);
    m.function("clear_all_cached_functions", "", clear_all_cached_functions);
    m.add("signature", import_from("inspect", "signature"));
}

}  // namespace

PyMODINIT_FUNC PyInit_compat() { return host::init_module("tavril.utils.compat", build); }
