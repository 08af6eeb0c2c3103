// tavril.utils.transformer: the sandbox that polices a strategy's source before it is compiled.
// An import, identifier or attribute expression that the forbidden lists name refuses the whole
// source; modules found as files under the working directory are followed and policed alike.
//
// Transformer is a genuine ast.NodeTransformer subclass. Its walk runs here, in C++, whenever the
// host would reach nothing but this class's own methods and the base classes' originals; every
// method a subclass (or a patch) puts in their place is called as the host would call it.
#include "host/host.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace tavril_transformer {
using namespace host;

// ---- the forbidden lists --------------------------------------------------------------------

const char *const kImportNames[] = {
    "os", "sys", "six", "shutil", "pathlib", "subprocess", "pickle", "socket", "ast", "builtins",
    "IPython", "ipykernel", "notebook", "imp", "importlib", "urllib", "requests", "runpy",
    "pymongo", "psycopg2", "asyncpg", "pymysql", "sqlalchemy", "redis", "rediscluster", "kafka",
    "tavqueue",  // the in-house task queue
    "backtest",
    "tavdata",  // the in-house data API
    "tavril", "zipline",
    "tavclient",  // the in-house API client
    // the engine's plug-in packages
    "tavril_mod_accounts", "tavril_mod_analysis", "tavril_mod_benchmark", "tavril_mod_broker",
    "tavril_mod_bundle", "tavril_mod_commission", "tavril_mod_feed", "tavril_mod_funds",
    "tavril_mod_futures", "tavril_mod_margin", "tavril_mod_matching", "tavril_mod_notify",
    "tavril_mod_persist", "tavril_mod_plot", "tavril_mod_progress", "tavril_mod_report",
    "tavril_mod_risk", "tavril_mod_slippage",
    "tavcron",  // the in-house scheduler
    "get_ipython", "urlopen", "distutils", "eval", "__import__", "__builtins__", "__subclasses__"};
static_assert(sizeof(kImportNames) / sizeof(kImportNames[0]) == 58, "58 forbidden imports");

const char *const kGlobalNames[] = {"get_ipython", "__import__", "__builtins__", "exec", "eval", "open"};

// ---- what the walk compares against, fixed at load ------------------------------------------

struct Loaded {
    PyObject *ast_module = nullptr;
    PyObject *ast_dump = nullptr;       // ast.dump as loaded: the dump made here reproduces it
    PyTypeObject *ast_type = nullptr;   // ast.AST
    PyObject *generic_visit = nullptr;  // ast.NodeTransformer.generic_visit
    PyObject *visit_constant = nullptr; // ast.NodeVisitor.visit_Constant
    PyObject *dis_import = nullptr;     // the module's own lists, and every name on them
    PyObject *dis_global = nullptr;
    PyObject *all_names = nullptr;
    PyObject *import_names = nullptr;     // the import list as a set
    PyTypeObject *pattern_type = nullptr; // re.Pattern
    PyObject *verified_pattern = nullptr; // an attribute pattern known to be made of the import list
    // The node classes of the ast module and the version tags they had at load: reading their
    // instances' fields runs no host code while they keep those tags.
    std::unordered_map<PyTypeObject *, unsigned int> standard;
};
Loaded g;

// Counts the places where host code may have run during walks (a host visitor, a helper, a
// node class or value of the host's): a decision taken at one count holds while it stays.
unsigned long long g_epoch = 0;
void note_host() { ++g_epoch; }

Ref Transformer_visit(NativeFn *fn, Args &a);
Ref Transformer_visit_Import(NativeFn *fn, Args &a);
Ref Transformer_visit_ImportFrom(NativeFn *fn, Args &a);
Ref Transformer_visit_Name(NativeFn *fn, Args &a);
Ref Transformer_visit_Attribute(NativeFn *fn, Args &a);
Ref Transformer_get_import_path(NativeFn *fn, Args &a);
Ref Transformer_dis_allowed(NativeFn *fn, Args &a);
Ref Transformer_dis_allowed_path(NativeFn *fn, Args &a);
Ref Transformer_dis_allowed_global(NativeFn *fn, Args &a);

bool has_body(PyObject *o, Body body) { return o && is_native_function(o) && as_native(o)->body == body; }

bool valid_tag(PyTypeObject *tp) { return PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG); }

// text.startswith(prefix) for an ASCII prefix, read in place: it allocates nothing, so nothing
// else can run while a dict is being iterated around it.
bool starts_with(PyObject *text, const char *prefix) {
    if (!PyUnicode_Check(text) || PyUnicode_READY(text) < 0) return false;
    const Py_ssize_t n = static_cast<Py_ssize_t>(std::strlen(prefix));
    if (PyUnicode_GET_LENGTH(text) < n) return false;
    const int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyUnicode_READ(kind, data, i) != static_cast<unsigned char>(prefix[i])) return false;
    return true;
}

// ---- how a transformer class walks: the plan ------------------------------------------------

// What a node's visitor is, as NodeVisitor.visit finds it: getattr(self, "visit_" + class name).
enum class Kind : unsigned char { generic, constant, import, import_from, name, attribute, python };

struct KindEntry {
    PyTypeObject *type = nullptr;  // compared by address, with its version tag
    unsigned int version = 0;
    Kind kind = Kind::generic;
    bool standard = false;       // a node class of the ast module, unchanged
    PyObject *method = nullptr;  // owned: the visitor's name, for Kind::python
};

// One transformer class, resolved while it keeps its version tag (a tag is never reused, and any
// change to the class or a base gives it a new one).
struct Plan {
    PyTypeObject *type = nullptr;
    unsigned int version = 0;
    bool native_walk = false;     // visit is this class's, generic_visit NodeTransformer's
    bool own_helpers = false;     // the private helpers and visit_Import are this class's
    bool plain_constant = false;  // visit_Constant NodeVisitor's, with no older visitor to call
    KindEntry kinds[64];
};
Plan g_plan;

void forget_kinds() {
    for (KindEntry &e : g_plan.kinds) {
        PyObject *method = e.method;
        e = KindEntry{};
        Py_XDECREF(method);
    }
}

void resolve_plan(PyTypeObject *tp) {
    forget_kinds();
    g_plan.type = nullptr;
    g_plan.native_walk = g_plan.own_helpers = g_plan.plain_constant = false;
    auto lookup = [tp](PyObject *name) { return _PyType_Lookup(tp, name); };  // compared only
    const bool walks = tp->tp_getattro == PyObject_GenericGetAttr &&
                       has_body(lookup(ID(visit)), Transformer_visit) &&
                       lookup(ID(generic_visit)) == g.generic_visit;
    if (!walks || !valid_tag(tp)) return;
    const unsigned int version = tp->tp_version_tag;
    const bool own_helpers = has_body(lookup(ID(_Transformer__get_import_path)), Transformer_get_import_path) &&
                             has_body(lookup(ID(_Transformer__dis_allowed)), Transformer_dis_allowed) &&
                             has_body(lookup(ID(_Transformer__dis_allowed_path)), Transformer_dis_allowed_path) &&
                             has_body(lookup(ID(_Transformer__dis_allowed_global)), Transformer_dis_allowed_global) &&
                             has_body(lookup(ID(visit_Import)), Transformer_visit_Import);
    const bool plain_constant = lookup(ID(visit_Constant)) == g.visit_constant && !lookup(ID(visit_Num)) &&
                                !lookup(ID(visit_Str)) && !lookup(ID(visit_Bytes)) &&
                                !lookup(ID(visit_NameConstant)) && !lookup(ID(visit_Ellipsis));
    if (!valid_tag(tp) || tp->tp_version_tag != version) return;  // changed while being read
    g_plan.type = tp;
    g_plan.version = version;
    g_plan.native_walk = true;
    g_plan.own_helpers = own_helpers;
    g_plan.plain_constant = plain_constant;
}

bool plan_holds(PyTypeObject *tp) {
    return g_plan.type == tp && valid_tag(tp) && tp->tp_version_tag == g_plan.version;
}

// An instance attribute that would be found before the class's methods.
bool shadows_a_method(PyObject *self) {
    PyObject **dictptr = _PyObject_GetDictPtr(self);
    if (!dictptr || !*dictptr) return false;
    Ref dict = Ref::borrow(*dictptr);
    if (!PyDict_Check(dict.get())) return true;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict.get(), &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) continue;
        if (starts_with(key, "visit") || starts_with(key, "generic_visit") || starts_with(key, "_Transformer__"))
            return true;
    }
    return false;
}

// True when visiting through `self` reaches only the walk's own code and the bases' originals.
bool walks_natively(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    if (!plan_holds(tp)) resolve_plan(tp);
    return g_plan.native_walk && plan_holds(tp) && !shadows_a_method(self);
}

struct Dispatch {
    Kind kind;
    bool standard;
    Ref method;  // for Kind::python
};

bool standard_class(PyTypeObject *nt) {
    auto found = g.standard.find(nt);
    return found != g.standard.end() && valid_tag(nt) && found->second == nt->tp_version_tag;
}

Kind classify(PyObject *found) {
    if (!found) return Kind::generic;
    if (has_body(found, Transformer_visit_Import)) return Kind::import;
    if (has_body(found, Transformer_visit_ImportFrom)) return Kind::import_from;
    if (has_body(found, Transformer_visit_Name)) return Kind::name;
    if (has_body(found, Transformer_visit_Attribute)) return Kind::attribute;
    if (found == g.visit_constant && g_plan.plain_constant) return Kind::constant;
    return Kind::python;
}

// The visitor of a node of class `nt` under the current plan.
Dispatch kind_of(PyTypeObject *nt) {
    KindEntry &e = g_plan.kinds[(reinterpret_cast<std::uintptr_t>(nt) >> 4) & 63];
    if (e.type == nt && valid_tag(nt) && e.version == nt->tp_version_tag)
        return Dispatch{e.kind, e.standard, e.kind == Kind::python ? Ref::borrow(e.method) : Ref()};
    PyTypeObject *plan_type = g_plan.type;
    const unsigned int plan_version = g_plan.version;
    Ref name = check(PyType_GetName(nt));
    PyObject *method_raw = check(PyUnicode_FromFormat("visit_%U", name.get())).release();
    PyUnicode_InternInPlace(&method_raw);
    Ref method(method_raw);
    // Making the texts may have run host code (a collection's finalisers) that walked with
    // another class: then the host's own look-up decides, and nothing is remembered.
    if (!plan_type || !plan_holds(plan_type) || g_plan.version != plan_version)
        return Dispatch{Kind::python, false, std::move(method)};
    const Kind kind = classify(_PyType_Lookup(plan_type, method.get()));
    _PyType_Lookup(nt, ID(_fields));  // gives the node class a version tag when it has none
    const bool standard = standard_class(nt);
    if (valid_tag(nt) && plan_holds(plan_type)) {
        PyObject *old = e.method;
        e = KindEntry{nt, nt->tp_version_tag, kind, standard, method.copy().release()};
        Py_XDECREF(old);
    }
    return Dispatch{kind, standard, std::move(method)};
}

// ---- one walk ------------------------------------------------------------------------------

// A walk over one tree, from one call of a method of the class. `native` walks run the
// children here; `direct` ones call the class's helpers as C++. The instance's lists and
// patterns are read on first use and forgotten whenever host code may have run.
struct Walk {
    NativeFn *fn;
    PyObject *self;
    bool native = false;
    bool direct = false;
    bool native_dump = false;  // ast.dump is the one this module reproduces
    bool host_ran = false;     // host code ran since the plan was last checked
    bool stale = false;        // the plan no longer holds: children go through self.visit
    std::vector<std::string> policing;  // the local module files this walk is inside, outermost first

    Walk(NativeFn *f, PyObject *s) : fn(f), self(s) {}

    // Host code may have run (or is about to): the plan and the lists are checked again.
    void host() {
        host_ran = true;
        note_host();
    }

    Ref import_match() {
        if (!import_match_) import_match_ = getattr(getattr(self, ID(DIS_ALLOWED_IMPORT_PATTERN)), ID(match));
        return import_match_.copy();
    }
    Ref expr_search() {
        if (!expr_search_) expr_search_ = getattr(getattr(self, ID(DIS_ALLOWED_EXPR_PATTERN)), ID(search));
        return expr_search_.copy();
    }
    // The names that the attribute pattern finds between single quotes, as a set, when the
    // pattern is the one _reset_dis makes of the import list as it is now; else empty, and the
    // pattern itself is searched.
    Ref expr_names();
    // name in self.DIS_ALLOWED_GLOBAL or name in self.DIS_ALLOWED_IMPORT
    bool forbidden_name(PyObject *name) {
        if (!names_read_) read_names();
        if (names_ && PyUnicode_CheckExact(name)) return check(PySet_Contains(names_.get(), name)) == 1;
        note_host();  // comparisons of the host's own may run
        return contains(dis_global_, name) || contains(dis_import_, name);
    }
    void forget() {
        import_match_.reset();
        expr_search_.reset();
        expr_names_.reset();
        expr_names_read_ = false;
        names_.reset();
        dis_global_.reset();
        dis_import_.reset();
        names_read_ = false;
    }

private:
    static bool plain_texts(PyObject *seq) {
        if (!PyTuple_CheckExact(seq) && !PyList_CheckExact(seq)) return false;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i)
            if (!PyUnicode_CheckExact(PySequence_Fast_GET_ITEM(seq, i))) return false;
        return true;
    }
    // A set answers as the lists do when both hold nothing but plain texts.
    void read_names() {
        dis_global_ = getattr(self, ID(DIS_ALLOWED_GLOBAL));
        dis_import_ = getattr(self, ID(DIS_ALLOWED_IMPORT));
        names_.reset();
        if (dis_global_.get() == g.dis_global && dis_import_.get() == g.dis_import) {
            names_ = Ref::borrow(g.all_names);
        } else if (plain_texts(dis_global_.get()) && plain_texts(dis_import_.get())) {
            Ref names = check(PySet_New(dis_global_.get()));
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(dis_import_.get()); ++i) {
                Ref name = Ref::borrow(PySequence_Fast_GET_ITEM(dis_import_.get(), i));
                check(PySet_Add(names.get(), name.get()));
            }
            names_ = std::move(names);
        }
        names_read_ = true;
    }

    Ref import_match_, expr_search_, names_, dis_global_, dis_import_, expr_names_;
    bool names_read_ = false;
    bool expr_names_read_ = false;
};

// The plan and the walk's shortcuts for `self`, read anew. The dump in use is read before the
// plan is taken: reading it may run host code, which may walk with another class (in this
// thread, or in another while this one waits) and leave the plan that class's.
bool start_native(Walk &w) {
    w.native = w.direct = false;
    if (!walks_natively(w.self)) return false;
    Ref ast = global(w.fn, ID(ast));
    const bool native_dump = ast.get() == g.ast_module && getattr(ast, ID(dump)).get() == g.ast_dump;
    if (!walks_natively(w.self)) return false;
    w.native = true;
    w.direct = g_plan.own_helpers;
    w.native_dump = native_dump;
    w.host_ran = false;
    return true;
}

// raise InputRejected(message)
[[noreturn]] void reject(NativeFn *fn, Obj message) {
    raise_obj(call(global(fn, ID(InputRejected)), message));
}

// Native recursion, counted against the host's recursion limit and capped so that the C stack
// holds even under a raised limit. The count is the thread's: walks in other threads, which may
// run at any point where host code runs in this one, add nothing to it.
constexpr int kMaxDepth = 4000;
struct Nesting : RecursionGuard {
    Nesting() : RecursionGuard(" while policing a syntax tree", kMaxDepth) {}
};

// Adds a local module file to the files its walk is policing (outermost first) while it is
// policed there: a file met again in the same walk is an import cycle, which is refused at once.
// Each walk keeps its own list, so a walk in another thread that polices the same files is no
// cycle. A walk that reaches a file through host code (a helper or visitor put in the class's
// place) starts a list of its own; a cycle through it ends at the recursion limit instead.
class Policing {
public:
    Policing(std::vector<std::string> &chain, Obj path) : chain_(chain) {
        Ref text = str(path);
        std::string current(utf8(text));
        for (size_t i = 0; i < chain_.size(); ++i) {
            if (chain_[i] != current) continue;
            std::string files;
            for (size_t j = i; j < chain_.size(); ++j) files += chain_[j] + " -> ";
            files += current;
            raise(PyExc_ImportError, "local modules import each other: %s", files.c_str());
        }
        chain_.push_back(std::move(current));
    }
    ~Policing() { chain_.pop_back(); }
    Policing(const Policing &) = delete;
    Policing &operator=(const Policing &) = delete;

private:
    std::vector<std::string> &chain_;
};

// isinstance(value, ast.AST), with the values a tree holds most often answered at once.
bool is_ast(PyObject *value) {
    if (PyObject_TypeCheck(value, g.ast_type)) return true;
    PyTypeObject *tp = Py_TYPE(value);
    if (value == Py_None || tp == &PyUnicode_Type || tp == &PyLong_Type || tp == &PyBool_Type ||
        tp == &PyFloat_Type || tp == &PyBytes_Type || tp == &PyComplex_Type || value == Py_Ellipsis)
        return false;
    note_host();  // an __instancecheck__ or a __class__ of the host's may answer
    return isinstance(value, reinterpret_cast<PyObject *>(g.ast_type));
}

// getattr(o, name), or an empty Ref on AttributeError.
Ref lookup_attr(PyObject *o, PyObject *name) {
    PyObject *value;
    check(_PyObject_LookupAttr(o, name, &value));
    return Ref(value);
}

// ---- the text dump of an attribute expression (ast.dump with its defaults) --------------------

// A listed name between single quotes anywhere in ast.dump(node) is found the same in the
// dump of any node above it, whose dump holds this one's as it is. So once an attribute
// expression has passed, the attribute expressions inside it pass too, as long as nothing has
// changed the tree since: no host code has run (the count is unchanged).
constexpr long long kUnchecked = -1;

// The value types whose text form is the host's own.
bool builtin_repr(PyObject *v) {
    PyTypeObject *tp = Py_TYPE(v);
    return v == Py_None || v == Py_Ellipsis || tp == &PyUnicode_Type || tp == &PyLong_Type ||
           tp == &PyBool_Type || tp == &PyFloat_Type || tp == &PyComplex_Type || tp == &PyBytes_Type;
}

// A field of a node as ast.dump shows it; empty when the dump leaves it out: a field the node
// lacks, or None where the default of `cls`, type(node) as the dump began, is None. The caller
// holds `cls`: reading the field may change the node's class, and the old one may then be freed.
Ref dumped_field(PyObject *n, PyObject *cls, PyObject *field) {
    Ref v = lookup_attr(n, field);
    if (v && v.get() == Py_None) {
        Ref class_default = lookup_attr(cls, field);
        if (class_default.get() == Py_None) return Ref();
    }
    return v;
}

// repr(s) of a text s is s between single quotes: printable ASCII without a quote or a backslash.
bool plain_repr(PyObject *s) {
    if (!PyUnicode_IS_ASCII(s)) return false;
    const unsigned char *p = PyUnicode_1BYTE_DATA(s);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(s); i < n; ++i)
        if (p[i] < 0x20 || p[i] >= 0x7f || p[i] == '\'' || p[i] == '\\') return false;
    return true;
}

class Dump {
public:
    Dump() {
        _PyUnicodeWriter_Init(&writer_);
        writer_.overallocate = 1;
    }
    ~Dump() {
        if (!finished_) _PyUnicodeWriter_Dealloc(&writer_);
    }
    Dump(const Dump &) = delete;
    Dump &operator=(const Dump &) = delete;

    // _format(node)
    void value(PyObject *v) {
        if (is_ast(v)) return node(v);
        if (PyList_Check(v)) return list(v);
        if (PyUnicode_CheckExact(v) && plain_repr(v)) {
            ascii("'", 1);
            text(v);
            return ascii("'", 1);
        }
        if (v == Py_None) return ascii("None", 4);
        if (!builtin_repr(v)) note_host();
        Ref r = repr(v);
        text(r.get());
    }
    Ref finish() {
        finished_ = true;
        return check(_PyUnicodeWriter_Finish(&writer_));
    }

private:
    // 'Name(field=value, ...)', fields left out as ast.dump leaves them out
    void node(PyObject *n) {
        Nesting nesting;
        Ref held = Ref::borrow(n);
        // cls = type(node), held: reading a field may change the node's class, and its old class
        // may then be freed before its defaults are read below.
        Ref cls = type_of(n);
        auto *tp = reinterpret_cast<PyTypeObject *>(cls.get());
        if (!kind_of(tp).standard) note_host();  // its attributes may be the host's code
        Ref name = check(PyType_GetName(tp));
        text(name.get());
        ascii("(", 1);
        Ref fields = getattr(n, ID(_fields));
        bool first = true;
        for (Ref field : iterate(fields)) {
            Ref v = dumped_field(n, cls.get(), field.get());
            if (!v) continue;
            if (!first) ascii(", ", 2);
            first = false;
            if (PyUnicode_CheckExact(field.get())) {
                text(field.get());
            } else {
                note_host();
                Ref field_text = str(field);
                text(field_text.get());
            }
            ascii("=", 1);
            value(v.get());
        }
        ascii(")", 1);
    }
    void list(PyObject *l) {
        Ref held = Ref::borrow(l);
        ascii("[", 1);
        if (PyList_CheckExact(l)) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(l); ++i) {
                if (i) ascii(", ", 2);
                Ref item = Ref::borrow(PyList_GET_ITEM(l, i));
                value(item.get());
            }
        } else {
            note_host();
            bool first = true;
            for (Ref item : iterate(l)) {
                if (!first) ascii(", ", 2);
                first = false;
                value(item.get());
            }
        }
        ascii("]", 1);
    }
    void ascii(const char *s, Py_ssize_t n) { check(_PyUnicodeWriter_WriteASCIIString(&writer_, s, n)); }
    void text(PyObject *s) { check(_PyUnicodeWriter_WriteStr(&writer_, s)); }

    _PyUnicodeWriter writer_;
    bool finished_ = false;
};

Ref dump_text(PyObject *node) {
    Dump dump;
    dump.value(node);
    return dump.finish();
}

// A name made of ASCII letters, digits and underscores: no character of it can stand outside
// the text form of one value of a dump, where the dump's separators are.
bool word_text(PyObject *name) {
    if (!PyUnicode_CheckExact(name) || !PyUnicode_IS_ASCII(name) || PyUnicode_GET_LENGTH(name) == 0) return false;
    const unsigned char *p = PyUnicode_1BYTE_DATA(name);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(name); i < n; ++i)
        if (!(std::isalnum(p[i]) || p[i] == '_')) return false;
    return true;
}

Ref Walk::expr_names() {
    if (expr_names_read_) return expr_names_.copy();
    expr_names_read_ = true;
    Ref pattern = getattr(self, ID(DIS_ALLOWED_EXPR_PATTERN));
    Ref names = getattr(self, ID(DIS_ALLOWED_IMPORT));
    if (names.get() == g.dis_import && pattern.get() == g.verified_pattern) {
        expr_names_ = Ref::borrow(g.import_names);
        return expr_names_.copy();
    }
    if (Py_TYPE(pattern.get()) != g.pattern_type) return Ref();
    if (!PyTuple_CheckExact(names.get()) && !PyList_CheckExact(names.get())) return Ref();
    Ref set = check(PySet_New(nullptr));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(names.get()); ++i) {
        Ref name = Ref::borrow(PySequence_Fast_GET_ITEM(names.get(), i));
        if (!word_text(name.get())) return Ref();
        check(PySet_Add(set.get(), name.get()));
    }
    Ref joined = call_method(IDS("|"), ID(join), names);
    Ref expected = PyUnicode_GET_LENGTH(joined.get()) ? check(PyUnicode_FromFormat("\\'(%U)\\'", joined.get()))
                                                       : Ref::borrow(IDS("\\'((?!))\\'"));
    if (!eq(getattr(pattern, ID(pattern)), expected) || !eq(getattr(pattern, ID(flags)), INT(32))) return Ref();
    if (names.get() == g.dis_import) {
        PyObject *old = g.verified_pattern;
        g.verified_pattern = pattern.copy().release();
        Py_XDECREF(old);
    }
    expr_names_ = std::move(set);
    return expr_names_.copy();
}

// The first listed name in `text` between two single quotes, as the attribute pattern finds it
// (leftmost first); empty when there is none.
Ref quoted_name(PyObject *text, PyObject *names) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    Py_ssize_t open = PyUnicode_FindChar(text, '\'', 0, n, 1);
    while (open >= 0) {
        if (open == -2) fail();
        const Py_ssize_t close = PyUnicode_FindChar(text, '\'', open + 1, n, 1);
        if (close < 0) {
            if (close == -2) fail();
            return Ref();
        }
        Ref candidate = check(PyUnicode_Substring(text, open + 1, close));
        if (check(PySet_Contains(names, candidate.get()))) return candidate;
        open = close;
    }
    return Ref();
}

// The name the attribute pattern finds in ast.dump(v), found without making the dump: the
// dump's separators are no word characters, so a match lies inside one piece of its text (a
// value's text form, a class or field name), and the pieces are looked at in the dump's order.
class DumpSearch {
public:
    explicit DumpSearch(PyObject *names) : names_(names) {}

    Ref value(PyObject *v) {
        if (is_ast(v)) return node(v);
        if (PyList_Check(v)) return list(v);
        if (PyUnicode_CheckExact(v) && plain_repr(v)) {  // the text form is 'v'
            if (check(PySet_Contains(names_, v))) return Ref::borrow(v);
            return Ref();
        }
        if (v == Py_None) return Ref();
        if (!builtin_repr(v)) note_host();
        return quoted_name(repr(v).get(), names_);
    }

private:
    Ref node(PyObject *n) {
        Nesting nesting;
        Ref held = Ref::borrow(n);
        Ref cls = type_of(n);  // type(node), held while the fields are read
        auto *tp = reinterpret_cast<PyTypeObject *>(cls.get());
        const bool standard = kind_of(tp).standard;
        if (!standard) {
            note_host();
            if (Ref found = quoted_name(check(PyType_GetName(tp)).get(), names_)) return found;
        }
        Ref fields = getattr(n, ID(_fields));
        for (Ref field : iterate(fields)) {
            Ref v = dumped_field(n, cls.get(), field.get());
            if (!v) continue;
            if (!standard) {
                if (Ref found = quoted_name(str(field).get(), names_)) return found;
            }
            if (Ref found = value(v.get())) return found;
        }
        return Ref();
    }
    Ref list(PyObject *l) {
        Ref held = Ref::borrow(l);
        if (PyList_CheckExact(l)) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(l); ++i) {
                Ref item = Ref::borrow(PyList_GET_ITEM(l, i));
                if (Ref found = value(item.get())) return found;
            }
            return Ref();
        }
        note_host();
        for (Ref item : iterate(l))
            if (Ref found = value(item.get())) return found;
        return Ref();
    }

    PyObject *names_;
};

// ---- the visitors ----------------------------------------------------------------------------

Ref visit_node(Walk &w, PyObject *node, long long checked);
Ref visit_import(Walk &w, PyObject *node, PyObject *module);

// self.visit(child), from inside a walk: run here while the plan holds.
Ref visit_child(Walk &w, PyObject *child, long long checked) {
    if (w.host_ran || !plan_holds(Py_TYPE(w.self))) {
        w.host_ran = false;
        w.forget();
        w.stale = !start_native(w);
    }
    if (!w.stale) return visit_node(w, child, checked);
    w.host();
    return call_method(w.self, ID(visit), child);
}

// `self.__dis_allowed(name)`
bool dis_allowed(Walk &w, PyObject *name) {
    if (w.direct) return truth(call(w.import_match(), name));
    w.host();
    return truth(call_method(w.self, ID(_Transformer__dis_allowed), name));
}

// __get_import_path(name): "a.b" -> "a/b/__init__.py" for a folder, else "a/b.py"; None when
// no such file exists.
Ref import_path(NativeFn *fn, PyObject *name) {
    Ref path = call_method(name, ID(replace), IDS("."), IDS("/"));
    Ref os_path = getattr(global(fn, ID(os)), ID(path));
    if (truth(call_method(os_path, ID(isdir), path)))
        path = add(path, IDS("/__init__.py"));
    else
        path = add(path, IDS(".py"));
    if (truth(call_method(os_path, ID(isfile), path))) return path;
    return none();
}

// The syntax tree of a local module file. The file is read as bytes, so that the parser takes
// its encoding as the host's import would (a byte-order mark, a coding line, else UTF-8).
Ref parse_file(NativeFn *fn, PyObject *path) {
    Ref data = read_then_close(call(global(fn, ID(open)), path, IDS("rb")));
    return call_method(global(fn, ID(ast)), ID(parse), data, path);
}

// `self.__dis_allowed_path(name)`: polices the local module file of `name`, if there is one.
void dis_allowed_path(Walk &w, PyObject *name) {
    w.host();
    if (!w.direct) {
        call_method(w.self, ID(_Transformer__dis_allowed_path), name);
        return;
    }
    Ref path = import_path(w.fn, name);
    if (!truth(path)) return;
    Policing policing(w.policing, path);
    Ref tree = parse_file(w.fn, path.get());
    visit_child(w, tree.get(), kUnchecked);
}

// for alias in node.names:
//     if self.__dis_allowed(alias.name):
//         raise InputRejected("Cannot import %s" % alias.name)
//     self.__dis_allowed_path(module + alias.name)
// return node
Ref visit_import(Walk &w, PyObject *node, PyObject *module) {
    Ref names = getattr(node, ID(names));
    for (Ref alias : iterate(names)) {
        Ref alias_name = getattr(alias, ID(name));
        if (dis_allowed(w, alias_name.get())) reject(w.fn, remainder(IDS("Cannot import %s"), alias_name));
        dis_allowed_path(w, add(module, getattr(alias, ID(name))).get());
    }
    return Ref::borrow(node);
}

// A from-import checks its module and polices the module's file, then each imported name as
// an import of "module.name" would. One that names no module (`from . import x`) has only its
// names checked, and their files looked for from the working directory.
Ref visit_import_from(Walk &w, PyObject *node) {
    Ref module = getattr(node, ID(module));
    Ref prefix;
    if (module.get() == Py_None) {
        prefix = Ref::borrow(IDS(""));
    } else {
        if (dis_allowed(w, module.get())) reject(w.fn, remainder(IDS("Cannot import %s"), module));
        dis_allowed_path(w, module.get());
        prefix = add(module, IDS("."));
    }
    if (w.direct) return visit_import(w, node, prefix.get());
    w.host();
    return call_method_kw(w.self, ID(visit_Import), {node}, {{ID(module), prefix}});
}

// if self.__dis_allowed_global(node.id): raise InputRejected("Cannot %s" % node.id)
Ref visit_name(Walk &w, PyObject *node) {
    Ref id = getattr(node, ID(id));
    bool forbidden;
    if (w.direct) {
        forbidden = w.forbidden_name(id.get());
    } else {
        w.host();
        forbidden = truth(call_method(w.self, ID(_Transformer__dis_allowed_global), id));
    }
    if (forbidden) reject(w.fn, remainder(IDS("Cannot %s"), id));
    return Ref::borrow(node);
}

void walk_children(Walk &w, PyObject *node, long long checked);

// The dump of the whole expression, searched for a listed name between single quotes; then the
// children, each through visit.
Ref visit_attribute(Walk &w, PyObject *node, long long checked) {
    long long passed = kUnchecked;
    if (!(w.native && w.native_dump && checked != kUnchecked && checked == static_cast<long long>(g_epoch))) {
        const unsigned long long before = g_epoch;
        Ref names = w.native && w.native_dump ? w.expr_names() : Ref();
        if (names) {
            if (Ref found = DumpSearch(names.get()).value(node)) reject(w.fn, remainder(IDS("Cannot get attr %s"), found));
        } else {
            Ref text;
            if (w.native && w.native_dump) {
                text = dump_text(node);
            } else {
                text = call_method(global(w.fn, ID(ast)), ID(dump), node);
                w.host();
            }
            Ref found = call(w.expr_search(), text);
            if (truth(found))
                reject(w.fn, remainder(IDS("Cannot get attr %s"), call_method(found, ID(group), INT(1))));
        }
        if (g_epoch == before) passed = static_cast<long long>(before);
    } else {
        passed = checked;
    }
    if (w.native)
        walk_children(w, node, passed);
    else
        call_method(w.self, ID(generic_visit), node);
    return Ref::borrow(node);
}

// setattr(node, field, value) changes nothing when the node already holds that very value in
// its instance dict and its class has no __setattr__ and no data descriptor of that name.
bool holds_already(PyObject *node, PyObject *field, PyObject *value) {
    PyTypeObject *tp = Py_TYPE(node);
    if (tp->tp_setattro != PyObject_GenericSetAttr || !PyUnicode_CheckExact(field)) return false;
    PyObject *descr = _PyType_Lookup(tp, field);
    if (descr && Py_TYPE(descr)->tp_descr_set) return false;
    PyObject **dictptr = _PyObject_GetDictPtr(node);
    if (!dictptr || !*dictptr || !PyDict_CheckExact(*dictptr)) return false;
    Ref dict = Ref::borrow(*dictptr);
    PyObject *current = PyDict_GetItemWithError(dict.get(), field);  // compared only
    if (!current && PyErr_Occurred()) fail();
    return current == value;
}

// Strong references to the results of one list walk, in order. Each list walk keeps its own:
// walks in other threads run whenever host code runs in this one, and add to theirs meanwhile.
class Results {
public:
    explicit Results(Py_ssize_t expected) { items_.reserve(static_cast<size_t>(expected)); }
    ~Results() {
        for (PyObject *o : items_) Py_DECREF(o);
    }
    Results(const Results &) = delete;
    Results &operator=(const Results &) = delete;

    void add(Obj o) {
        items_.push_back(o.get());
        Py_INCREF(o.get());
    }
    Py_ssize_t size() const { return static_cast<Py_ssize_t>(items_.size()); }
    PyObject *at(Py_ssize_t i) const { return items_[static_cast<size_t>(i)]; }
    // An exact list holding these very objects, in order.
    bool held_by(PyObject *list) const {
        if (!PyList_CheckExact(list) || PyList_GET_SIZE(list) != size()) return false;
        for (Py_ssize_t i = 0; i < size(); ++i)
            if (PyList_GET_ITEM(list, i) != at(i)) return false;
        return true;
    }
    Ref as_list() const {
        Ref out = new_list(size());
        for (Py_ssize_t i = 0; i < size(); ++i) list_set(out, i, Ref::borrow(at(i)));
        return out;
    }

private:
    std::vector<PyObject *> items_;
};

// NodeTransformer.generic_visit over a list field: each node item through visit, walking the
// live list; the results (None dropped, a non-node spliced in) replace the list's content, which
// changes nothing when the list already holds exactly them.
void walk_list(Walk &w, PyObject *list, long long checked) {
    Ref held = Ref::borrow(list);
    Results results(PyList_CheckExact(list) ? PyList_GET_SIZE(list) : 0);
    auto one = [&](Ref value) {
        if (!is_ast(value.get())) return results.add(value);
        Ref result = visit_child(w, value.get(), checked);
        if (result.get() == Py_None) return;
        if (is_ast(result.get())) return results.add(result);
        note_host();
        for (Ref item : iterate(result)) results.add(item);  // new_values.extend(value)
    };
    if (PyList_CheckExact(list)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) one(Ref::borrow(PyList_GET_ITEM(list, i)));
    } else {
        note_host();
        for (Ref value : iterate(list)) one(std::move(value));
    }
    if (results.held_by(list)) return;
    Ref everything = check(PySlice_New(nullptr, nullptr, nullptr));
    setitem(list, everything, results.as_list());
}

// NodeTransformer.generic_visit(node), run here.
void walk_children(Walk &w, PyObject *node, long long checked) {
    Ref fields = getattr(node, ID(_fields));
    auto one = [&](PyObject *field) {
        Ref value = lookup_attr(node, field);
        if (!value) return;
        if (PyList_Check(value.get())) return walk_list(w, value.get(), checked);
        if (!is_ast(value.get())) return;
        Ref result = visit_child(w, value.get(), checked);
        if (result.get() == Py_None) {
            note_host();
            delattr(node, field);
        } else if (!holds_already(node, field, result.get())) {
            note_host();
            setattr(node, field, result);
        }
    };
    if (PyTuple_CheckExact(fields.get())) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields.get()); ++i) one(PyTuple_GET_ITEM(fields.get(), i));
    } else {
        note_host();
        for (Ref field : iterate(fields)) one(field.get());
    }
}

Ref dispatch(Walk &w, PyObject *node, long long checked) {
    Dispatch d = kind_of(Py_TYPE(node));
    if (!d.standard) note_host();  // a node class of the host's: reading it may run its code
    switch (d.kind) {
        case Kind::import:
            return visit_import(w, node, IDS(""));
        case Kind::import_from:
            return visit_import_from(w, node);
        case Kind::name:
            return visit_name(w, node);
        case Kind::attribute:
            return visit_attribute(w, node, checked);
        case Kind::constant:
            getattr(node, ID(value));  // NodeVisitor.visit_Constant reads it first
            walk_children(w, node, checked);
            return Ref::borrow(node);
        case Kind::generic:
            walk_children(w, node, checked);
            return Ref::borrow(node);
        case Kind::python:
            break;
    }
    // visitor = getattr(self, method, self.generic_visit)
    Ref visitor = lookup_attr(w.self, d.method.get());
    if (!visitor) visitor = getattr(w.self, ID(generic_visit));
    w.host();
    return call(visitor, node);
}

// visit(node) for one node of a native walk, with the refusal wrapped as `visit` wraps it.
Ref visit_node(Walk &w, PyObject *node, long long checked) {
    Nesting nesting;
    try {
        return dispatch(w, node, checked);
    } catch (Error &) {
        if (!pending(PyExc_Exception)) throw;
        Caught caught;
        raise_from_none(call(global(w.fn, ID(InputRejected)), caught.get()));
    }
}

// ---- Transformer -----------------------------------------------------------------------------

// def __init__(self):
//     self._reset_dis()
Ref Transformer_init(NativeFn *, Args &a) {
    call_method(a[0], ID(_reset_dis));
    return none();
}

// def _reset_dis(self, dis_import=DIS_ALLOWED_IMPORT, dis_global=DIS_ALLOWED_GLOBAL):
//     self.DIS_ALLOWED_IMPORT = dis_import
//     group = "(%s)" % "|".join(dis_import)
//     self.DIS_ALLOWED_IMPORT_PATTERN = re.compile(r"(^|.*\.)%s(\.|$)" % group)
//     self.DIS_ALLOWED_EXPR_PATTERN = re.compile(r"\'%s\'" % group)
//     self.DIS_ALLOWED_GLOBAL = dis_global
// An empty list gives a group that matches nothing, so that no pattern matches anything.
Ref Transformer_reset_dis_(NativeFn *fn, Args &a) {
    PyObject *self = a[0], *dis_import = a[1], *dis_global = a[2];
    setattr(self, ID(DIS_ALLOWED_IMPORT), dis_import);
    Ref joined = call_method(IDS("|"), ID(join), dis_import);
    Ref group = PyUnicode_GET_LENGTH(joined.get()) ? check(PyUnicode_FromFormat("(%U)", joined.get()))
                                                    : Ref::borrow(IDS("((?!))"));
    Ref compile = getattr(global(fn, ID(re)), ID(compile));
    setattr(self, ID(DIS_ALLOWED_IMPORT_PATTERN), call(compile, remainder(IDS("(^|.*\\.)%s(\\.|$)"), group)));
    setattr(self, ID(DIS_ALLOWED_EXPR_PATTERN), call(compile, remainder(IDS("\\'%s\\'"), group)));
    setattr(self, ID(DIS_ALLOWED_GLOBAL), dis_global);
    return none();
}

// def reset_dis(self):
//     if self.DIS_ALLOWED_IMPORT is DIS_ALLOWED_IMPORT and self.DIS_ALLOWED_GLOBAL is DIS_ALLOWED_GLOBAL:
//         return
//     self._reset_dis()
Ref Transformer_reset_dis(NativeFn *fn, Args &a) {
    if (getattr(a[0], ID(DIS_ALLOWED_IMPORT)).get() == global(fn, ID(DIS_ALLOWED_IMPORT)).get() &&
        getattr(a[0], ID(DIS_ALLOWED_GLOBAL)).get() == global(fn, ID(DIS_ALLOWED_GLOBAL)).get())
        return none();
    call_method(a[0], ID(_reset_dis));
    return none();
}

// def reduce_dis(self, r_dis):
//     if not r_dis:
//         return
//     r_dis = set(r_dis)
//     self._reset_dis(list(DIS_ALLOWED_IMPORT_SET - r_dis), list(DIS_ALLOWED_GLOBAL_SET - r_dis))
Ref Transformer_reduce_dis(NativeFn *fn, Args &a) {
    if (!truth(a[1])) return none();
    Ref allowed = check(PySet_New(a[1]));
    Ref dis_import = list_of(subtract(global(fn, ID(DIS_ALLOWED_IMPORT_SET)), allowed));
    Ref dis_global = list_of(subtract(global(fn, ID(DIS_ALLOWED_GLOBAL_SET)), allowed));
    call_method(a[0], ID(_reset_dis), dis_import, dis_global);
    return none();
}

// def __get_import_path(self, name)
Ref Transformer_get_import_path(NativeFn *fn, Args &a) { return import_path(fn, a[1]); }

// def __dis_allowed(self, name):
//     return bool(self.DIS_ALLOWED_IMPORT_PATTERN.match(name))
Ref Transformer_dis_allowed(NativeFn *, Args &a) {
    Ref found = call_method(getattr(a[0], ID(DIS_ALLOWED_IMPORT_PATTERN)), ID(match), a[1]);
    return boolean(truth(found));
}

// def __dis_allowed_path(self, name):
//     path = self.__get_import_path(name)
//     if path:
//         with open(path, "rb") as f:
//             self.visit(ast.parse(f.read(), path))
//     return False
Ref Transformer_dis_allowed_path(NativeFn *fn, Args &a) {
    Ref path = call_method(a[0], ID(_Transformer__get_import_path), a[1]);
    if (truth(path)) call_method(a[0], ID(visit), parse_file(fn, path.get()));
    return boolean(false);
}

// def __dis_allowed_global(self, name):
//     return name in self.DIS_ALLOWED_GLOBAL or name in self.DIS_ALLOWED_IMPORT
Ref Transformer_dis_allowed_global(NativeFn *, Args &a) {
    if (contains(getattr(a[0], ID(DIS_ALLOWED_GLOBAL)), a[1])) return boolean(true);
    return boolean(contains(getattr(a[0], ID(DIS_ALLOWED_IMPORT)), a[1]));
}

// def visit(self, node):
//     try:
//         return super().visit(node)
//     except Exception as e:
//         raise InputRejected(e) from None
// Each level of the walk wraps the refusal once more; its text stays the innermost one's.
Ref Transformer_visit(NativeFn *fn, Args &a) {
    Walk w(fn, a[0]);
    if (start_native(w)) return visit_node(w, a[1], kUnchecked);
    try {
        return call_super(owner_class(fn), a[0], ID(visit), a[1]);
    } catch (Error &) {
        if (!pending(PyExc_Exception)) throw;
        Caught caught;
        raise_from_none(call(global(fn, ID(InputRejected)), caught.get()));
    }
}

// def visit_Import(self, node, module=""): each imported name checked, its local file policed
Ref Transformer_visit_Import(NativeFn *fn, Args &a) {
    Walk w(fn, a[0]);
    return visit_import(w, a[1], a[2]);
}

// def visit_ImportFrom(self, node): the module checked and policed, then visit_Import
Ref Transformer_visit_ImportFrom(NativeFn *fn, Args &a) {
    Walk w(fn, a[0]);
    return visit_import_from(w, a[1]);
}

// def visit_Name(self, node)
Ref Transformer_visit_Name(NativeFn *fn, Args &a) {
    Walk w(fn, a[0]);
    return visit_name(w, a[1]);
}

// def visit_Attribute(self, node):
//     found = self.DIS_ALLOWED_EXPR_PATTERN.search(ast.dump(node))
//     if found:
//         raise InputRejected("Cannot get attr %s" % found.group(1))
//     self.generic_visit(node)
//     return node
Ref Transformer_visit_Attribute(NativeFn *fn, Args &a) {
    Walk w(fn, a[0]);
    return visit_attribute(w, a[1], kUnchecked);
}

// def ast_parse(code, safe_mode=True):
//     transformer.reset_dis()
//     if isinstance(safe_mode, str):
//         transformer.reduce_dis(safe_mode.split(","))
//     return transformer.visit(ast.parse(code))
Ref ast_parse(NativeFn *fn, Args &a) {
    Ref shared = global(fn, ID(transformer));
    call_method(shared, ID(reset_dis));
    if (PyUnicode_Check(a[1])) call_method(shared, ID(reduce_dis), call_method(a[1], ID(split), IDS(",")));
    Ref tree = call_method(global(fn, ID(ast)), ID(parse), a[0]);
    return call_method(shared, ID(visit), tree);
}

// ---- module ---------------------------------------------------------------------------------

template <size_t N>
Ref names_tuple(const char *const (&names)[N]) {
    Ref out = new_tuple(static_cast<Py_ssize_t>(N));
    for (size_t i = 0; i < N; ++i) tuple_set(out, static_cast<Py_ssize_t>(i), Ref::borrow(intern(names[i])));
    return out;
}

void build(Module &m) {
    Ref os = import_module("os");
    m.add("os", os);
    m.add("re", import_module("re"));
    Ref ast = import_module("ast");
    m.add("ast", ast);
    m.add("InputRejected", import_from("IPython.core.error", "InputRejected"));

    Ref dis_import = names_tuple(kImportNames);
    Ref dis_global = names_tuple(kGlobalNames);
    m.add("DIS_ALLOWED_IMPORT", dis_import);
    m.add("DIS_ALLOWED_GLOBAL", dis_global);
    m.add("DIS_ALLOWED_IMPORT_SET", check(PySet_New(dis_import.get())));
    m.add("DIS_ALLOWED_GLOBAL_SET", check(PySet_New(dis_global.get())));

    // Kept for the life of the process, as the walk's points of comparison.
    Ref all_names = check(PyFrozenSet_New(dis_import.get()));
    for (Ref name : iterate(dis_global)) check(PySet_Add(all_names.get(), name.get()));
    g.all_names = all_names.release();
    g.import_names = check(PySet_New(dis_import.get())).release();
    g.pattern_type = reinterpret_cast<PyTypeObject *>(
        type_of(call(getattr(import_module("re"), ID(compile)), IDS(""))).release());
    g.dis_import = Ref::borrow(dis_import.get()).release();
    g.dis_global = Ref::borrow(dis_global.get()).release();
    g.ast_module = Ref::borrow(ast.get()).release();
    g.ast_dump = getattr(ast, ID(dump)).release();
    Ref ast_type = getattr(ast, ID(AST));
    if (!PyType_Check(ast_type.get())) raise(PyExc_TypeError, "ast.AST is not a class");
    g.ast_type = reinterpret_cast<PyTypeObject *>(ast_type.release());
    Ref node_transformer = getattr(ast, ID(NodeTransformer));
    g.generic_visit = getitem(getattr(node_transformer, ID(__dict__)), ID(generic_visit)).release();
    g.visit_constant = getitem(getattr(getattr(ast, ID(NodeVisitor)), ID(__dict__)), ID(visit_Constant)).release();

    for (Ref value : iterate(call_method(getattr(ast, ID(__dict__)), ID(values)))) {
        if (!PyType_Check(value.get()) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(value.get()), g.ast_type))
            continue;
        auto *tp = reinterpret_cast<PyTypeObject *>(value.release());  // kept, as the map keys it
        _PyType_Lookup(tp, ID(_fields));                                 // gives it a version tag
        if (valid_tag(tp)) g.standard[tp] = tp->tp_version_tag;
    }

    ClassBuilder transformer(m, "Transformer", {node_transformer});
    transformer.doc("ast for Transformer");
    transformer.method("__init__", "self", Transformer_init);
    transformer.method("_reset_dis", "self, dis_import=?, dis_global=?", Transformer_reset_dis_, nullptr,
                       {dis_import.get(), dis_global.get()});
    transformer.method("reset_dis", "self", Transformer_reset_dis);
    transformer.method("reduce_dis", "self, r_dis", Transformer_reduce_dis);
    // Private to the class: stored under their mangled names, named as the def names them.
    transformer.value("_Transformer__get_import_path",
                      transformer.function("__get_import_path", "self, name", Transformer_get_import_path));
    transformer.value("_Transformer__dis_allowed",
                      transformer.function("__dis_allowed", "self, name", Transformer_dis_allowed));
    transformer.value("_Transformer__dis_allowed_path",
                      transformer.function("__dis_allowed_path", "self, name", Transformer_dis_allowed_path));
    transformer.value("_Transformer__dis_allowed_global",
                      transformer.function("__dis_allowed_global", "self, name", Transformer_dis_allowed_global));
    transformer.method("visit", "self, node", Transformer_visit);
    transformer.method("visit_Import", "self, node, module=''", Transformer_visit_Import);
    transformer.method("visit_ImportFrom", "self, node", Transformer_visit_ImportFrom);
    transformer.method("visit_Name", "self, node", Transformer_visit_Name);
    transformer.method("visit_Attribute", "self, node", Transformer_visit_Attribute);
    Ref cls = transformer.build();
    m.add("Transformer", cls);

    m.add("transformer", call(cls));
    m.function("ast_parse", "code, safe_mode=True", ast_parse);
    m.add("ipytransformer", none());

    // The interactive instance, trimmed by ALLOWED_APIS; the environment is read once, here.
    Ref environ = getattr(os, ID(environ));
    if (eq(call_method(environ, ID(get), IDS("INNER_USER"), IDS("0")), IDS("0"))) {
        Ref interactive = call(cls);
        m.add("ipytransformer", interactive);
        Ref allowed_apis = call_method(environ, ID(get), IDS("ALLOWED_APIS"));
        m.add("allowed_apis", allowed_apis);
        Ref allowed = truth(allowed_apis) ? call_method(allowed_apis, ID(split), IDS(",")) : none();
        call_method(interactive, ID(reduce_dis), allowed);
    }
}

}  // namespace tavril_transformer

PyMODINIT_FUNC PyInit_transformer() {
    return host::init_module("tavril.utils.transformer", tavril_transformer::build);
}
