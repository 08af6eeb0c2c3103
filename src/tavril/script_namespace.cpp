// tavril.script_namespace: an empty module, delivered for the runner to use as a namespace of
// its own choosing; it defines nothing beyond the host's standard module attributes.
#include "host/host.h"

namespace tavril_script_namespace {

void build(host::Module &) {}

}  // namespace tavril_script_namespace

PyMODINIT_FUNC PyInit_script_namespace() {
    return host::init_module("tavril.script_namespace", tavril_script_namespace::build);
}
