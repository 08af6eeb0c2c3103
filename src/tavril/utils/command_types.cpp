// tavril.utils.command_types: the command-line parameter type Date, which hands the program a
// pandas Timestamp in place of the text given on the command line.
#include "host/host.h"

namespace tavril_command_types {
using namespace host;

Ref Date_init(NativeFn *, Args &a) {
    setattr(a[0], ID(tz), a[1]);
    return none();
}

Ref Date_convert(NativeFn *fn, Args &a) {
    // pd.Timestamp(value): a text pandas cannot read raises its own error, not click's
    return call(getattr(global(fn, ID(pd)), ID(Timestamp)), a[1]);
}

Ref Date_name(NativeFn *, Args &a) {
    Ref class_name = getattr(getattr(a[0], ID(__class__)), ID(__name__));
    return call_method(class_name, ID(upper));
}

void build(Module &m) {
    Ref click = import_module("click");
    m.add("click", click);
    m.add("pd", import_module("pandas"));
    Ref param_type = getattr(click, ID(ParamType));
    ClassBuilder date(m, "Date", {param_type});
    date.method("__init__", "self, tz=None", Date_init);
    date.method("convert", "self, value, param, ctx", Date_convert);
    date.property("name", Date_name);
    m.add("Date", date.build());
}

}  // namespace tavril_command_types

PyMODINIT_FUNC PyInit_command_types() {
    return host::init_module("tavril.utils.command_types", tavril_command_types::build);
}
