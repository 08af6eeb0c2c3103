// tavril.utils.mod_importer: imports a plug-in by its dotted module name, and reports a failure in
// the engine's log before passing it on.
#include "host/host.h"

namespace tavril_mod_importer {
using namespace host;

const char kStars[] = "******************************";
const char kImportError[] = "Mod Import Error: {}, error: {}";

Ref import_mod(NativeFn *fn, Args &a) {
    PyObject *mod_name = a[0];
    try {
        Ref import_module = import_from("importlib", "import_module");
        return call(import_module, mod_name);
    } catch (Error &) {
        if (!pending(PyExc_Exception)) throw;
        Caught caught;
        call_method(global(fn, ID(system_log)), ID(error), IDS(kStars));
        call_method(global(fn, ID(system_log)), ID(error), IDS(kImportError), mod_name, caught.get());
        call_method(global(fn, ID(system_log)), ID(error), IDS(kStars));
        caught.reraise();
    }
}

void build(Module &m) {
    m.add("system_log", import_from("tavril.utils.logger", "system_log"));
    m.function("import_mod", "mod_name", import_mod);
}

}  // namespace tavril_mod_importer

PyMODINIT_FUNC PyInit_mod_importer() {
    return host::init_module("tavril.utils.mod_importer", tavril_mod_importer::build);
}
