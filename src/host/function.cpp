// The native function type and the host-style argument binder.
#include "function.h"

#include <structmember.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "errors.h"
#include "kept.h"
#include "names.h"
#include "object.h"

namespace host {

// A host-style parameter list, parsed once from its text: positional-or-keyword names, then
// keyword-only names, with optional *args and **kwargs. The names are interned and owned.
class Params {
public:
    // Throws SystemError for a malformed text. Objects given beside the text are consumed left to
    // right, one for each "?" default.
    Params(const char *text, Defaults objects);
    ~Params() {
        for (PyObject *n : names_) Py_DECREF(n);
        for (PyObject *v : kwcache_values_) Py_XDECREF(v);
    }
    // Each Params owns references it drops in its destructor, so a copy would drop them twice.
    Params(const Params &) = delete;
    Params &operator=(const Params &) = delete;

    int total() const { return static_cast<int>(names_.size()); }
    int positional() const { return npos_; }

    // Fills `out`; false with the host's TypeError, naming the function's __qualname__.
    bool bind(NativeFn *fn, PyObject *const *args, size_t nargsf, PyObject *kwnames, Args &out) const {
        // The raw count may carry the vectorcall offset flag in its top bit, so it must be masked
        // off before it is compared or used as an index.
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        // A call with exactly the positional parameters, nothing else in play, binds in place.
        if (plain_ && !kwnames && nargs == npos_) {
            // The slots borrow the caller's references, which the vectorcall protocol keeps alive
            // for the length of the call.
            for (int i = 0; i < npos_; ++i) out.slot_[i] = args[i];
            return true;
        }
        if (!kwnames && fixed_ && nargs <= npos_) {
            // 1 means bound and -1 means an error is pending. 0 means nothing was raised and no
            // ownership is left behind, so bind_slow can start over from the same arguments.
            const int bound = bind_positional(fn, args, nargs, out);
            if (bound != 0) return bound > 0;
        }
        return bind_slow(fn, args, nargsf, kwnames, out);
    }
    // "(a, b=2, *args, c, **kw)", defaults shown by their repr.
    Ref text_signature(NativeFn *fn) const;
    // inspect.Signature of the parameters with the function's current defaults.
    Ref signature(NativeFn *fn) const;

    // Both hold values only between parsing and give_body(), which moves them into the function.
    // After that the function's own fields count, so that host code can replace them.
    Ref defaults;    // parsed positional defaults (tuple) or empty
    Ref kwdefaults;  // parsed keyword-only defaults (dict) or empty
    bool object_defaults = false;  // some default is an object given beside the text

private:
    int bind_positional(NativeFn *fn, PyObject *const *args, Py_ssize_t nargs, Args &out) const;
    bool bind_slow(NativeFn *fn, PyObject *const *args, size_t nargsf, PyObject *kwnames,
                   Args &out) const;
    int find(PyObject *keyword) const;
    void raise_missing(NativeFn *fn, const std::vector<int> &missing, const char *kind) const;

    // names_ and texts_ run in parallel, and a parameter's index there is also its slot in Args.
    // The first npos_ entries are positional, the rest keyword-only.
    std::vector<PyObject *> names_;  // owned, interned
    std::vector<std::string> texts_;
    int npos_ = 0;
    // Empty when the list has no such parameter. A bare * leaves varargs_ empty too, and shows
    // only in total() being greater than npos_.
    std::string varargs_, varkw_;
    // True when the list is positional parameters only: no *args, no **kwargs and nothing
    // keyword-only. This is what lets bind() copy the arguments straight across.
    bool plain_ = true;
    bool fixed_ = true;  // no *args, no **kwargs
    // The keyword-only defaults last read from __kwdefaults__, owned, valid while that dict
    // keeps the version tag it had then (a dict takes a fresh tag at every change).
    mutable PyObject *kwcache_dict_ = nullptr;  // compared by address only
    mutable std::uint64_t kwcache_version_ = 0;
    // Entry k belongs to parameter npos_ + k.
    mutable std::vector<PyObject *> kwcache_values_;
};

namespace {

// Filled by function_type() and looked at by is_native_function(), which does not create the type.
KeptObject g_type;  // one for the whole package: the toolkit is one shared library

// ---- parsing a parameter text ---------------------------------------------------------------

std::string strip(const std::string &s) {
    // b and e bound a half-open range, so a text of blanks only ends with b == e and gives an
    // empty string.
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\n' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\n' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

// The text split at its top-level commas (not inside brackets or quotes).
std::vector<std::string> split_params(const char *text) {
    // For example "a, b=(1, 2), *, c='x,y'" gives four pieces: "a", "b=(1, 2)", "*" and "c='x,y'".
    std::vector<std::string> out;
    std::string current;
    // One counter serves all three kinds of bracket; they are not matched against each other.
    int depth = 0;
    char quote = 0;
    for (const char *p = text; *p; ++p) {
        const char c = *p;
        if (quote) {
            // The backslash and the character after it are copied as a pair, so that an escaped
            // quote does not end the quoted text.
            if (c == '\\' && p[1]) {
                current += c;
                current += *++p;
                continue;
            }
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            --depth;
        } else if (c == ',' && depth == 0) {
            out.push_back(strip(current));
            current.clear();
            continue;
        }
        current += c;
    }
    current = strip(current);
    // An empty text gives no pieces, which is a function without parameters. A trailing comma, as
    // in "a,", gives a last empty piece, which the constructor refuses.
    if (!current.empty() || !out.empty()) out.push_back(current);
    return out;
}

// The casts matter: the character tests are undefined for a negative char, which a non-ASCII byte
// may be.
bool is_identifier(const std::string &s) {
    if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return true;
}

// A literal default: None, True, False, a plain int or quoted text without escapes here, and
// anything else through ast.literal_eval.
Ref literal(const std::string &text) {
    if (text == "None") return none();
    if (text == "True") return boolean(true);
    if (text == "False") return boolean(false);
    // The last condition asks that the next quote after the opening one is the closing one. A text
    // such as 'a' 'b' fails it (the next quote is at 2, the last at 6) and goes to literal_eval,
    // which joins the two parts.
    if (text.size() >= 2 && (text[0] == '\'' || text[0] == '"') && text.back() == text[0] &&
        text.find('\\') == std::string::npos &&
        text.find(text[0], 1) == text.size() - 1)
        return new_text(std::string_view(text).substr(1, text.size() - 2));
    char *end = nullptr;
    // strtoll reports overflow only through errno and does not reset it on success, so an old
    // value must be cleared first.
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // The whole text must be consumed and fit in a long long. "1.5" stops at the point, and a
    // longer integer sets ERANGE; both go on to literal_eval.
    if (!text.empty() && *end == 0 && errno == 0) return new_int(v);
    Ref literal_eval = import_from("ast", "literal_eval");
    return call(literal_eval, new_text(text));
}

// A bad list is a mistake in the native code that declares the function, not in a host call, hence
// SystemError rather than TypeError.
[[noreturn]] void bad_params(const char *text, const char *why) {
    raise(PyExc_SystemError, "parameter list \"%s\": %s", text, why);
}

}  // namespace

// For example "a, b=2, *, c=?" gives names a, b, c with npos_ 2, positional defaults (2,), and
// keyword-only defaults {c: the object given}. fixed_ is then true and plain_ false, because of c.
Params::Params(const char *text, Defaults objects) {
    const PyObject *const *next_object = objects.begin();
    std::vector<Ref> positional_defaults;
    std::vector<std::pair<int, Ref>> kwonly_defaults;
    bool kwonly = false, seen_default = false;
    for (const std::string &piece : split_params(text)) {
        if (piece.empty()) bad_params(text, "empty parameter");
        if (!varkw_.empty()) bad_params(text, "parameter after **kwargs");
        // Tested before the single star, since "**kw" begins with "*" as well.
        if (piece.rfind("**", 0) == 0) {
            varkw_ = strip(piece.substr(2));
            if (!is_identifier(varkw_)) bad_params(text, "bad **kwargs name");
            continue;
        }
        if (piece[0] == '*') {
            if (kwonly) bad_params(text, "second *");
            // From here on, names count as keyword-only, whether the star was bare or named.
            kwonly = true;
            varargs_ = strip(piece.substr(1));
            if (!varargs_.empty() && !is_identifier(varargs_)) bad_params(text, "bad *args name");
            continue;
        }
        // Only the first "=" separates name and default, so a default text may hold more of them.
        // Without one, eq is npos and substr takes the whole piece as the name.
        const size_t eq = piece.find('=');
        const std::string name = strip(piece.substr(0, eq));
        if (!is_identifier(name)) bad_params(text, "bad parameter name");
        for (const std::string &seen : texts_)
            if (seen == name) bad_params(text, "duplicate parameter name");
        Ref value;
        if (eq != std::string::npos) {
            const std::string dflt = strip(piece.substr(eq + 1));
            if (dflt == "?") {
                if (next_object == objects.end()) bad_params(text, "more '?' defaults than objects");
                value = Ref::borrow(const_cast<PyObject *>(*next_object++));
                object_defaults = true;
            } else {
                value = literal(dflt);
            }
        }
        if (kwonly) {
            // total() is still the count before this name is added, so it is the index the name is
            // about to get. A keyword-only parameter without a default may follow one with a
            // default, so the index has to be kept with the value.
            if (value) kwonly_defaults.emplace_back(total(), std::move(value));
        } else if (value) {
            seen_default = true;
            positional_defaults.push_back(std::move(value));
        } else if (seen_default) {
            bad_params(text, "parameter without a default follows one with a default");
        }
        // A parameter's index is used for its slot and for its bit in owned_, so the limit is
        // checked before the name is added.
        if (total() >= Args::kMaxParams) bad_params(text, "too many parameters");
        names_.push_back(intern(name.c_str()));
        texts_.push_back(name);
        if (!kwonly) ++npos_;
    }
    // The objects and the "?" marks must match one for one; the opposite mismatch is caught in the
    // loop.
    if (next_object != objects.end()) bad_params(text, "more objects than '?' defaults");
    // Also refuses "*, **kw", where no name stands between the star and **kw, as the host's own
    // syntax does.
    if (kwonly && varargs_.empty() && total() == npos_) bad_params(text, "bare * without keyword-only parameters");
    fixed_ = varargs_.empty() && varkw_.empty();
    plain_ = fixed_ && total() == npos_;
    if (!positional_defaults.empty()) {
        // The tuple holds only the parameters that have defaults. As those must come last, its end
        // lines up with the last positional parameter, and the binders count back from there.
        defaults = new_tuple(static_cast<Py_ssize_t>(positional_defaults.size()));
        for (size_t i = 0; i < positional_defaults.size(); ++i)
            tuple_set(defaults, static_cast<Py_ssize_t>(i), std::move(positional_defaults[i]));
    }
    if (!kwonly_defaults.empty()) {
        kwdefaults = new_dict();
        for (auto &[index, value] : kwonly_defaults) check(PyDict_SetItem(kwdefaults.get(), names_[index], value.get()));
    }
}

// Gives the index among positional and keyword-only names alike, or -1. The first pass compares
// addresses, which is enough for interned keywords written at a call site; the second finds equal
// texts that are other objects, such as keys built at run time and passed with **.
int Params::find(PyObject *keyword) const {
    const int n = total();
    for (int i = 0; i < n; ++i)
        if (names_[i] == keyword) return i;
    for (int i = 0; i < n; ++i)  // keyword names are always texts: comparing runs no host code
        if (PyUnicode_Compare(keyword, names_[i]) == 0) return i;
    return -1;
}

// Leaves the TypeError pending instead of throwing, so the caller must return false straight
// after. `missing` holds parameter indexes in order and must not be empty.
void Params::raise_missing(NativeFn *fn, const std::vector<int> &missing, const char *kind) const {
    // 'a' / 'a' and 'b' / 'a', 'b', and 'c', as the host lists them
    std::string list;
    for (size_t i = 0; i < missing.size(); ++i) {
        // With two names the only separator is " and ". With three, the one before i = 1 is ", "
        // and the one before i = 2 is ", and ".
        if (i > 0) list += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
        list += "'" + texts_[missing[i]] + "'";
    }
    Ref qualname = Ref::borrow(fn->qualname);  // formatting allocates: a finaliser may rename
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %s", qualname.get(),
                 static_cast<Py_ssize_t>(missing.size()), kind, missing.size() == 1 ? "" : "s",
                 list.c_str());
}

// Positional arguments only, the rest from the defaults: 1 when bound, -1 on an error raised
// by a look-up, 0 (nothing raised) when a parameter would stay unbound, which bind_slow then
// reports.
int Params::bind_positional(NativeFn *fn, PyObject *const *args, Py_ssize_t nargs, Args &out) const {
    // bind() has already made sure that nargs is at most npos_, so every argument has a slot.
    for (Py_ssize_t i = 0; i < nargs; ++i) out.slot_[i] = args[i];
    if (nargs < npos_) {
        PyObject *defaults = fn->defaults;
        const Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults) : 0;
        // With parameters a, b=1, c=2 this is 3 - 2 = 1. A call with one argument fills slots 1
        // and 2 from tuple items 0 and 1; a call with none is below 1 and returns 0.
        const Py_ssize_t first_default = npos_ - ndefaults;
        if (nargs < first_default) return 0;
        // Held: anything that allocates may run a finaliser that replaces __defaults__; a tuple
        // never changes, so its items stay put while it is held.
        out.defaults_ = Ref::borrow(defaults);
        for (Py_ssize_t i = nargs; i < npos_; ++i) out.slot_[i] = PyTuple_GET_ITEM(defaults, i - first_default);
    }
    const int n = total();
    if (n == npos_) return 1;
    PyObject *kwdefaults = fn->kwdefaults;
    if (!kwdefaults) return 0;
    // The tag tells a changed dict from the one remembered, and also a new dict that happens to
    // lie at the old address. A dict subclass is looked up afresh at each call.
    if (kwdefaults == kwcache_dict_ && Py_IS_TYPE(kwdefaults, &PyDict_Type) &&
        reinterpret_cast<PyDictObject *>(kwdefaults)->ma_version_tag == kwcache_version_) {
        for (int i = npos_; i < n; ++i) out.slot_[i] = Py_NewRef(kwcache_values_[i - npos_]);
        // Marks slots npos_ to n - 1 as owned. With npos_ 2 and n 4 it is (16 - 1) & ~(4 - 1) =
        // 12, bits 2 and 3. For n = 32 the shift would be undefined, so 0u - 1 supplies all the
        // bits.
        out.owned_ |= ((n == 32 ? 0u : 1u << n) - 1) & ~((1u << npos_) - 1);
        return 1;
    }
    Ref held = Ref::borrow(kwdefaults);  // a look-up may compare keys, whose __eq__ may replace it
    for (int i = npos_; i < n; ++i) {
        // Gives a borrowed reference; null means either absent or a failed look-up, and only the
        // pending error tells them apart.
        PyObject *dflt = PyDict_GetItemWithError(kwdefaults, names_[i]);
        if (!dflt) {
            if (PyErr_Occurred()) return -1;  // Args lets go of what it holds
            // bind_slow clears the slots without releasing them, so the references taken so far
            // must be dropped here and their bits cleared. Otherwise they would leak or be dropped
            // for slots that no longer hold them.
            for (int j = npos_; j < i; ++j) Py_DECREF(out.slot_[j]);
            out.owned_ = 0;
            return 0;
        }
        out.slot_[i] = Py_NewRef(dflt);  // owned at once, before anything else runs
        out.owned_ |= 1u << i;
    }
    if (Py_IS_TYPE(kwdefaults, &PyDict_Type)) {
        // Remember them; the old ones are dropped last, with the cache already consistent.
        std::vector<PyObject *> old(kwcache_values_.begin(), kwcache_values_.end());
        // The cache takes references of its own, since those in the slots belong to this one call.
        kwcache_values_.assign(out.slot_ + npos_, out.slot_ + n);
        for (PyObject *v : kwcache_values_) Py_INCREF(v);
        kwcache_dict_ = kwdefaults;
        kwcache_version_ = reinterpret_cast<PyDictObject *>(kwdefaults)->ma_version_tag;
        for (PyObject *v : old) Py_DECREF(v);
    }
    return 1;
}

// Kept out of line: the calling trampoline stays small for the plain call.
[[gnu::noinline]] bool Params::bind_slow(NativeFn *fn, PyObject *const *args, size_t nargsf,
                                         PyObject *kwnames, Args &out) const {
    // Handles every form of call: it places positional arguments, then keywords, then fills from
    // defaults, and reports the first kind of mistake found in that order. On false an error is
    // pending, and what was already put in `out` stays there for Args to release.
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    const int n = total();
    // From here null means "not given yet". The checks for duplicates and for missing arguments
    // both rely on it, and an earlier bind_positional may have left values behind.
    for (int i = 0; i < n; ++i) out.slot_[i] = nullptr;

    // For "a, b, *args" called with 1, 2, 3, 4, taken is 2 and the extra tuple gets 2 items, 3 and
    // 4. With no extras it is an empty tuple, not null.
    const Py_ssize_t taken = nargs < npos_ ? nargs : npos_;
    for (Py_ssize_t i = 0; i < taken; ++i) out.slot_[i] = args[i];
    if (!varargs_.empty()) {
        out.varargs.reset(PyTuple_New(nargs - taken));
        if (!out.varargs) return false;
        for (Py_ssize_t i = taken; i < nargs; ++i)
            PyTuple_SET_ITEM(out.varargs.get(), i - taken, Py_NewRef(args[i]));
    }
    if (!varkw_.empty()) {
        out.varkw.reset(PyDict_New());
        if (!out.varkw) return false;
    }
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        // The vectorcall layout puts keyword values right after the positional ones, in the order
        // of kwnames.
        PyObject *value = args[nargs + k];
        const int at = find(key);
        // An unknown keyword is collected when the list has **kwargs and is an error otherwise;
        // out.varkw is set only in the first case.
        if (at < 0) {
            if (!out.varkw) {
                Ref qualname = Ref::borrow(fn->qualname);
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                             qualname.get(), key);
                return false;
            }
            if (PyDict_SetItem(out.varkw.get(), key, value) < 0) return false;
        } else if (out.slot_[at]) {
            // The slot was filled by a positional argument or an earlier keyword: for parameter a,
            // a call f(1, a=2) ends here.
            Ref qualname = Ref::borrow(fn->qualname);
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                         qualname.get(), key);
            return false;
        } else {
            out.slot_[at] = value;
        }
    }

    // Held from here on: anything that allocates may run a finaliser that replaces them.
    Ref defaults = Ref::borrow(fn->defaults);
    const Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults.get()) : 0;
    // Checked after the keywords are placed, because the message also counts the keyword-only
    // arguments given.
    if (nargs > npos_ && varargs_.empty()) {
        Py_ssize_t kwonly_given = 0;
        for (int i = npos_; i < n; ++i) kwonly_given += out.slot_[i] != nullptr;
        // For "a, b=1" called with three arguments the text reads "takes from 1 to 2 positional
        // arguments but 3 were given"; without defaults it is the single number.
        Ref sig{ndefaults ? PyUnicode_FromFormat("from %zd to %d", npos_ - ndefaults, npos_)
                          : PyUnicode_FromFormat("%d", npos_)};
        if (!sig) return false;
        // For "a, *, k" called as f(1, 2, k=3) the message becomes "takes 1 positional argument
        // but 2 positional arguments (and 1 keyword-only argument) were given". With no
        // keyword-only argument given this part is empty.
        Ref kwonly_sig{kwonly_given
                           ? PyUnicode_FromFormat(
                                 " positional argument%s (and %zd keyword-only argument%s)",
                                 nargs != 1 ? "s" : "", kwonly_given, kwonly_given != 1 ? "s" : "")
                           : PyUnicode_FromString("")};
        if (!kwonly_sig) return false;
        const bool plural = ndefaults ? true : npos_ != 1;
        Ref qualname = Ref::borrow(fn->qualname);
        PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given",
                     qualname.get(), sig.get(), plural ? "s" : "", nargs, kwonly_sig.get(),
                     nargs == 1 && !kwonly_given ? "was" : "were");
        return false;
    }

    std::vector<int> missing;
    const Py_ssize_t first_default = npos_ - ndefaults;
    // Starts at nargs, since the slots before it were filled by position. A slot filled by keyword
    // is not missing, nor is one a default will cover. With more arguments than positional
    // parameters the loop does not run.
    for (Py_ssize_t i = nargs; i < npos_; ++i)
        if (!out.slot_[i] && i < first_default) missing.push_back(static_cast<int>(i));
    if (!missing.empty()) {
        raise_missing(fn, missing, "positional");
        return false;
    }
    if (ndefaults) {
        // __defaults__ may be set to a tuple longer than the parameter list. With 2 parameters and
        // 3 defaults first_default is -1, so the loop starts at 0 and slot 0 takes item 1: the
        // surplus at the front is ignored.
        for (Py_ssize_t i = first_default < 0 ? 0 : first_default; i < npos_; ++i)
            if (!out.slot_[i]) out.slot_[i] = PyTuple_GET_ITEM(defaults.get(), i - first_default);
        // The slots only borrow the tuple's items, so the tuple must live as long as the bound
        // arguments do.
        out.defaults_ = std::move(defaults);  // a tuple never changes: its items stay put
    }
    if (n > npos_) {
        Ref kwdefaults = Ref::borrow(fn->kwdefaults);
        for (int i = npos_; i < n; ++i) {
            if (out.slot_[i]) continue;
            // Unlike the items of the defaults tuple, a dict's values can be replaced while the
            // body runs, so each one used gets a reference of its own, marked in owned_.
            PyObject *dflt = kwdefaults ? PyDict_GetItemWithError(kwdefaults.get(), names_[i]) : nullptr;
            if (dflt) {
                out.slot_[i] = Py_NewRef(dflt);  // owned at once, before anything else runs
                out.owned_ |= 1u << i;
            } else if (PyErr_Occurred()) {
                return false;
            } else {
                missing.push_back(i);
            }
        }
    }
    // Here the list can hold only keyword-only names, because missing positional ones have already
    // returned. All of them are reported at once.
    if (!missing.empty()) {
        raise_missing(fn, missing, "keyword-only");
        return false;
    }
    return true;
}

// Built anew at each call from the function's current defaults, so a changed __defaults__ shows.
// For names a, b, c with b=2 and c=3 keyword-only after b, the text is "(a, b=2, *, c=3)".
Ref Params::text_signature(NativeFn *fn) const {
    if (object_defaults) return none();  // inspect reads the __signature__ made with the function
    // Held: a default's __repr__ may replace __defaults__ or __kwdefaults__.
    Ref defaults = Ref::borrow(fn->defaults);
    Ref kwdefaults = Ref::borrow(fn->kwdefaults);
    std::string text = "(";
    bool first = true;
    auto sep = [&]() {
        if (!first) text += ", ";
        first = false;
    };
    auto append_default = [&](PyObject *value) {
        // The value may sit in a dict that its own __repr__ changes, so it is held while repr
        // runs.
        Ref held = Ref::borrow(value);
        Ref r = repr(held);
        text += "=";
        text += utf8(r);
    };
    const Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults.get()) : 0;
    for (int i = 0; i < npos_; ++i) {
        sep();
        text += texts_[i];
        // The position in the defaults tuple, counted so that its last item falls on the last
        // positional parameter. It is negative for a parameter without a default.
        const Py_ssize_t d = i - (npos_ - ndefaults);
        if (d >= 0 && d < ndefaults) append_default(PyTuple_GET_ITEM(defaults.get(), d));
    }
    if (!varargs_.empty()) {
        sep();
        text += "*" + varargs_;
    } else if (total() > npos_) {
        // A bare star is written only when keyword-only names follow and no *args already
        // separates them.
        sep();
        text += "*";
    }
    for (int i = npos_; i < total(); ++i) {
        sep();
        text += texts_[i];
        if (kwdefaults) {
            Ref d = dict_get(kwdefaults, names_[i]);
            if (d) append_default(d.get());
        }
    }
    if (!varkw_.empty()) {
        sep();
        text += "**" + varkw_;
    }
    text += ")";
    return new_text(std::string_view(text));
}

// Passes the default objects themselves instead of their repr, which is why give_body() uses it
// for defaults that cannot be written as text.
Ref Params::signature(NativeFn *fn) const {
    Ref inspect = import_module("inspect");
    Ref Parameter = getattr(inspect, ID(Parameter));
    Ref empty = getattr(Parameter, ID(empty));
    Ref defaults = Ref::borrow(fn->defaults);
    Ref kwdefaults = Ref::borrow(fn->kwdefaults);
    Ref params = new_list();
    auto add = [&](PyObject *name, PyObject *kind_name, PyObject *dflt) {
        Ref kind = getattr(Parameter, kind_name);
        // Parameter.empty stands for "no default", so that a default of None stays distinct from
        // none at all.
        list_append(params, call_kw(Parameter, {name, kind}, {{ID(default), dflt ? dflt : empty.get()}}));
    };
    const Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults.get()) : 0;
    for (int i = 0; i < npos_; ++i) {
        const Py_ssize_t d = i - (npos_ - ndefaults);
        add(names_[i], ID(POSITIONAL_OR_KEYWORD), d >= 0 && d < ndefaults ? PyTuple_GET_ITEM(defaults.get(), d) : nullptr);
    }
    // Signature insists on this order of kinds: positional, *args, keyword-only, **kwargs.
    if (!varargs_.empty()) add(intern(varargs_.c_str()), ID(VAR_POSITIONAL), nullptr);
    for (int i = npos_; i < total(); ++i) {
        Ref d = kwdefaults ? dict_get(kwdefaults, names_[i]) : Ref();
        add(names_[i], ID(KEYWORD_ONLY), d.get());
    }
    if (!varkw_.empty()) add(intern(varkw_.c_str()), ID(VAR_KEYWORD), nullptr);
    return call(getattr(inspect, ID(Signature)), params);
}

namespace {

// ---- the type -------------------------------------------------------------------------------

PyObject *nf_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);  // Cls.f is f itself
    // Through an instance the function becomes a bound method, so that the instance arrives as the
    // first argument.
    return PyMethod_New(self, obj);
}

// Serves both __name__ and __qualname__: the closure pointer in nf_getset carries the byte offset
// of the field.
PyObject *nf_str_get(PyObject *o, void *offset) {
    PyObject *v = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(o) + (size_t)offset);
    return Py_NewRef(v ? v : Py_None);
}

int nf_str_set(PyObject *o, PyObject *v, void *offset) {
    // Deleting the attribute arrives as a null value and is refused as well, so these setters
    // cannot leave a name empty.
    if (v == nullptr || !PyUnicode_Check(v)) {
        const char *which = (size_t)offset == offsetof(NativeFn, name) ? "__name__" : "__qualname__";
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", which);
        return -1;
    }
    // Stores the new value before dropping the old one, since the drop may run code that reads
    // this field.
    Py_XSETREF(*reinterpret_cast<PyObject **>(reinterpret_cast<char *>(o) + (size_t)offset),
               Py_NewRef(v));
    return 0;
}

PyObject *nf_defaults_get(PyObject *o, void *) {
    PyObject *v = as_native(o)->defaults;
    return Py_NewRef(v ? v : Py_None);
}

int nf_defaults_set(PyObject *o, PyObject *v, void *) {
    // Setting None and deleting the attribute both end as null, which the binders read as no
    // defaults.
    if (v == Py_None) v = nullptr;
    if (v && !PyTuple_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    Py_XSETREF(as_native(o)->defaults, Py_XNewRef(v));
    return 0;
}

PyObject *nf_kwdefaults_get(PyObject *o, void *) {
    PyObject *v = as_native(o)->kwdefaults;
    return Py_NewRef(v ? v : Py_None);
}

int nf_kwdefaults_set(PyObject *o, PyObject *v, void *) {
    if (v == Py_None) v = nullptr;
    if (v && !PyDict_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    // No cache needs clearing here: bind_positional compares the dict's address and version tag
    // and so notices the replacement. Changes made inside the dict later are noticed by the tag.
    Py_XSETREF(as_native(o)->kwdefaults, Py_XNewRef(v));
    return 0;
}

PyObject *nf_text_signature_get(PyObject *o, void *) {
    return guard([o] {
        NativeFn *fn = as_native(o);
        // Only functions made with a parameter list have params; a raw function answers with the
        // text it was given, or None.
        if (fn->params) return fn->params->text_signature(fn);
        return Ref::borrow(fn->text_sig ? fn->text_sig : Py_None);
    });
}

// Pickled by reference, as host functions are: the name is looked up in __module__.
PyObject *nf_reduce(PyObject *o, PyObject *) {
    PyObject *q = as_native(o)->qualname;
    return Py_NewRef(q ? q : Py_None);
}

PyObject *nf_repr(PyObject *o) {
    Ref qualname = Ref::borrow(as_native(o)->qualname);
    return PyUnicode_FromFormat("<function %S at %p>", qualname.get(), o);
}

int nf_traverse(PyObject *o, visitproc visit, void *arg) {
    NativeFn *fn = as_native(o);
    // An instance of a heap type owns a reference to its type, which the collector must be told
    // about.
    Py_VISIT(Py_TYPE(o));
    Py_VISIT(fn->dict);
    Py_VISIT(fn->name);
    Py_VISIT(fn->qualname);
    Py_VISIT(fn->module);
    Py_VISIT(fn->doc);
    Py_VISIT(fn->defaults);
    Py_VISIT(fn->kwdefaults);
    Py_VISIT(fn->text_sig);
    Py_VISIT(fn->globals);
    Py_VISIT(fn->builtins);
    Py_VISIT(fn->data);
    Py_VISIT(fn->owner);
    return 0;
}

// The fields match those nf_traverse visits after the type; a new object field belongs in both, or
// cycles through it are not found or not broken. nf_dealloc uses this too, so it must cope with
// fields that are already null.
int nf_clear(PyObject *o) {
    NativeFn *fn = as_native(o);
    Py_CLEAR(fn->dict);
    Py_CLEAR(fn->name);
    Py_CLEAR(fn->qualname);
    Py_CLEAR(fn->module);
    Py_CLEAR(fn->doc);
    Py_CLEAR(fn->defaults);
    Py_CLEAR(fn->kwdefaults);
    Py_CLEAR(fn->text_sig);
    Py_CLEAR(fn->globals);
    Py_CLEAR(fn->builtins);
    Py_CLEAR(fn->data);
    Py_CLEAR(fn->owner);
    return 0;
}

// The order matters. Untracking comes first so that the collector does not meet a half-cleared
// object, and weak references go while the fields are still there. The type is released last,
// because its tp_free is needed to free the memory.
void nf_dealloc(PyObject *o) {
    PyTypeObject *tp = Py_TYPE(o);
    PyObject_GC_UnTrack(o);
    if (as_native(o)->weakrefs) PyObject_ClearWeakRefs(o);
    nf_clear(o);
    delete as_native(o)->params;
    tp->tp_free(o);
    Py_DECREF(tp);
}

// The vectorcall entry for functions with a parameter list. C++ exceptions must not pass into the
// interpreter's C code, so everything that binds or runs the body is inside the try and leaves as
// a pending error with a null result.
PyObject *bound_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    NativeFn *fn = as_native(self);
    detail::CallLevel level;
    if (!level.entered()) return nullptr;
    Args bound;
    try {
        if (!fn->params->bind(fn, args, nargsf, kwnames, bound)) return nullptr;
        Ref result = fn->body(fn, bound);
        // The interpreter requires a null result to come with an error, so a body that returns an
        // empty Ref without raising gets one here.
        if (!result && !PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "native function returned no result and no error");
        return result.release();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

// Hands the arguments over unparsed. There is no try here, so a raw function must turn its own C++
// exceptions into a pending error and a null result.
PyObject *raw_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    detail::CallLevel level;
    if (!level.entered()) return nullptr;
    return as_native(self)->raw(self, args, nargsf, kwnames);
}

// The three offset entries are read when the type is built from its spec: they tell the
// interpreter where each instance keeps its call pointer, its __dict__ and its weak reference
// list.
PyMemberDef nf_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(NativeFn, call), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(NativeFn, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(NativeFn, weakrefs), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(NativeFn, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(NativeFn, doc), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyGetSetDef nf_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__name__", nf_str_get, nf_str_set, nullptr, (void *)offsetof(NativeFn, name)},
    {"__qualname__", nf_str_get, nf_str_set, nullptr, (void *)offsetof(NativeFn, qualname)},
    {"__defaults__", nf_defaults_get, nf_defaults_set, nullptr, nullptr},
    {"__kwdefaults__", nf_kwdefaults_get, nf_kwdefaults_set, nullptr, nullptr},
    {"__text_signature__", nf_text_signature_get, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef nf_methods[] = {{"__reduce__", nf_reduce, METH_NOARGS, nullptr},
                            {nullptr, nullptr, 0, nullptr}};

// PyVectorcall_Call makes the tuple-and-dict way of calling go through the same per-instance call
// pointer as a vectorcall.
PyType_Slot nf_slots[] = {{Py_tp_call, (void *)PyVectorcall_Call},
                          {Py_tp_descr_get, (void *)nf_descr_get},
                          {Py_tp_repr, (void *)nf_repr},
                          {Py_tp_traverse, (void *)nf_traverse},
                          {Py_tp_clear, (void *)nf_clear},
                          {Py_tp_dealloc, (void *)nf_dealloc},
                          {Py_tp_members, nf_members},
                          {Py_tp_getset, nf_getset},
                          {Py_tp_methods, nf_methods},
                          {0, nullptr}};

// Py_TPFLAGS_METHOD_DESCRIPTOR lets obj.f() call f(obj, ...) without building the bound method;
// the interpreter specialises that call site only for descriptors of an immutable type. Like the
// host's builtin function type, it cannot be instantiated from host code.
PyType_Spec nf_spec = {"tavril.native_function", sizeof(NativeFn), 0,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                           Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
                           Py_TPFLAGS_DISALLOW_INSTANTIATION,
                       nf_slots};

// Made by the first module loaded; modules loading in other threads meanwhile may make one too,
// and all of them take the one kept.
PyTypeObject *function_type() {
    return reinterpret_cast<PyTypeObject *>(g_type.get([] { return check(PyType_FromSpec(&nf_spec)); }));
}

// The result has no `call` yet and must go through give_body() or give_raw_call() before it is
// handed out. As the memory starts zeroed, a failure halfway can free the object with its
// remaining fields null.
Ref alloc_function(PyObject *module_name, PyObject *globals, PyObject *builtins, const char *name,
                   const char *doc, const char *qualname) {
    PyTypeObject *tp = function_type();
    Ref self = check(tp->tp_alloc(tp, 0));  // zeroed and GC-tracked
    NativeFn *fn = as_native(self.get());
    fn->name = new_text(name).release();
    fn->qualname = new_text(qualname ? qualname : name).release();
    fn->module = Py_NewRef(module_name);
    fn->doc = (doc ? new_text(doc) : none()).release();
    fn->globals = Py_NewRef(globals);
    fn->builtins = Py_NewRef(builtins);
    fn->data = Py_NewRef(Py_None);
    return self;
}

Ref alloc_function(PyObject *module, const char *name, const char *doc, const char *qualname) {
    Ref module_name = check(PyModule_GetNameObject(module));
    // A module made by a native initialiser has no __builtins__: like a host function defined
    // there, it uses the interpreter's own builtins, whoever calls it later.
    PyObject *globals = PyModule_GetDict(module);
    // PyModule_GetDict gives a borrowed reference, which the other overload turns into one the
    // function owns.
    if (!globals) fail();
    return alloc_function(module_name.get(), globals, builtins_dict(), name, doc, qualname);
}

// A def run inside `outer`: the same globals and builtins, and, as the host takes it when the
// def runs, __module__ from the globals' __name__ (None when there is none).
Ref alloc_local_function(NativeFn *outer, const char *name, const char *qualname) {
    // Borrowed as well. Null without a pending error only means the globals have no __name__.
    PyObject *found = PyDict_GetItemWithError(outer->globals, ID(__name__));
    if (!found && PyErr_Occurred()) fail();
    Ref module_name = Ref::borrow(found ? found : Py_None);
    return alloc_function(module_name.get(), outer->globals, outer->builtins, name, nullptr, qualname);
}

// Makes a new function call `body` with its arguments bound by the parameter text.
void give_body(PyObject *self, const char *params, Body body, Defaults defaults) {
    NativeFn *fn = as_native(self);
    // Owned by the function from here on and deleted in nf_dealloc.
    fn->params = new Params(params, defaults);
    // The parsed defaults move out of Params into the function, where the attributes __defaults__
    // and __kwdefaults__ read and replace them.
    fn->defaults = fn->params->defaults.release();
    fn->kwdefaults = fn->params->kwdefaults.release();
    fn->body = body;
    fn->call = bound_call;
    if (fn->params->object_defaults) {
        // inspect.signature cannot read such a default out of a text: give this function its
        // own __signature__ (in its __dict__, so that a wrapper's unwrap is not stopped).
        Ref sig = fn->params->signature(fn);
        // Creates the function's __dict__ when it does not have one yet.
        Ref dict = check(PyObject_GenericGetDict(self, nullptr));
        setitem(dict, ID(__signature__), sig);
    }
}

// Makes a new function take its raw vectorcall arguments.
void give_raw_call(PyObject *self, vectorcallfunc call, const char *text_sig) {
    NativeFn *fn = as_native(self);
    // `params` stays null, which is how __text_signature__ knows to answer with the stored text.
    fn->raw = call;
    fn->call = raw_call;
    fn->text_sig = (text_sig ? new_text(text_sig) : none()).release();
}

}  // namespace

Ref new_function(PyObject *module, const char *name, const char *params, Body body, const char *doc,
                 Defaults defaults, const char *qualname) {
    Ref self = alloc_function(module, name, doc, qualname);
    give_body(self.get(), params, body, defaults);
    return self;
}

Ref new_raw_function(PyObject *module, const char *name, vectorcallfunc call, const char *text_sig,
                     const char *doc, const char *qualname) {
    Ref self = alloc_function(module, name, doc, qualname);
    give_raw_call(self.get(), call, text_sig);
    return self;
}

// `data` carries what the host's def would capture from its surroundings, for the body to read
// back. No default objects can be given, so a "?" in the parameter text is refused.
Ref new_local_function(NativeFn *outer, const char *name, const char *qualname, const char *params,
                       Body body, Obj data) {
    Ref self = alloc_local_function(outer, name, qualname);
    give_body(self.get(), params, body, {});
    set_data(self, data);
    return self;
}

Ref new_local_raw_function(NativeFn *outer, const char *name, const char *qualname,
                           vectorcallfunc call, const char *text_sig, Obj data) {
    Ref self = alloc_local_function(outer, name, qualname);
    give_raw_call(self.get(), call, text_sig);
    set_data(self, data);
    return self;
}

// False as long as no function has been made, without creating the type. Comparing the exact type
// is enough, because the type does not allow subclasses.
bool is_native_function(PyObject *o) {
    PyObject *type = g_type.peek();
    return type && Py_IS_TYPE(o, reinterpret_cast<PyTypeObject *>(type));
}

void set_data(Obj fn, Obj data) {
    if (!is_native_function(fn)) raise(PyExc_TypeError, "set_data: not a native function");
    // The new value is in place before the old one is dropped, because the drop may run code that
    // reaches this function again.
    PyObject *old = as_native(fn)->data;
    as_native(fn)->data = Py_NewRef(data.get());
    Py_XDECREF(old);
}

// Does not check the type as set_data() does, so `fn` must be a native function. The reference to
// the class is a strong one; nf_traverse reports it, so a cycle between class and function can be
// collected.
void detail::set_owner(PyObject *fn, PyObject *cls) {
    PyObject *old = as_native(fn)->owner;
    as_native(fn)->owner = Py_NewRef(cls);
    Py_XDECREF(old);
}

// Gives a borrowed reference, good while the function keeps its owner. Throws when set_owner() has
// not been called.
PyObject *owner_class(NativeFn *fn) {
    if (!fn->owner) raise(PyExc_SystemError, "function is not a member of a built class");
    return fn->owner;
}

// Looks in the globals first and then in the builtins, at each call, so a name rebound by host
// code takes effect at once. A miss in both is the host's NameError.
Ref global(NativeFn *fn, PyObject *name) {
    PyObject *v = PyDict_GetItemWithError(fn->globals, name);
    // A failed look-up in the globals must not go on to the builtins with its error still pending.
    if (!v && !PyErr_Occurred()) v = PyDict_GetItemWithError(fn->builtins, name);
    if (v) return Ref::borrow(v);
    if (PyErr_Occurred()) fail();
    Ref message = check(PyUnicode_FromFormat("name '%U' is not defined", name));
    Ref exc = call(PyExc_NameError, message);
    // The host sets this attribute on its own NameError too, and code that handles the error may
    // read it.
    setattr(exc, ID(name), name);
    raise_obj(exc);
}

// Environment is found through the function's globals, so a replacement put there by host code is
// used, and a module that lacks the name gets a NameError.
Ref run_environment(NativeFn *fn) { return call_method(global(fn, ID(Environment)), ID(get_instance)); }

}  // namespace host
