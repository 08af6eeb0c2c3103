// tavril.phase_guard: the process-wide stack of execution phases, the `with` blocks that run
// strategy code in a phase, and the guard that refuses an API call made in the wrong phase.
#include "host/host.h"
#include "host/own_method.h"

namespace {
using namespace host;

// raise RuntimeError("stack is empty"), while the list's IndexError is handled.
[[noreturn]] void raise_stack_is_empty() {
    Caught caught;
    raise(PyExc_RuntimeError, "stack is empty");
}

// The methods a with-block calls on its way in and out. While an object would still call these
// very functions, their work is done in place, without the look-up and call of each method; a
// subclass's override, a replaced stack object or an instance attribute is called as usual.
PyObject *g_stack_push = nullptr;
PyObject *g_stack_pop = nullptr;
PyObject *g_context_push = nullptr;
PyObject *g_context_pop = nullptr;
ClassFunctionProbe stack_push_probe, stack_pop_probe, context_push_probe, context_pop_probe;

// ---- ContextStack ---------------------------------------------------------------------------

// def __init__(self):
//     self.stack = []
Ref ContextStack_init(NativeFn *, Args &a) {
    setattr(a[0], ID(stack), new_list());
    return none();
}

// self.stack, remembered while the stack object's attribute dict is unchanged: a run has one
// phase stack, read on every block entry, exit and guarded call.
DictProbe stack_probe;

Ref stack_of(PyObject *self) { return attr(self, ID(stack), stack_probe); }

// def push(self, obj):
//     self.stack.append(obj)
void stack_push(PyObject *self, PyObject *obj) {
    Ref stack = stack_of(self);
    if (PyList_CheckExact(stack.get()))
        list_append(stack, obj);
    else
        call_method(stack, ID(append), obj);
}

Ref ContextStack_push(NativeFn *, Args &a) {
    stack_push(a[0], a[1]);
    return none();
}

// self.stack.pop(), as list.pop() does it for a plain list.
Ref pop_last(Obj stack) {
    if (!PyList_CheckExact(stack.get())) return call_method(stack, ID(pop));
    const Py_ssize_t size = PyList_GET_SIZE(stack.get());
    if (size == 0) raise(PyExc_IndexError, "pop from empty list");
    Ref item = Ref::borrow(PyList_GET_ITEM(stack.get(), size - 1));
    check(PyList_SetSlice(stack.get(), size - 1, size, nullptr));
    return item;
}

// def pop(self):
//     try:
//         return self.stack.pop()
//     except IndexError:
//         raise RuntimeError("stack is empty")
Ref stack_pop(PyObject *self) {
    Ref stack = stack_of(self);
    try {
        return pop_last(stack);
    } catch (Error &) {
        if (!pending(PyExc_IndexError)) throw;
        raise_stack_is_empty();
    }
}

Ref ContextStack_pop(NativeFn *, Args &a) { return stack_pop(a[0]); }

// The body of pushed(), over the closure (self, obj):
//     self.push(obj)
//     try:
//         yield self
//     finally:
//         self.pop()
Ref pushed_start(PyObject *closure) {
    PyObject *self = PyTuple_GET_ITEM(closure, 0);
    call_method(self, ID(push), PyTuple_GET_ITEM(closure, 1));
    return Ref::borrow(self);
}

void pushed_finish(PyObject *closure) { call_method(PyTuple_GET_ITEM(closure, 0), ID(pop)); }

const YieldOnce pushed_body = {pushed_start, pushed_finish};

// @contextmanager
// def pushed(self, obj): the generator above.
Ref ContextStack_pushed(NativeFn *, Args &a) {
    return new_yield_once(pushed_body, tuple({a[0], a[1]}));
}

// @property
// def top(self):
//     try:
//         return self.stack[-1]
//     except IndexError:
//         raise RuntimeError("stack is empty")
Ref stack_top(PyObject *self) {
    Ref stack = stack_of(self);
    try {
        return getitem(stack, INT(-1));
    } catch (Error &) {
        if (!pending(PyExc_IndexError)) throw;
        raise_stack_is_empty();
    }
}

Ref ContextStack_top(NativeFn *, Args &a) { return stack_top(a[0]); }

// ---- ExecutionContext -----------------------------------------------------------------------

// The property `top` as this module builds it.
PyObject *g_top = nullptr;

// cls.stack.top.phase: read afresh each time, so a replaced stack or a subclass's own is seen.
// Every guarded call reads it: while the stack's class still holds this module's own `top`, its
// work is done in place, without the call of the property.
Ref current_phase(PyObject *cls) {
    Ref stack = getattr(cls, ID(stack));
    PyTypeObject *tp = Py_TYPE(stack.get());
    Ref top = tp->tp_getattro == PyObject_GenericGetAttr && _PyType_Lookup(tp, ID(top)) == g_top
                  ? stack_top(stack.get())
                  : getattr(stack, ID(top));
    return getattr(top, ID(phase));
}

// def __init__(self, phase):
//     self.phase = phase
Ref ExecutionContext_init(NativeFn *, Args &a) {
    setattr(a[0], ID(phase), a[1]);
    return none();
}

// def _push(self):
//     self.stack.push(self)
void context_push(PyObject *self) {
    Ref stack = getattr(self, ID(stack));
    if (calls_class_function(stack, ID(push), g_stack_push, stack_push_probe))
        stack_push(stack.get(), self);
    else
        call_method(stack, ID(push), self);
}

Ref ExecutionContext_push(NativeFn *, Args &a) {
    context_push(a[0]);
    return none();
}

// def _pop(self):
//     popped = self.stack.pop()
//     if popped is not self:
//         raise RuntimeError("Popped wrong context")
//     return self
// The wrong entry is not put back: the stack has lost its top.
void context_pop(PyObject *self) {
    Ref stack = getattr(self, ID(stack));
    Ref popped = calls_class_function(stack, ID(pop), g_stack_pop, stack_pop_probe) ? stack_pop(stack.get())
                                                                    : call_method(stack, ID(pop));
    if (popped.get() != self) raise(PyExc_RuntimeError, "Popped wrong context");
}

Ref ExecutionContext_pop(NativeFn *, Args &a) {
    context_pop(a[0]);
    return Ref::borrow(a[0]);
}

// def __enter__(self):
//     self._push()
//     return self
Ref ExecutionContext_enter(NativeFn *, Args &a) {
    if (calls_class_function(a[0], ID(_push), g_context_push, context_push_probe))
        context_push(a[0]);
    else
        call_method(a[0], ID(_push));
    return Ref::borrow(a[0]);
}

// def __exit__(self, exc_type, exc_val, exc_tb):
//     if exc_type is None:
//         self._pop()
//         return False
//     last_exc_val = None
//     while isinstance(exc_val, CustomException):
//         last_exc_val = exc_val
//         if exc_val.error.exc_val is None:
//             break
//         exc_val = exc_val.error.exc_val
//     if last_exc_val is not None:
//         raise last_exc_val
//     from tavril.utils import create_custom_exception
//     strategy_file = Environment.get_instance().config.base.strategy_file
//     raise create_custom_exception(exc_type, exc_val, exc_tb, strategy_file)
// A block left by an exception keeps its context on the stack. The error is reported once: a
// custom exception that already reports it goes on unchanged, its innermost one first.
Ref ExecutionContext_exit(NativeFn *fn, Args &a) {
    PyObject *exc_type = a[1], *exc_val = a[2], *exc_tb = a[3];
    if (exc_type == Py_None) {
        if (calls_class_function(a[0], ID(_pop), g_context_pop, context_pop_probe))
            context_pop(a[0]);  // what _pop returns is discarded here
        else
            call_method(a[0], ID(_pop));
        return boolean(false);
    }
    Ref last;
    Ref current = Ref::borrow(exc_val);
    while (isinstance(current, global(fn, ID(CustomException)))) {
        last = current.copy();
        Ref inner = getattr(getattr(current, ID(error)), ID(exc_val));
        if (inner.get() == Py_None) break;
        current = std::move(inner);
    }
    if (last) raise_obj(last);
    Ref create_custom_exception = import_from("tavril.utils", "create_custom_exception");
    Ref env = call_method(global(fn, ID(Environment)), ID(get_instance));
    Ref strategy_file = getattr(getattr(getattr(env, ID(config)), ID(base)), ID(strategy_file));
    raise_obj(call(create_custom_exception, exc_type, exc_val, exc_tb, strategy_file));
}

// The guarded function's wrapper, over the closure (cls, phases, func):
//     def wrapper(*args, **kwargs):
//         phase = cls.stack.top.phase
//         if phase not in phases:
//             raise patch_user_exc(RuntimeError(
//                 _("You cannot call %s when executing %s") % (func.__name__, phase.value)))
//         return func(*args, **kwargs)
// The arguments go on untouched, as the caller passed them.
[[noreturn]] void refuse(NativeFn *fn, PyObject *func, PyObject *phase) {
    Ref patch_user_exc = global(fn, ID(patch_user_exc));
    Ref text = call(global(fn, ID(_)), IDS("You cannot call %s when executing %s"));
    Ref message = remainder(text, tuple({getattr(func, ID(__name__)), getattr(phase, ID(value))}));
    raise_obj(call(patch_user_exc, call(PyExc_RuntimeError, message)));
}

// phase in phases: an identical entry answers without calling __eq__ on the ones before it,
// which for enumeration members (equal only to themselves) gives the same answer.
bool allowed(PyObject *phase, PyObject *phases) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(phases); ++i)
        if (PyTuple_GET_ITEM(phases, i) == phase) return true;
    return contains(phases, phase);
}

PyObject *guarded_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return guard([&] {
        NativeFn *fn = as_native(self);
        PyObject *closure = data(fn);
        PyObject *cls = PyTuple_GET_ITEM(closure, 0), *phases = PyTuple_GET_ITEM(closure, 1),
                 *func = PyTuple_GET_ITEM(closure, 2);
        Ref phase = current_phase(cls);
        if (!allowed(phase.get(), phases)) refuse(fn, func, phase.get());
        return check(PyObject_Vectorcall(func, args, nargsf, kwnames));
    });
}

// def decorator(func):
//     return wraps(func)(wrapper)
// over the closure (cls, phases). Decorating does not look at the stack.
Ref enforce_phase_decorator(NativeFn *fn, Args &a) {
    PyObject *closure = data(fn);
    Ref wrapper = new_local_raw_function(
        fn, "wrapper", "ExecutionContext.enforce_phase.<locals>.decorator.<locals>.wrapper",
        guarded_call, "(*args, **kwargs)",
        tuple({PyTuple_GET_ITEM(closure, 0), PyTuple_GET_ITEM(closure, 1), a[0]}));
    return call(call(global(fn, ID(wraps)), a[0]), wrapper);
}

// @classmethod
// def enforce_phase(cls, *phases):
//     def decorator(func): ...
//     return decorator
Ref ExecutionContext_enforce_phase(NativeFn *fn, Args &a) {
    return new_local_function(fn, "decorator", "ExecutionContext.enforce_phase.<locals>.decorator",
                              "func", enforce_phase_decorator, tuple({a[0], a.varargs}));
}

// @classmethod
// def phase(cls):
//     return cls.stack.top.phase
Ref ExecutionContext_phase(NativeFn *, Args &a) { return current_phase(a[0]); }

// ---- module ---------------------------------------------------------------------------------

// def name(params): ..., as a member of the class; the function is also kept for the process.
PyObject *kept(ClassBuilder &cls, const char *name, const char *params, Body body) {
    Ref function = cls.function(name, params, body);
    cls.value(name, function);
    return function.release();
}

void build(Module &m) {
    m.add("wraps", import_from("functools", "wraps"));
    Ref contextmanager = import_from("contextlib", "contextmanager");
    m.add("contextmanager", contextmanager);
    m.add("_", import_from("tavril.utils.i18n", "gettext"));
    m.add("CustomException", import_from("tavril.utils.exception", "CustomException"));
    m.add("patch_user_exc", import_from("tavril.utils.exception", "patch_user_exc"));
    m.add("Environment", import_from("tavril.environment", "Environment"));

    ClassBuilder context_stack(m, "ContextStack");
    context_stack.method("__init__", "self", ContextStack_init);
    g_stack_push = kept(context_stack, "push", "self, obj", ContextStack_push);
    g_stack_pop = kept(context_stack, "pop", "self", ContextStack_pop);
    context_stack.decorated("pushed", contextmanager, "self, obj", ContextStack_pushed);
    context_stack.property("top", ContextStack_top);
    Ref stack_class = context_stack.build();
    g_top = getitem(vars(stack_class), ID(top)).release();  // kept for the process
    m.add("ContextStack", stack_class);

    ClassBuilder context(m, "ExecutionContext");
    context.value("stack", call(stack_class));
    context.method("__init__", "self, phase", ExecutionContext_init);
    g_context_push = kept(context, "_push", "self", ExecutionContext_push);
    g_context_pop = kept(context, "_pop", "self", ExecutionContext_pop);
    context.method("__enter__", "self", ExecutionContext_enter);
    context.method("__exit__", "self, exc_type, exc_val, exc_tb", ExecutionContext_exit);
    context.classmethod("enforce_phase", "cls, *phases", ExecutionContext_enforce_phase);
    context.classmethod("phase", "cls", ExecutionContext_phase);
    m.add("ExecutionContext", context.build());
}

}  // namespace

PyMODINIT_FUNC PyInit_phase_guard() { return host::init_module("tavril.phase_guard", build); }
