// _host_probe: a test-only module that exercises the parts of the toolkit the shipped modules do
// not reach yet. Built by tests/support/native_probe.py; never installed.
#include <Python.h>

#include "host/access.h"
#include "host/classes.h"
#include "host/errors.h"
#include "host/module.h"

namespace probe {
using host::Args;
using host::NativeFn;
using host::Ref;

PyObject *s_target, *s_value_attr;
PyObject *g_module;

// forward(target): a native function passing every argument on to `target` unchanged.
PyObject *forwarder_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return PyObject_Vectorcall(host::as_native(self)->data, args, nargsf, kwnames);
}

PyObject *forward(NativeFn *, Args &a) {
    host::FunctionInfo info{"forwarder"};
    info.data = a[0];
    return host::new_raw_function(g_module, info, forwarder_call, "(*args, **kwargs)");
}

// bind_probe(a, b=2, *args, c, d=4, **kw): the bound values, to check the binder.
PyObject *bind_probe(NativeFn *, Args &a) {
    return PyTuple_Pack(6, a[0], a[1], a.varargs.get(), a[2], a[3], a.varkw.get());
}

// read_global(): the module's TARGET as it is at the time of the call.
PyObject *read_global(NativeFn *fn, Args &) { return host::global(fn, s_target); }

// raise_in_handler(fn, exc): calls fn(); when it raises, raises exc as an `except` body would.
PyObject *raise_in_handler_impl(Args &a, bool from_none) {
    Ref result{PyObject_CallNoArgs(a[0])};
    if (result) return result.release();
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    Ref caught{host::fetch_caught()};
    host::HandlerScope handling(caught.get());
    return from_none ? host::raise_from_none(a[1]) : host::raise_obj(a[1]);
}
PyObject *raise_in_handler(NativeFn *, Args &a) { return raise_in_handler_impl(a, false); }
PyObject *raise_from_none_in_handler(NativeFn *, Args &a) {
    return raise_in_handler_impl(a, true);
}

// handled_inside(fn): calls fn() and returns, inside a handler scope of a fresh ValueError, what
// sys.exc_info()[1] is then.
PyObject *handled_inside(NativeFn *, Args &a) {
    Ref exc{PyObject_CallFunction(PyExc_ValueError, "s", "handled")};
    if (!exc) return nullptr;
    host::HandlerScope handling(exc.get());
    return PyObject_CallNoArgs(a[0]);
}

// attr_of(obj, name) and item_of(container, key): the toolkit's reads, with a probe each.
host::DictProbe attr_probe, item_probe;
PyObject *attr_of(NativeFn *, Args &a) {
    PyObject *name = Py_NewRef(a[1]);
    PyUnicode_InternInPlace(&name);  // kept for good: the toolkit remembers names by address
    return host::attr(a[0], name, attr_probe);
}
PyObject *item_of(NativeFn *, Args &a) { return host::item(a[0], a[1], item_probe); }

// Probe: a plain class with every kind of member the modules use.
PyObject *Probe_init(NativeFn *, Args &a) {
    if (PyObject_SetAttr(a[0], s_value_attr, a[1]) < 0) return nullptr;
    Py_RETURN_NONE;
}
PyObject *Probe_value(NativeFn *, Args &a) { return PyObject_GetAttr(a[0], s_value_attr); }
PyObject *Probe_describe(NativeFn *, Args &a) {
    Ref value{PyObject_GetAttr(a[0], s_value_attr)};
    return value ? PyUnicode_FromFormat("value=%R", value.get()) : nullptr;
}
PyObject *Probe_make(NativeFn *, Args &a) { return PyObject_CallOneArg(a[0], a[1]); }
PyObject *Probe_twice(NativeFn *, Args &a) { return PyNumber_Add(a[0], a[0]); }

// build_class(name, base): a class with one method, made through the base's metaclass.
PyObject *hello(NativeFn *, Args &a) { return PyObject_Repr(a[0]); }
PyObject *build_class(NativeFn *, Args &a) {
    static const host::Params self_only{{"self"}};
    const char *name = PyUnicode_AsUTF8(a[0]);
    if (!name) return nullptr;
    return host::ClassBuilder(g_module, name, {a[1]})
        .number("FIRST", 1)
        .method("hello", self_only, hello)
        .number("SECOND", 2)
        .build();
}

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_host_probe", nullptr, -1, nullptr};

PyObject *init() {
    static const host::Params one{{"target"}};
    static const host::Params none{std::vector<std::string>{}};
    static const host::Params binder{{"a", "b"}, {"c", "d"}, "args", "kw"};
    static const host::Params call_and_raise{{"fn", "exc"}};
    static const host::Params fn_only{{"fn"}};
    static const host::Params obj_name{{"obj", "name"}};
    static const host::Params container_key{{"container", "key"}};
    static const host::Params name_base{{"name", "base"}};
    static const host::Params self_only{{"self"}};
    static const host::Params self_value{{"self", "value"}};
    static const host::Params cls_value{{"cls", "value"}};
    static const host::Params x_only{{"x"}};

    s_target = host::intern("TARGET");
    s_value_attr = host::intern("_value");
    if (!s_target || !s_value_attr) return nullptr;
    Ref module{PyModule_Create(&module_def)};
    if (!module) return nullptr;
    PyObject *m = g_module = module.get();

    auto fn = [m](const char *name, const host::Params &params, host::Body body,
                  PyObject *defaults = nullptr, PyObject *kwdefaults = nullptr) {
        host::FunctionInfo info{name};
        info.defaults = defaults;
        info.kwdefaults = kwdefaults;
        return host::bind(m, name, host::new_function(m, info, params, body));
    };
    Ref defaults{Py_BuildValue("(i)", 2)};
    Ref kwdefaults{Py_BuildValue("{s:i}", "d", 4)};
    if (!defaults || !kwdefaults) return nullptr;
    if (!fn("forward", one, forward) ||
        !fn("bind_probe", binder, bind_probe, defaults.get(), kwdefaults.get()) ||
        !fn("read_global", none, read_global) ||
        !fn("raise_in_handler", call_and_raise, raise_in_handler) ||
        !fn("raise_from_none_in_handler", call_and_raise, raise_from_none_in_handler) ||
        !fn("handled_inside", fn_only, handled_inside) || !fn("attr_of", obj_name, attr_of) ||
        !fn("item_of", container_key, item_of) || !fn("build_class", name_base, build_class))
        return nullptr;
    if (!host::bind(m, "TARGET", PyUnicode_FromString("original"))) return nullptr;

    PyObject *probe_cls = host::ClassBuilder(m, "Probe")
                              .method("__init__", self_value, Probe_init)
                              .property("value", Probe_value, "The value given to the constructor.")
                              .property("plain", Probe_value)
                              .method("describe", self_only, Probe_describe, "Text of the value.")
                              .classmethod("make", cls_value, Probe_make)
                              .staticmethod("twice", x_only, Probe_twice)
                              .build();
    if (!host::bind(m, "Probe", probe_cls)) return nullptr;
    return module.release();
}

}  // namespace probe

PyMODINIT_FUNC PyInit__host_probe() { return probe::init(); }
