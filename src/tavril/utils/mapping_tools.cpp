// tavril.utils.mapping_tools: merges one mapping into another, descending into the nested
// mappings that both sides hold under the same key.
#include "host/host.h"

namespace tavril_mapping_tools {
using namespace host;

Ref deep_update(NativeFn *fn, Args &a);

void merge(NativeFn *fn, PyObject *from_dict, PyObject *to_dict) {
    RecursionGuard nesting(" in deep_update");
    for (Ref pair : iterate(call_method(from_dict, ID(items)))) {
        auto [key, value] = unpack_pair(pair);
        // key in to_dict.keys() and isinstance(to_dict[key], Mapping) and isinstance(value, Mapping)
        const bool both_mappings = contains(call_method(to_dict, ID(keys)), key) &&
                                   isinstance(getitem(to_dict, key), global(fn, ID(Mapping))) &&
                                   isinstance(value, global(fn, ID(Mapping)));
        if (!both_mappings) {
            setitem(to_dict, key, value);
            continue;
        }
        // deep_update(value, to_dict[key]), through whatever the module's name holds now
        Ref again = global(fn, ID(deep_update));
        Ref target = getitem(to_dict, key);
        if (is_native_function(again.get()) && as_native(again.get())->body == deep_update)
            merge(as_native(again.get()), value.get(), target.get());
        else
            call(again, value, target);
    }
}

Ref deep_update(NativeFn *fn, Args &a) {
    merge(fn, a[0], a[1]);
    return none();
}

void build(Module &m) {
    m.add("Mapping", import_from("collections.abc", "Mapping"));
    m.function("deep_update", "from_dict, to_dict", deep_update);
}

}  // namespace tavril_mapping_tools

PyMODINIT_FUNC PyInit_mapping_tools() {
    return host::init_module("tavril.utils.mapping_tools", tavril_mapping_tools::build);
}
