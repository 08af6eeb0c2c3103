// The one-yield generator type.
#include "generator.h"

#include "errors.h"
#include "kept.h"
#include "object.h"

namespace host {

namespace {

// A generator goes from created to suspended when its start step succeeds, and to finished when
// its finish step begins, whatever that step's outcome. A throw() or close() before the first
// next() goes straight from created to finished, so neither step runs. Nothing leads back from
// finished.
enum class Stage : unsigned char { created, suspended, finished };

struct Generator {
    // Borrowed: new_yield_once() stores the address it was given, so the YieldOnce must outlive
    // every generator made from it. `state` below is a strong reference, dropped in gen_clear().
    PyObject_HEAD
    const YieldOnce *steps;
    PyObject *state;
    Stage stage;
    // Kept apart from `stage`, which already reads finished while either step is still running.
    bool running;
};

KeptObject g_type;

Generator *as_generator(PyObject *o) { return reinterpret_cast<Generator *>(o); }

// One step of the body. A step that calls back into its own generator gets the host's error.
template <class F>
void step(Generator *g, F &&body) {
    if (g->running) raise(PyExc_ValueError, "generator already executing");
    g->running = true;
    // The flag must drop on the failing path too, or each later next(), throw() or close() would
    // report a generator that is still executing.
    try {
        body();
    } catch (...) {
        g->running = false;
        throw;
    }
    g->running = false;
}

// The finally block, with `handled` as the exception being handled while it runs.
void run_finish(Generator *g, PyObject *handled) {
    step(g, [&] {
        // Set before the block runs, so a finally block that raises is not run a second time by a
        // later next(), close() or the finaliser.
        g->stage = Stage::finished;
        HandlerScope scope(handled);
        g->steps->finish(g->state);
    });
}

// next(): the yielded value, or an empty Ref once the body has ended (StopIteration).
Ref resume(Generator *g) {
    // Tested before the stage: a start step that calls next() on its own generator finds the stage
    // finished, and would get a plain end of iteration instead of the ValueError.
    if (g->running) raise(PyExc_ValueError, "generator already executing");
    switch (g->stage) {
    case Stage::created: {
        Ref value;
        step(g, [&] {
            g->stage = Stage::finished;  // a failing start ends the generator
            value = g->steps->start(g->state);
            g->stage = Stage::suspended;
        });
        return value;
    }
    case Stage::suspended:
        // The body leaves its yield normally, so None is passed for the handled exception. An
        // error from the finally block goes out of next() in place of StopIteration.
        run_finish(g, Py_None);
        return Ref();
    case Stage::finished:
        break;
    }
    return Ref();
}

PyObject *gen_iternext(PyObject *self) {
    return guard([&] { return resume(as_generator(self)); });
}

PyObject *gen_send(PyObject *self, PyObject *value) {
    return guard([&] {
        Generator *g = as_generator(self);
        // Only the first send is restricted. At the yield the sent value is dropped, since
        // resume() takes none, and a finished generator answers any value with StopIteration.
        if (g->stage == Stage::created && value != Py_None && !g->running)
            raise(PyExc_TypeError, "can't send non-None value to a just-started generator");
        Ref result = resume(g);
        // tp_iternext may report the end by a bare null, but a method must have an exception set
        // when it returns null.
        if (!result) {
            PyErr_SetNone(PyExc_StopIteration);
            fail();
        }
        return result;
    });
}

// The exception that throw(typ[, val[, tb]]) raises, normalised as the host does; left pending.
void set_thrown(PyObject *typ, PyObject *val, PyObject *tb) {
    if (tb == Py_None) tb = nullptr;
    if (tb && !PyTraceBack_Check(tb))
        raise(PyExc_TypeError, "throw() third argument must be a traceback object");
    if (PyExceptionClass_Check(typ)) {
        // Own references, because PyErr_NormalizeException may replace all three pointers and
        // PyErr_Restore then steals them.
        PyObject *t = Py_NewRef(typ), *v = Py_XNewRef(val), *b = Py_XNewRef(tb);
        PyErr_NormalizeException(&t, &v, &b);
        if (b) PyException_SetTraceback(v, b);
        PyErr_Restore(t, v, b);
        return;
    }
    if (!PyExceptionInstance_Check(typ))
        raise(PyExc_TypeError,
              "exceptions must be classes or instances deriving from BaseException, not %s",
              Py_TYPE(typ)->tp_name);
    if (val && val != Py_None)
        raise(PyExc_TypeError, "instance exception may not have a separate value");
    // Without an explicit traceback the instance keeps the one it already carries; null is fine
    // for PyErr_Restore.
    PyObject *b = tb ? Py_NewRef(tb) : PyException_GetTraceback(typ);
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(typ))), Py_NewRef(typ), b);
}

PyObject *gen_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    return guard([&]() -> Ref {
        if (nargs < 1) raise(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        if (nargs > 3) raise(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        Generator *g = as_generator(self);
        // Checked before set_thrown() leaves an exception pending and before the stage is looked
        // at.
        if (g->running) raise(PyExc_ValueError, "generator already executing");
        set_thrown(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr);
        if (g->stage != Stage::suspended) {
            // Not inside the try: the exception leaves the body at once.
            g->stage = Stage::finished;
            fail();
        }
        // Takes the pending exception over, so the finally block starts with no error set. If the
        // block itself raises, run_finish() throws and the lines after it are skipped.
        Ref thrown = fetch_caught();
        run_finish(g, thrown.get());
        // The finally block ended normally: the very exception goes on.
        PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(thrown.get()));
        PyErr_Restore(Py_NewRef(type), thrown.copy().release(),
                      PyException_GetTraceback(thrown.get()));
        fail();
    });
}

void close(Generator *g) {
    if (g->running) raise(PyExc_ValueError, "generator already executing");
    // An unstarted generator has no finally block to run; it is only marked finished, so a later
    // next() ends at once.
    if (g->stage != Stage::suspended) {
        g->stage = Stage::finished;
        return;
    }
    // GeneratorExit is what the finally block sees leaving; it is not raised to the caller.
    Ref exit = call(PyExc_GeneratorExit);
    run_finish(g, exit.get());
}

PyObject *gen_close(PyObject *self, PyObject *) {
    return guard([&] {
        close(as_generator(self));
        return none();
    });
}

void gen_finalize(PyObject *self) {
    Generator *g = as_generator(self);
    if (g->stage != Stage::suspended) return;
    PyObject *type, *value, *tb;
    // Finalisation can happen while an exception is pending; it is set aside here and restored
    // after the finally block has run.
    PyErr_Fetch(&type, &value, &tb);
    if (guard_status([&] { close(g); }) < 0) PyErr_WriteUnraisable(self);
    PyErr_Restore(type, value, tb);
}

int gen_traverse(PyObject *self, visitproc visit, void *arg) {
    // Instances of a heap type own a reference to their type, so the collector must see it.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_generator(self)->state);
    return 0;
}

int gen_clear(PyObject *self) {
    as_generator(self)->stage = Stage::finished;  // no step runs without its state
    Py_CLEAR(as_generator(self)->state);
    return 0;
}

void gen_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    // The finaliser comes first because the finally block still needs `state`. Untracking precedes
    // the clearing, and the type is released last, after its tp_free has been used.
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected by its finally block
    PyObject_GC_UnTrack(self);
    gen_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyMethodDef gen_methods[] = {
    {"send", gen_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(gen_throw)), METH_FASTCALL,
     nullptr},
    {"close", gen_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot gen_slots[] = {{Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
                           {Py_tp_iternext, reinterpret_cast<void *>(gen_iternext)},
                           {Py_tp_methods, gen_methods},
                           {Py_tp_finalize, reinterpret_cast<void *>(gen_finalize)},
                           {Py_tp_traverse, reinterpret_cast<void *>(gen_traverse)},
                           {Py_tp_clear, reinterpret_cast<void *>(gen_clear)},
                           {Py_tp_dealloc, reinterpret_cast<void *>(gen_dealloc)},
                           {0, nullptr}};

PyType_Spec gen_spec = {"tavril.native_generator", sizeof(Generator), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
                            Py_TPFLAGS_DISALLOW_INSTANTIATION,
                        gen_slots};

PyTypeObject *generator_type() {
    return reinterpret_cast<PyTypeObject *>(g_type.get([] { return check(PyType_FromSpec(&gen_spec)); }));
}

}  // namespace

Ref new_yield_once(const YieldOnce &steps, Obj state) {
    PyTypeObject *tp = generator_type();
    // Zeroed memory leaves `running` false and `state` null, which Py_VISIT skips if a collection
    // comes before the fields are set.
    Ref self = check(tp->tp_alloc(tp, 0));  // zeroed and GC-tracked
    Generator *g = as_generator(self.get());
    g->steps = &steps;
    g->state = Py_NewRef(state.get());
    g->stage = Stage::created;
    return self;
}

}  // namespace host
