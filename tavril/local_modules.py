"""A strategy's local modules: the modules of its own folder, imported from there while its run
lasts, and a caller's modules of the same names put aside meanwhile."""
import os
import sys

__all__ = ["LocalModules"]


# where the interpreter's own modules and installed packages live: a module there is never one of
# a strategy's local modules
_LIBRARY_PREFIXES = tuple(sorted({os.path.realpath(prefix) + os.sep for prefix in (
    sys.prefix, sys.base_prefix, sys.exec_prefix, sys.base_exec_prefix)}))


class LocalModules(object):
    """The strategy's folder first on the import path while a run lasts, as for a script, and the
    modules of that folder the run's own: a module of the caller's with the name of one of them
    (a ``helper`` the calling script imported) is put aside while the run lasts, and what the run
    imported from the folder (through symbolic links too, and plain folders without
    ``__init__.py``) leaves ``sys.modules`` after it, so that the next run imports those of its
    own folder."""

    def __init__(self, folder):
        self.folder = folder
        self.before = {}
        self.aside = {}

    def __enter__(self):
        names, portions = _module_names(self.folder)
        # a plain folder of the strategy's wins over a namespace package of the caller's, whose
        # portion lies later on the import path, as a module or a regular package wins over any
        namespaces = {name for name in portions if _is_namespace(sys.modules.get(name))}
        self.aside = {name: module for name, module in list(sys.modules.items())
                      if name.partition(".")[0] in names | namespaces
                      and not _is_library(module)}
        for name in self.aside:
            del sys.modules[name]
        self.before = dict(sys.modules)
        sys.path.insert(0, self.folder)
        return self

    def __exit__(self, *exc):
        if self.folder in sys.path:
            sys.path.remove(self.folder)
        for name, module in list(sys.modules.items()):
            if self.before.get(name) is not module and _in_folder(module, name, self.folder):
                del sys.modules[name]
        for name, module in self.aside.items():
            sys.modules.setdefault(name, module)
        return False


def _module_names(folder):
    """The names of the modules and packages a folder holds, as an import finds them first, and
    those of its plain folders (without ``__init__.py``), which an import takes as portions of
    namespace packages."""
    names, portions = set(), set()
    try:
        entries = os.listdir(folder)
    except OSError:
        return names, portions
    for entry in entries:
        stem, dot, suffix = entry.partition(".")
        if suffix == "py" and stem.isidentifier():
            names.add(stem)
        elif not dot and entry.isidentifier() and os.path.isdir(os.path.join(folder, entry)):
            is_package = os.path.isfile(os.path.join(folder, entry, "__init__.py"))
            (names if is_package else portions).add(entry)
    return names, portions


def _is_namespace(module):
    """Whether a module is a namespace package: one that spans folders, with no file of its
    own."""
    found = getattr(module, "__spec__", None)
    return (found is not None and found.origin is None
            and found.submodule_search_locations is not None)


def _is_library(module):
    """Whether a module is built in, or lives with the interpreter or its installed packages."""
    places = [getattr(module, "__file__", None)]
    places.extend(getattr(getattr(module, "__spec__", None), "submodule_search_locations", None)
                  or ())
    places = [place for place in places if isinstance(place, str)]
    return all(os.path.realpath(place).startswith(_LIBRARY_PREFIXES) for place in places)


def _in_folder(module, name, folder):
    """Whether `module`, imported as `name`, was found in `folder`: its file, or for a package
    without one the folders it spans, lies below folder/top, top being the first part of
    `name`, as the path reads (through any symbolic link) or once resolved."""
    places = [getattr(module, "__file__", None)]
    found = getattr(module, "__spec__", None)
    places.extend(getattr(found, "submodule_search_locations", None) or ())
    top = name.partition(".")[0]
    roots = {os.path.join(os.path.abspath(folder), top),
             os.path.join(os.path.realpath(folder), top)}
    for place in places:
        if not isinstance(place, str):
            continue
        for where in {os.path.abspath(place), os.path.realpath(place)}:
            for root in roots:
                if where == root + ".py" or where == root or where.startswith(root + os.sep):
                    return True
    return False
