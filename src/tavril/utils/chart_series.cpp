// tavril.utils.chart_series: the run's user plot series, one value per series and bar time, in
// the order the strategy plotted them.
#include "host/host.h"

namespace {
using namespace host;

// def __init__(self):
//     self._plots = defaultdict(dict)
Ref PlotStore_init(NativeFn *fn, Args &a) {
    setattr(a[0], ID(_plots), call(global(fn, ID(defaultdict)), global(fn, ID(dict))));
    return none();
}

// def add_plot(self, dt, series_name, value):
//     self._plots[series_name][dt] = value
Ref PlotStore_add_plot(NativeFn *, Args &a) {
    Ref series = getitem(getattr(a[0], ID(_plots)), a[2]);
    setitem(series, a[1], a[3]);
    return none();
}

// def get_plots(self):
//     return self._plots
Ref PlotStore_get_plots(NativeFn *, Args &a) { return getattr(a[0], ID(_plots)); }

void build(Module &m) {
    m.add("defaultdict", import_from("collections", "defaultdict"));

    ClassBuilder store(m, "PlotStore");
    store.method("__init__", "self", PlotStore_init);
    store.method("add_plot", "self, dt, series_name, value", PlotStore_add_plot);
    store.method("get_plots", "self", PlotStore_get_plots);
    m.add("PlotStore", store.build());
}

}  // namespace

PyMODINIT_FUNC PyInit_chart_series() { return host::init_module("tavril.utils.chart_series", build); }
