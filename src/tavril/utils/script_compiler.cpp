// tavril.utils.script_compiler: compiles a strategy's source under its file name and runs it in
// the runner's namespace. A failure reaches the runner as its CustomException, marked as the
// strategy's, with the stack entries that lie in the strategy's own file.
#include "host/host.h"
#include "host/unpack.h"

namespace tavril_script_compiler {
using namespace host;

// compile_strategy stands in tracebacks as a host function would, with one entry in this
// module's file; its line tells the step the error came out of.
constexpr int kCompileLine = 1;
constexpr int kRunLine = 2;
constexpr int kTranslateLine = 3;

// Runs `body`; an error leaving it leaves through compile_strategy's frame at `line`.
template <class F>
Ref step(NativeFn *fn, int line, F &&body) {
    try {
        return body();
    } catch (Error &) {
        add_traceback_entry(fn->globals, "compile_strategy", line);
        throw;
    }
}

// The except block of compile_strategy, for the error being handled (`e`):
//     exc_type, exc_val, exc_tb = sys.exc_info()
//     exc_val = patch_user_exc(exc_val, force=True)
//     try:
//         msg = str(exc_val)
//     except Exception as e1:
//         msg = ""
//         six.print_(e1)
//     error = CustomError()
//     error.set_msg(msg)
//     error.set_exc(exc_type, exc_val, exc_tb)
//     stackinfos = list(traceback.extract_tb(exc_tb))
//     if isinstance(e, (SyntaxError, IndentationError)):
//         error.add_stack_info(exc_val.filename, exc_val.lineno, "", exc_val.text)
//     else:
//         for item in stackinfos:
//             filename, lineno, func_name, code = item
//             if strategy == filename:
//                 error.add_stack_info(*item)
//         if error.stacks_length == 0:
//             error.add_stack_info(*item)
//     raise CustomException(error)
[[noreturn]] void translate(NativeFn *fn, PyObject *strategy) {
    Caught caught;
    PyObject *e = caught.get();
    Ref exc_info = unpack(call_method(global(fn, ID(sys)), ID(exc_info)), 3);
    Ref exc_type = Ref::borrow(PyTuple_GET_ITEM(exc_info.get(), 0));
    Ref exc_tb = Ref::borrow(PyTuple_GET_ITEM(exc_info.get(), 2));
    Ref exc_val = call_kw(global(fn, ID(patch_user_exc)), {PyTuple_GET_ITEM(exc_info.get(), 1)},
                          {{ID(force), Py_True}});
    Ref msg;
    try {
        msg = str(exc_val);
    } catch (Error &) {
        if (!pending(PyExc_Exception)) throw;
        Caught secondary;
        msg = Ref::borrow(IDS(""));
        call(getattr(global(fn, ID(six)), ID(print_)), secondary.get());
    }
    Ref error = call(global(fn, ID(CustomError)));
    call_method(error, ID(set_msg), msg);
    call_method(error, ID(set_exc), exc_type, exc_val, exc_tb);
    Ref stackinfos = list_of(call_method(global(fn, ID(traceback)), ID(extract_tb), exc_tb));
    if (isinstance(e, PyExc_SyntaxError)) {  // IndentationError derives from it
        call_method(error, ID(add_stack_info), getattr(exc_val, ID(filename)), getattr(exc_val, ID(lineno)),
                    IDS(""), getattr(exc_val, ID(text)));
    } else {
        Ref item;
        for (Ref entry : iterate(stackinfos)) {
            item = std::move(entry);
            Ref fields = unpack(item, 4);
            if (eq(strategy, PyTuple_GET_ITEM(fields.get(), 0)))
                call_args(getattr(error, ID(add_stack_info)), tuple_of(item).get(), nullptr);
        }
        if (eq(getattr(error, ID(stacks_length)), INT(0))) {
            if (!item)
                raise(PyExc_UnboundLocalError,
                      "cannot access local variable 'item' where it is not associated with a value");
            call_args(getattr(error, ID(add_stack_info)), tuple_of(item).get(), nullptr);
        }
    }
    raise_obj(call(global(fn, ID(CustomException)), error));
}

// def compile_strategy(source_code, strategy, scope):
//     try:
//         code = compile(source_code, strategy, "exec")
//         six.exec_(code, scope)
//         return scope
//     except Exception as e:
//         ... (translate)
// Called from native code, compile would merge in the compiler flags of the calling frame (its
// `from __future__` imports) and exec would give a scope the calling frame's builtins; as from
// this module's own frame, the strategy gets neither: no flags, and the interpreter's builtins.
Ref compile_strategy(NativeFn *fn, Args &a) {
    PyObject *source_code = a[0], *strategy = a[1], *scope = a[2];
    try {
        Ref code = step(fn, kCompileLine, [&] {
            return call_kw(global(fn, ID(compile)), {source_code, strategy, IDS("exec")},
                           {{ID(dont_inherit), Py_True}});
        });
        step(fn, kRunLine, [&] {
            Ref exec = getattr(global(fn, ID(six)), ID(exec_));
            default_builtins(scope);
            return call(exec, code, scope);
        });
        return Ref::borrow(scope);
    } catch (Error &) {
        if (!pending(PyExc_Exception)) throw;
        return step(fn, kTranslateLine, [&]() -> Ref { translate(fn, strategy); });
    }
}

void build(Module &m) {
    m.add("sys", import_module("sys"));
    m.add("traceback", import_module("traceback"));
    m.add("six", import_module("six"));
    m.add("patch_user_exc", import_from("tavril.utils.exception", "patch_user_exc"));
    m.add("CustomError", import_from("tavril.utils.exception", "CustomError"));
    m.add("CustomException", import_from("tavril.utils.exception", "CustomException"));
    m.function("compile_strategy", "source_code, strategy, scope", compile_strategy);
}

}  // namespace tavril_script_compiler

PyMODINIT_FUNC PyInit_script_compiler() {
    return host::init_module("tavril.utils.script_compiler", tavril_script_compiler::build);
}
