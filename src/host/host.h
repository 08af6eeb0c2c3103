// The toolkit in one include, for module sources. A module reads top-down:
//
//     // tavril.example: what the module is for.
//     #include "host/host.h"
//     namespace {
//     using namespace host;
//
//     // def describe(value, prefix="value"): return "{}={!r}".format(prefix, value)
//     Ref describe(NativeFn *, Args &a) {
//         Ref text = repr(a[0]);
//         return check(PyUnicode_FromFormat("%U=%U", a[1], text.get()));
//     }
//     // Counter.__init__(self, start=0): self.count = start
//     Ref Counter_init(NativeFn *, Args &a) {
//         setattr(a[0], ID(count), a[1]);
//         return none();
//     }
//     // Counter.bump(self, by=1): self.count += by; return self.count
//     Ref Counter_bump(NativeFn *, Args &a) {
//         Ref count = add(getattr(a[0], ID(count)), a[1]);
//         setattr(a[0], ID(count), count);
//         return count;
//     }
//     // Counter.text (a property): str(self.count)
//     Ref Counter_text(NativeFn *, Args &a) { return str(getattr(a[0], ID(count))); }
//     Ref Counter_zero(NativeFn *, Args &a) { return call(a[0]); }   // cls()
//
//     void build(Module &m) {
//         m.function("describe", "value, prefix='value'", describe);
//         ClassBuilder counter(m, "Counter");
//         counter.method("__init__", "self, start=0", Counter_init);
//         counter.method("bump", "self, by=1", Counter_bump, "Adds to the count.");
//         counter.property("text", Counter_text, "The count as text.");
//         counter.classmethod("zero", "cls", Counter_zero);
//         m.add("Counter", counter.build());
//     }
//     }  // namespace
//     PyMODINIT_FUNC PyInit_example() { return host::init_module("tavril.example", build); }
//
// and one line in CMakeLists.txt: tavril_extension(tavril.example src/tavril/example.cpp)
#pragma once
#include "access.h"
#include "buffer.h"
#include "class_attr.h"
#include "classes.h"
#include "construct.h"
#include "datetimes.h"
#include "errors.h"
#include "fields.h"
#include "files.h"
#include "frames.h"
#include "function.h"
#include "generator.h"
#include "idioms.h"
#include "kept.h"
#include "module.h"
#include "names.h"
#include "native_class.h"
#include "numbers.h"
#include "object.h"
#include "ref.h"
#include "records.h"
#include "source_function.h"
#include "subscript.h"
#include "tables.h"
