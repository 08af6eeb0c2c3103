// tavril.core.script_intake: the strategy loaders the runner builds, one per form a strategy comes
// in (a source file, source text, a dictionary of ready functions). Each fills the runner's
// namespace through load(scope, safe_mode); the file and text loaders police the source with
// the sandbox first when safe mode is on.
#include "host/host.h"

namespace tavril_script_intake {
using namespace host;

// source = ast_parse(source, safe_mode) if safe_mode else source
Ref policed(NativeFn *fn, Ref source, PyObject *safe_mode) {
    if (!truth(safe_mode)) return source;
    return call(global(fn, ID(ast_parse)), source, safe_mode);
}

// ---- FileStrategyLoader -------------------------------------------------------------------

// def __init__(self, strategy_file_path):
//     self._strategy_file_path = strategy_file_path
Ref FileStrategyLoader_init(NativeFn *, Args &a) {
    setattr(a[0], ID(_strategy_file_path), a[1]);
    return none();
}

// def load(self, scope, safe_mode=False):
//     f = codecs.open(self._strategy_file_path, encoding="utf-8-sig")
//     try:
//         source = f.read()
//     finally:
//         f.close()
//     if safe_mode:
//         source = ast_parse(source, safe_mode)
//     return compile_strategy(source, self._strategy_file_path, scope)
// The text is decoded strictly; a byte-order mark that an editor saved in front of it is dropped,
// since the compiler refuses one inside the text.
Ref FileStrategyLoader_load(NativeFn *fn, Args &a) {
    PyObject *scope = a[1], *safe_mode = a[2];
    Ref file = call_kw(getattr(global(fn, ID(codecs)), ID(open)), {getattr(a[0], ID(_strategy_file_path))},
                       {{ID(encoding), IDS("utf-8-sig")}});
    Ref source = policed(fn, read_then_close(file), safe_mode);
    return call(global(fn, ID(compile_strategy)), source, getattr(a[0], ID(_strategy_file_path)), scope);
}

// ---- SourceCodeStrategyLoader -------------------------------------------------------------

// def __init__(self, code):
//     self._code = code
Ref SourceCodeStrategyLoader_init(NativeFn *, Args &a) {
    setattr(a[0], ID(_code), a[1]);
    return none();
}

// def load(self, scope, safe_mode=False):
//     source = ast_parse(self._code, safe_mode) if safe_mode else self._code
//     return compile_strategy(source, "strategy.py", scope)
Ref SourceCodeStrategyLoader_load(NativeFn *fn, Args &a) {
    Ref source = policed(fn, getattr(a[0], ID(_code)), a[2]);
    return call(global(fn, ID(compile_strategy)), source, IDS("strategy.py"), a[1]);
}

// ---- UserFuncStrategyLoader ---------------------------------------------------------------

// def __init__(self, user_funcs):
//     self._user_funcs = user_funcs
Ref UserFuncStrategyLoader_init(NativeFn *, Args &a) {
    setattr(a[0], ID(_user_funcs), a[1]);
    return none();
}

// def load(self, scope, safe_mode=False):
//     for user_func in six.itervalues(self._user_funcs):
//         user_func.__globals__.update(scope)
//     return self._user_funcs
Ref UserFuncStrategyLoader_load(NativeFn *fn, Args &a) {
    Ref itervalues = getattr(global(fn, ID(six)), ID(itervalues));
    for (Ref user_func : iterate(call(itervalues, getattr(a[0], ID(_user_funcs)))))
        call_method(getattr(user_func, ID(__globals__)), ID(update), a[1]);
    return getattr(a[0], ID(_user_funcs));
}

// ---- module ---------------------------------------------------------------------------------

void build(Module &m) {
    m.add("codecs", import_module("codecs"));
    m.add("six", import_module("six"));
    Ref base = import_from("tavril.interface", "AbstractStrategyLoader");
    m.add("AbstractStrategyLoader", base);
    m.add("compile_strategy", import_from("tavril.utils.script_compiler", "compile_strategy"));
    m.add("ast_parse", import_from("tavril.utils.transformer", "ast_parse"));

    ClassBuilder file_loader(m, "FileStrategyLoader", {base});
    file_loader.method("__init__", "self, strategy_file_path", FileStrategyLoader_init);
    file_loader.method("load", "self, scope, safe_mode=False", FileStrategyLoader_load);
    m.add("FileStrategyLoader", file_loader.build());

    ClassBuilder source_loader(m, "SourceCodeStrategyLoader", {base});
    source_loader.method("__init__", "self, code", SourceCodeStrategyLoader_init);
    source_loader.method("load", "self, scope, safe_mode=False", SourceCodeStrategyLoader_load);
    m.add("SourceCodeStrategyLoader", source_loader.build());

    ClassBuilder func_loader(m, "UserFuncStrategyLoader", {base});
    func_loader.method("__init__", "self, user_funcs", UserFuncStrategyLoader_init);
    func_loader.method("load", "self, scope, safe_mode=False", UserFuncStrategyLoader_load);
    m.add("UserFuncStrategyLoader", func_loader.build());
}

}  // namespace tavril_script_intake

PyMODINIT_FUNC PyInit_script_intake() {
    return host::init_module("tavril.core.script_intake", tavril_script_intake::build);
}
