// _host_probe: a test-only module that exercises the parts of the toolkit the shipped modules do
// not reach yet. Built by tests/support/native_probe.py against the installed toolkit library;
// never installed.
#include <cstdint>

#include "host/host.h"

namespace {
using namespace host;

PyObject *g_module;

// forward(target): a native function passing every argument on to `target` unchanged.
PyObject *forwarder_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return PyObject_Vectorcall(as_native(self)->data, args, nargsf, kwnames);
}

Ref forward(NativeFn *, Args &a) {
    Ref fn = new_raw_function(g_module, "forwarder", forwarder_call, "(*args, **kwargs)");
    set_data(fn, a[0]);
    return fn;
}

// bind_probe(a, b=2, *args, c, d=4, **kw): the bound values, to check the binder.
Ref bind_probe(NativeFn *, Args &a) {
    return tuple({a[0], a[1], a.varargs, a[2], a[3], a.varkw});
}

// with_object_default(x, kind=<object>, *, flag=<object>)
Ref with_object_default(NativeFn *, Args &a) { return tuple({a[0], a[1], a[2]}); }

// read_global(): the module's TARGET as it is at the time of the call.
Ref read_global(NativeFn *fn, Args &) { return global(fn, ID(TARGET)); }

// raise_in_handler(fn, exc): calls fn(); when it raises, raises exc as an `except` body would.
Ref raise_in_handler_impl(Args &a, bool from_none) {
    try {
        return call(a[0]);
    } catch (Error &) {
        if (!pending(PyExc_Exception)) throw;
        Caught caught;
        if (from_none) raise_from_none(a[1]);
        raise_obj(a[1]);
    }
}
Ref raise_in_handler(NativeFn *, Args &a) { return raise_in_handler_impl(a, false); }
Ref raise_from_none_in_handler(NativeFn *, Args &a) { return raise_in_handler_impl(a, true); }

// reraise_in_handler(fn): calls fn(); a bare `raise` of what it raised.
Ref reraise_in_handler(NativeFn *, Args &a) {
    try {
        return call(a[0]);
    } catch (Error &) {
        Caught caught;
        caught.reraise();
    }
}

// handled_inside(fn): calls fn() and returns, inside a handler scope of a fresh ValueError, what
// sys.exc_info()[1] is then.
Ref handled_inside(NativeFn *, Args &a) {
    Ref exc = call(PyExc_ValueError, IDS("handled"));
    HandlerScope handling(exc.get());
    return call(a[0]);
}

// attr_of(obj, name) and item_of(container, key): the toolkit's reads, with a probe each.
DictProbe attr_probe, item_probe;
Ref attr_of(NativeFn *, Args &a) {
    PyObject *name = Py_NewRef(a[1]);
    PyUnicode_InternInPlace(&name);  // kept for good, as an ID() is
    return attr(a[0], name, attr_probe);
}
Ref item_of(NativeFn *, Args &a) { return item(a[0], a[1], item_probe); }
// class_attr_of(cls, name): a class attribute read past a metaclass's miss-only hook.
Ref class_attr_of(NativeFn *, Args &a) {
    PyObject *name = Py_NewRef(a[1]);
    PyUnicode_InternInPlace(&name);  // kept for good, as an ID() is
    return class_attr(a[0], name);
}

// method_of(obj, name, *args): obj.name(*args) through the toolkit's method call (one argument
// at most, as its call sites pass them).
Ref method_of(NativeFn *, Args &a) {
    switch (PyTuple_GET_SIZE(a.varargs.get())) {
    case 0: return call_method(a[0], a[1]);
    case 1: return call_method(a[0], a[1], PyTuple_GET_ITEM(a.varargs.get(), 0));
    default: raise(PyExc_TypeError, "method_of passes one argument at most");
    }
}

// field_of(obj, name): the toolkit's field read, with one probe.
FieldProbe field_probe;
Ref field_of(NativeFn *, Args &a) {
    PyObject *name = Py_NewRef(a[1]);
    PyUnicode_InternInPlace(&name);  // kept for good, as an ID() is
    return field(a[0], name, field_probe);
}

// Probe: a plain class with every kind of member the modules use.
Ref Probe_init(NativeFn *, Args &a) {
    setattr(a[0], ID(_value), a[1]);
    return none();
}
Ref Probe_value(NativeFn *, Args &a) { return getattr(a[0], ID(_value)); }
Ref Probe_set_value(NativeFn *, Args &a) {
    setattr(a[0], ID(_value), a[1]);
    return none();
}
Ref Probe_describe(NativeFn *, Args &a) {
    Ref value = getattr(a[0], ID(_value));
    return check(PyUnicode_FromFormat("value=%R", value.get()));
}
Ref Probe_make(NativeFn *, Args &a) { return call(a[0], a[1]); }
Ref Probe_twice(NativeFn *, Args &a) { return add(a[0], a[0]); }
// Probe.scaled(self, factor, offset=0, *, times=1)
Ref Probe_scaled(NativeFn *, Args &a) {
    Ref product = multiply(getattr(a[0], ID(_value)), a[1]);
    Ref sum = add(product, a[2]);
    return multiply(sum, a[3]);
}
// Probe.pick(cls, a, b, *, flag=False) and Probe.choose(a, *, b=2)
Ref Probe_pick(NativeFn *, Args &a) { return tuple({a[0], a[1], a[2], a[3]}); }
Ref Probe_choose(NativeFn *, Args &a) { return tuple({a[0], a[1]}); }
// Probe.flagged(self, a, b, *, flag=False): nothing, for timing the binder.
Ref Probe_flagged(NativeFn *, Args &) { return none(); }

// build_class(name, *bases): FIRST, hello, SECOND, in that order, through the chosen metaclass.
Ref hello(NativeFn *, Args &a) { return repr(a[0]); }
Ref build_class(NativeFn *, Args &a) {
    ClassBuilder cls(g_module, utf8(a[0]).data(), Bases{a.varargs});
    cls.number("FIRST", 1);
    cls.method("hello", "self", hello);
    cls.number("SECOND", 2);
    return cls.build();
}

// Transformer(ast.NodeTransformer): renames every Name to "x_<id>" and counts visits through
// the base's generic_visit.
Ref Transformer_visit_Name(NativeFn *fn, Args &a) {
    Ref node = call_super(owner_class(fn), a[0], ID(generic_visit), a[1]);
    Ref old_id = getattr(node, ID(id));
    Ref new_id = check(PyUnicode_FromFormat("x_%U", old_id.get()));
    Ref Name = import_from("ast", "Name");
    Ref made = call_kw(Name, {}, {{ID(id), new_id}, {ID(ctx), getattr(node, ID(ctx))}});
    return call(import_from("ast", "copy_location"), made, node);
}

// Span: instances hold C++ fields behind properties.
struct Span {
    long long start = 0;
    long long end = 0;
};
Ref Span_init(NativeFn *, Args &a) {
    Span &s = NativeClass<Span>::fields(a[0]);
    s.start = as_long(a[1]);
    s.end = as_long(a[2]);
    return none();
}
Ref Span_start(NativeFn *, Args &a) { return new_int(NativeClass<Span>::fields(a[0]).start); }
Ref Span_length(NativeFn *, Args &a) {
    const Span &s = NativeClass<Span>::fields(a[0]);
    return new_int(s.end - s.start);
}
Ref Span_set_start(NativeFn *, Args &a) {
    NativeClass<Span>::fields(a[0]).start = as_long(a[1]);
    return none();
}
Ref Span_getstate(NativeFn *, Args &a) {
    const Span &s = NativeClass<Span>::fields(a[0]);
    return tuple({new_int(s.start), new_int(s.end)});
}
Ref Span_setstate(NativeFn *, Args &a) {
    Span &s = NativeClass<Span>::fields(a[0]);
    s.start = as_long(getitem_at(a[1], 0));
    s.end = as_long(getitem_at(a[1], 1));
    return none();
}

// column_sum(array): the sum of a float64 column, read in place.
Ref column_sum(NativeFn *, Args &a) {
    Column<double> column(a[0]);
    double total = 0;
    for (Py_ssize_t i = 0; i < column.size(); ++i) total += column[i];
    return new_float(total);
}
// column_at(array, i): an int64 element, bounds-checked.
Ref column_at(NativeFn *, Args &a) {
    Column<std::int64_t> column(a[0]);
    return new_int(column[as_long(a[1])]);
}
// record_at(array, i, name): a uint32 or float64 field of a structured row.
Ref record_at(NativeFn *, Args &a) {
    Records rows(a[0]);
    const char *name = utf8(a[2]).data();
    const Py_ssize_t i = as_long(a[1]);
    if (name[0] == 'd') return new_uint(rows.get(i, rows.field<std::uint32_t>(name)));
    return new_float(rows.get(i, rows.field<double>(name)));
}

// Dates to and from their integer forms.
Ref date_of_int(NativeFn *, Args &a) { return date_from_int(as_long(a[0])); }
Ref datetime_of_int(NativeFn *, Args &a) { return datetime_from_int(as_long(a[0])); }
Ref int_of_date(NativeFn *, Args &a) {
    return new_int(is_datetime(a[0]) ? datetime_to_int(a[0]) : date_to_int(a[0]));
}
Ref add_days(NativeFn *, Args &a) {
    const core::Date d = core::add_days(core::from_yyyymmdd(as_long(a[0])), as_long(a[1]));
    return new_int(core::to_yyyymmdd(d));
}

// say(*args): print(*args) to the current sys.stdout.
Ref say(NativeFn *, Args &a) {
    call_args(builtin(ID(print)), a.varargs.get(), nullptr);
    return none();
}

// call_with_keywords(f, a, k): f(a, key=k); method_with_keywords(o, a, k): o.run(a, key=k)
Ref call_with_keywords(NativeFn *, Args &a) { return call_kw(a[0], {a[1]}, {{ID(key), a[2]}}); }
Ref method_with_keywords(NativeFn *, Args &a) {
    return call_method_kw(a[0], ID(run), {a[1]}, {{ID(key), a[2]}});
}

// iterate_all(iterable): list(iterable), walked with the toolkit's `for`.
Ref iterate_all(NativeFn *, Args &a) {
    Ref out = new_list();
    for (Ref x : iterate(a[0])) list_append(out, x);
    return out;
}

// import_name(module, name): from module import name
Ref import_name(NativeFn *, Args &a) { return import_from(utf8(a[0]).data(), utf8(a[1]).data()); }

void build(Module &m) {
    g_module = m.get();
    m.function("forward", "target", forward);
    m.function("bind_probe", "a, b=2, *args, c, d=4, **kw", bind_probe);
    Ref marker = call(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
    m.add("MARKER", marker);
    Ref flag = list({});
    m.function("with_object_default", "x, kind=?, *, flag=?", with_object_default, nullptr,
               {marker.get(), flag.get()});
    m.function("read_global", "", read_global);
    m.function("raise_in_handler", "fn, exc", raise_in_handler);
    m.function("raise_from_none_in_handler", "fn, exc", raise_from_none_in_handler);
    m.function("reraise_in_handler", "fn", reraise_in_handler);
    m.function("handled_inside", "fn", handled_inside);
    m.function("attr_of", "obj, name", attr_of);
    m.function("item_of", "container, key", item_of);
    m.function("class_attr_of", "cls, name", class_attr_of);
    m.function("method_of", "obj, name, *args", method_of);
    m.function("field_of", "obj, name", field_of);
    m.function("build_class", "name, *bases", build_class);
    m.add("TARGET", new_text("original"));

    ClassBuilder probe(m, "Probe");
    probe.method("__init__", "self, value", Probe_init);
    probe.property("value", Probe_value, "The value given to the constructor.", Probe_set_value);
    probe.property("plain", Probe_value);
    probe.method("describe", "self", Probe_describe, "Text of the value.");
    probe.classmethod("make", "cls, value", Probe_make);
    probe.staticmethod("twice", "x", Probe_twice);
    probe.method("scaled", "self, factor, offset=0, *, times=1", Probe_scaled);
    probe.classmethod("pick", "cls, a, b, *, flag=False", Probe_pick);
    probe.staticmethod("choose", "a, *, b='two, 2'", Probe_choose);
    probe.method("flagged", "self, a, b, *, flag=False", Probe_flagged);
    m.add("Probe", probe.build());

    Ref NodeTransformer = import_from("ast", "NodeTransformer");
    ClassBuilder transformer(m, "Transformer", {NodeTransformer});
    transformer.method("visit_Name", "self, node", Transformer_visit_Name);
    m.add("Transformer", transformer.build());

    NativeClass<Span> span(m, "Span", "A half-open range of integers.");
    span.method("__init__", "self, start, end", Span_init);
    span.property("start", Span_start, nullptr, Span_set_start);
    span.property("length", Span_length, "end - start");
    span.method("__getstate__", "self", Span_getstate);
    span.method("__setstate__", "self, state", Span_setstate);
    m.add("Span", span.build());

    m.function("column_sum", "array", column_sum);
    m.function("column_at", "array, i", column_at);
    m.function("record_at", "array, i, name", record_at);
    m.function("date_of_int", "value", date_of_int);
    m.function("datetime_of_int", "value", datetime_of_int);
    m.function("int_of_date", "value", int_of_date);
    m.function("add_days", "yyyymmdd, days", add_days);
    m.function("say", "*args", say);
    m.function("call_with_keywords", "f, a, k", call_with_keywords);
    m.function("method_with_keywords", "o, a, k", method_with_keywords);
    m.function("iterate_all", "iterable", iterate_all);
    m.function("import_name", "module, name", import_name);
}

}  // namespace

PyMODINIT_FUNC PyInit__host_probe() { return host::init_module("_host_probe", build); }
