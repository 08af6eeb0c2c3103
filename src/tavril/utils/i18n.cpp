// tavril.utils.i18n: the process-wide translations object and `gettext`, through which every
// message meant for a strategy's author passes before it is shown or raised.
#include "host/host.h"

namespace {
using namespace host;

// NullTranslations()
Ref untranslated(NativeFn *fn) { return call(global(fn, ID(NullTranslations))); }

// ---- Localization ---------------------------------------------------------------------------

// def __init__(self, trans=None):
//     self.trans = NullTranslations() if trans is None else trans
Ref Localization_init(NativeFn *fn, Args &a) {
    PyObject *trans = a[1];
    setattr(a[0], ID(trans), trans == Py_None ? untranslated(fn) : Ref::borrow(trans));
    return none();
}

// os.path.join(os.path.dirname(os.path.abspath(__file__)), "translations"): the catalogue
// folder beside this module's file.
Ref default_folder(NativeFn *fn) {
    Ref path = getattr(global(fn, ID(os)), ID(path));
    Ref file = call_method(path, ID(abspath), global(fn, ID(__file__)));
    return call_method(path, ID(join), call_method(path, ID(dirname), file), ID(translations));
}

// locales[0].lower()
Ref first_lowered(PyObject *locales) { return call_method(getitem(locales, INT(0)), ID(lower)); }

// def set_locale(self, locales, trans_dir=None):
//     if locales[0] is None or "en" in locales[0].lower():
//         self.trans = NullTranslations()
//         return
//     if "cn" in locales[0].lower():
//         locales = ["zh_Hans_CN"]
//     try:
//         if trans_dir is None:
//             trans_dir = <the folder beside this module>
//         self.trans = translation(domain="messages", localedir=trans_dir, languages=locales)
//     except Exception as e:
//         system_log.debug(e)
//         self.trans = NullTranslations()
Ref Localization_set_locale(NativeFn *fn, Args &a) {
    PyObject *self = a[0];
    Ref locales = Ref::borrow(a[1]);
    if (getitem(locales, INT(0)).get() == Py_None ||
        contains(first_lowered(locales.get()), ID(en))) {
        setattr(self, ID(trans), untranslated(fn));
        return none();
    }
    if (contains(first_lowered(locales.get()), ID(cn))) locales = list({ID(zh_Hans_CN)});
    try {
        Ref folder = a[2] == Py_None ? default_folder(fn) : Ref::borrow(a[2]);
        Ref trans = call_kw(global(fn, ID(translation)), {},
                            {{ID(domain), ID(messages)}, {ID(localedir), folder},
                             {ID(languages), locales}});
        setattr(self, ID(trans), trans);
    } catch (Error &) {
        if (!pending(PyExc_Exception)) throw;
        Caught caught;
        call_method(global(fn, ID(system_log)), ID(debug), caught.get());
        setattr(self, ID(trans), untranslated(fn));
    }
    return none();
}

// ---- gettext ----------------------------------------------------------------------------------

// def gettext(message):
//     return to_utf8(localization.trans.gettext(message))
// Both names are read at each call: the runner switches the translations after modules that
// imported gettext have loaded.
Ref gettext(NativeFn *fn, Args &a) {
    Ref to_utf8 = global(fn, ID(to_utf8));
    Ref trans = getattr(global(fn, ID(localization)), ID(trans));
    return call(to_utf8, call_method(trans, ID(gettext), a[0]));
}

// ---- module ---------------------------------------------------------------------------------

void build(Module &m) {
    import_module("os.path");
    m.add("os", import_module("os"));
    m.add("NullTranslations", import_from("gettext", "NullTranslations"));
    m.add("translation", import_from("gettext", "translation"));
    m.add("system_log", import_from("tavril.utils.logger", "system_log"));
    m.add("to_utf8", import_from("tavril.utils.compat", "to_utf8"));

    ClassBuilder localization(m, "Localization");
    localization.method("__init__", "self, trans=None", Localization_init);
    localization.method("set_locale", "self, locales, trans_dir=None", Localization_set_locale);
    Ref cls = localization.build();
    m.add("Localization", cls);
    m.add("localization", call(cls));

    m.function("gettext", "message", gettext);
}

}  // namespace

PyMODINIT_FUNC PyInit_i18n() { return host::init_module("tavril.utils.i18n", build); }
