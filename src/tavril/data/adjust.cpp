// tavril.data.adjust: scales a window of day bars for splits and dividends by the cumulative
// ex-rights factors of the bundle, on the basis of one day ("pre") or of the factor 1 ("post").
//
// The arithmetic runs over the arrays' own memory when they hold what the bundle stores (bar and
// start times as uint64, factors and prices as float64, plain ndarrays); any other form goes
// through numpy's own operations, step for step, so that it gives numpy's types and errors.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "core/factors.h"
#include "host/host.h"
#include "host/probed_global.h"
#include "host/rows.h"

namespace {
using namespace host;

const char *const PRICE_FIELD_NAMES[] = {"open",       "close",         "high",          "low",
                                         "limit_up",   "limit_down",    "acc_net_value", "unit_net_value"};

// The function this module defines as _factor_for_date. While the module global still names it,
// adjust_bars does its look-ups in place; a replacement is called instead, as host code would.
PyObject *g_factor_for_date = nullptr;
// numpy's uint64 and the day encoder this module imports. While np.uint64 and the module global
// still are these, the "pre" basis day is worked out here; replacements are called instead.
PyObject *g_uint64 = nullptr;
PyObject *g_convert_date_to_int = nullptr;

Ref true_divide(Obj a, Obj b) { return check(PyNumber_TrueDivide(a, b)); }

// a == b with the host's truth of the result (no identity shortcut: NaN is not equal to itself).
bool equal(Obj a, Obj b) { return truth(check(PyObject_RichCompare(a, b, Py_EQ))); }

unsigned long long as_uint64(Obj v) {
    Ref number = check(PyNumber_Index(v));
    const unsigned long long out = PyLong_AsUnsignedLongLong(number.get());
    if (out == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw Error{};
    return out;
}

// def _factor_for_date(dates, factors, d):
//     if d < dates[0]:
//         return 1
//     if d > dates[-1]:
//         return factors[-1]
//     pos = bisect_right(dates, d)
//     return factors[pos - 1]
// Only dates out of order can give pos 0 there; no row is then in force, so the factor is 1
// rather than factors[-1].
Ref _factor_for_date(NativeFn *fn, Args &a) {
    PyObject *dates = a[0], *factors = a[1], *d = a[2];
    if (compare(d, getitem_at(dates, 0), Py_LT)) return Ref::borrow(INT(1));
    if (compare(d, getitem_at(dates, -1), Py_GT)) return getitem_at(factors, -1);
    Ref pos = call(global(fn, ID(bisect_right)), dates, d);
    if (!compare(pos, INT(0), Py_GT)) return Ref::borrow(INT(1));
    return getitem(factors, subtract(pos, INT(1)));
}

// bars if fields is None else bars[fields]: the window unscaled, without a copy.
Ref unscaled(Obj bars, Obj fields) { return fields.get() == Py_None ? Ref::borrow(bars) : getitem(bars, fields); }

// A one-dimensional ndarray itself (not a subclass), whose memory the in-place paths may read.
bool plain_ndarray(Obj np, Obj array) {
    Ref ndarray = getattr(np, ID(ndarray));
    if (reinterpret_cast<PyObject *>(Py_TYPE(array.get())) != ndarray.get()) return false;
    return eq(getattr(array, ID(ndim)), INT(1));
}

// A float64 field of a plain ndarray's records, where it lies in each row; nullopt otherwise.
std::optional<Py_ssize_t> float64_field(const RecordLayout &fields, Obj name) {
    const RecordField *field = find_field(fields, name);
    if (!field || !field->plain || field->kind != Kind::float64) return std::nullopt;
    return field->offset;
}

// The per-bar factors of one window: the factor in force at each bar divided by the basis. Held
// as C++ doubles when the look-ups ran in place, else as the numpy array that numpy made.
class BarFactors {
public:
    BarFactors(NativeFn *fn, Obj bars, Obj dates, Obj ex_cum_factors, bool pre, Obj adjust_orig)
        : fn_(fn), np_(global(fn, ID(np))) {
        if (!compute_in_place(bars, dates, ex_cum_factors, pre, adjust_orig))
            compute_with_numpy(bars, dates, ex_cum_factors, pre, adjust_orig);
    }
    // The first and last bars already stand on the basis: nothing to scale.
    bool unchanged() const { return unchanged_; }
    bool in_place() const { return !array_; }
    const std::vector<double> &values() const { return values_; }
    // The bars' fields, read when the look-ups ran in place.
    const RecordLayout &bars_layout() const { return *bars_layout_; }
    Obj np() const { return np_; }

    // The factors as a numpy array, for numpy's own arithmetic.
    Obj array() {
        if (!array_) {
            array_ = call(getattr(np_, ID(empty)), new_int(static_cast<long long>(values_.size())));
            TypedRows<double> out(array_, true);
            for (size_t i = 0; i < values_.size(); ++i) out.set(static_cast<Py_ssize_t>(i), values_[i]);
        }
        return array_;
    }

private:
    // adjust_orig_dt = np.uint64(convert_date_to_int(adjust_orig))
    Ref basis_day(Obj adjust_orig) {
        Ref to_uint64 = getattr(np_, ID(uint64));
        return call(to_uint64, call(global(fn_, ID(convert_date_to_int)), adjust_orig));
    }

    // The same, as a C++ number. With this module's own encoder and numpy's own uint64, a host
    // date or datetime (no subclass: one may read its fields its own way) gives its day-bar time
    // here, and a host int in range is the very number numpy would make of it.
    std::uint64_t basis_time(Obj adjust_orig) {
        static DictProbe convert_probe;
        Ref to_uint64 = getattr(np_, ID(uint64));
        Ref convert = global(fn_, ID(convert_date_to_int), convert_probe);
        const bool numpy_own = to_uint64.get() == g_uint64;
        if (numpy_own && convert.get() == g_convert_date_to_int &&
            (is_exact_datetime(adjust_orig) || is_exact_date(adjust_orig)))
            return static_cast<std::uint64_t>(date_to_int(adjust_orig)) * 1000000u;
        Ref day = call(convert, adjust_orig);
        if (numpy_own && PyLong_CheckExact(day.get())) {
            const unsigned long long time = PyLong_AsUnsignedLongLong(day.get());
            if (time != static_cast<unsigned long long>(-1) || !PyErr_Occurred()) return time;
            PyErr_Clear();  // out of range: numpy refuses it in its own words below
        }
        return as_uint64(call(to_uint64, day));
    }

    bool compute_in_place(Obj bars, Obj dates, Obj ex_cum_factors, bool pre, Obj adjust_orig) {
        if (global(fn_, ID(_factor_for_date)).get() != g_factor_for_date) return false;
        Kind kind;
        if (!plain_ndarray(np_, bars) || !plain_kind(dates, kind) || kind != Kind::uint64 ||
            !plain_kind(ex_cum_factors, kind) || kind != Kind::float64)
            return false;
        bars_layout_ = record_fields(getattr(bars, ID(dtype)));
        const RecordField *datetime = find_field(*bars_layout_, ID(datetime));
        if (!datetime || !datetime->plain || datetime->kind != Kind::uint64) return false;

        const TypedRows<std::uint64_t> starts(dates);
        const TypedRows<double> factors(ex_cum_factors);
        const RowsView rows(bars);
        const Py_ssize_t n = rows.size(), offset = datetime->offset;
        auto factor_at = [&](std::uint64_t t) {
            return core::factor_at(starts, starts.size(), factors, factors.size(), t);
        };
        const double base = pre ? factor_at(basis_time(adjust_orig)) : 1.0;
        if (factor_at(rows.get<std::uint64_t>(0, offset)) == base &&
            factor_at(rows.get<std::uint64_t>(n - 1, offset)) == base) {
            unchanged_ = true;
            return true;
        }
        values_.resize(static_cast<size_t>(n));
        const FieldRun<std::uint64_t> times(rows, offset, false);
        core::window_factors(starts, starts.size(), factors, times, n, base, values_.data());
        return true;
    }

    //     if adjust_type == "pre":
    //         base_adjust_rate = _factor_for_date(dates, ex_cum_factors, np.uint64(convert_date_to_int(adjust_orig)))
    //     else:
    //         base_adjust_rate = 1.0
    //     start_date, end_date = bars["datetime"][0], bars["datetime"][-1]
    //     if (_factor_for_date(dates, ex_cum_factors, start_date) == base_adjust_rate and
    //             _factor_for_date(dates, ex_cum_factors, end_date) == base_adjust_rate):
    //         (unchanged)
    //     pos = dates.searchsorted(bars["datetime"], side="right") - 1
    //     factors = ex_cum_factors.take(np.maximum(pos, 0))
    //     factors[pos < 0] = 1
    //     factors = factors / base_adjust_rate
    void compute_with_numpy(Obj bars, Obj dates, Obj ex_cum_factors, bool pre, Obj adjust_orig) {
        Ref factor_for_date = global(fn_, ID(_factor_for_date));
        Ref base = pre ? call(factor_for_date, dates, ex_cum_factors, basis_day(adjust_orig)) : new_float(1.0);
        Ref times = getitem(bars, ID(datetime));
        Ref start_date = getitem_at(times, 0), end_date = getitem_at(times, -1);
        if (equal(call(factor_for_date, dates, ex_cum_factors, start_date), base) &&
            equal(call(factor_for_date, dates, ex_cum_factors, end_date), base)) {
            unchanged_ = true;
            return;
        }
        Ref pos = subtract(call_method_kw(dates, ID(searchsorted), {times}, {{ID(side), IDS("right")}}), INT(1));
        Ref factors = call_method(ex_cum_factors, ID(take), call(getattr(np_, ID(maximum)), pos, INT(0)));
        setitem(factors, check(PyObject_RichCompare(pos.get(), INT(0), Py_LT)), INT(1));
        array_ = true_divide(factors, base);
    }

    NativeFn *fn_;
    Ref np_;
    bool unchanged_ = false;
    std::vector<double> values_;
    std::shared_ptr<const RecordLayout> bars_layout_;
    Ref array_;
};

// The factors are one per bar of the window the rows came from.
void check_rows(Py_ssize_t rows, const std::vector<double> &factors) {
    if (static_cast<size_t>(rows) != factors.size())
        raise(PyExc_ValueError, "%zd rows for %zd bar factors", rows, factors.size());
}

// One column asked for alone: a new array, the column times the factors (prices) or times their
// reciprocals (volume, the reciprocals formed first as numpy forms them).
Ref scaled_column(Obj bars, Obj name, BarFactors &factors, bool reciprocal) {
    if (factors.in_place()) {
        if (std::optional<Py_ssize_t> offset = float64_field(factors.bars_layout(), name)) {
            const std::vector<double> &f = factors.values();
            const RowsView rows(bars);
            const FieldRun<double> column(rows, *offset, false);
            Ref result = call(getattr(factors.np(), ID(empty)), new_int(rows.size()));
            TypedRows<double> out(result, true);
            check_rows(column.size(), f);
            for (Py_ssize_t i = 0; i < column.size(); ++i)
                out.set(i, reciprocal ? column[i] * (1.0 / f[i]) : column[i] * f[i]);
            return result;
        }
    }
    Ref column = getitem(bars, name);
    return multiply(column, reciprocal ? true_divide(INT(1), factors.array()) : Ref::borrow(factors.array()));
}

// A copy of the selected columns, and whether its rows can be scaled in place: a plain ndarray
// without objects is copied row by row into a new array of its dtype, which keeps its own dtype
// exactly as .copy() would; anything else is left to its own .copy().
Ref copy_of(Obj np, Obj selected, bool &in_place) {
    in_place = false;
    if (!plain_ndarray(np, selected)) return call_method(selected, ID(copy));
    Ref dtype = getattr(selected, ID(dtype));
    if (truth(getattr(dtype, ID(hasobject)))) return call_method(selected, ID(copy));
    const RowsView from(selected);
    Ref result = call(getattr(np, ID(empty)), new_int(from.size()), dtype);
    RowsView to(result, true);
    if (to.size() != from.size() || to.itemsize() != from.itemsize())
        raise(PyExc_SystemError, "new array does not match the layout it was made with");
    const size_t bytes = static_cast<size_t>(from.itemsize());
    if (from.stride() == from.itemsize() && to.stride() == to.itemsize())
        std::memcpy(to.mutable_row(0), from.row(0), bytes * static_cast<size_t>(from.size()));
    else
        for (Py_ssize_t i = 0; i < from.size(); ++i) std::memcpy(to.mutable_row(i), from.row(i), bytes);
    in_place = true;
    return result;
}

// result[name] *= factors, or *= 1 / factors
void scale_field(Obj result, const RecordField &field, bool rows_in_place, BarFactors &factors, bool reciprocal) {
    if (rows_in_place && factors.in_place() && field.plain && field.kind == Kind::float64) {
        const std::vector<double> &f = factors.values();
        RowsView rows(result, true);
        FieldRun<double> column(rows, field.offset, true);
        check_rows(column.size(), f);
        for (Py_ssize_t i = 0; i < column.size(); ++i)
            column.set(i, reciprocal ? column[i] * (1.0 / f[i]) : column[i] * f[i]);
        return;
    }
    Ref scale = reciprocal ? true_divide(INT(1), factors.array()) : Ref::borrow(factors.array());
    Ref column = getitem(result, field.name);
    column = check(PyNumber_InPlaceMultiply(column.get(), scale.get()));
    setitem(result, field.name, column);
}

// def adjust_bars(bars, ex_factors, fields, adjust_type, adjust_orig):
//     if ex_factors is None or len(bars) == 0:
//         return bars if fields is None else bars[fields]
//     dates = ex_factors["start_date"]
//     ex_cum_factors = ex_factors["ex_cum_factor"]
//     (the basis, the shortcut and the per-bar factors: BarFactors)
//     if isinstance(fields, str):
//         if fields in PRICE_FIELDS:
//             return bars[fields] * factors
//         if fields == "volume":
//             return bars[fields] * (1 / factors)
//         return bars[fields]
//     result = np.copy(bars if fields is None else bars[fields])
//     for f in result.dtype.names:
//         if f in PRICE_FIELDS:
//             result[f] *= factors
//         elif f == "volume":
//             result[f] *= 1 / factors
//     return result
// Factor rows that are there but empty put every bar on the factor 1: the window comes back
// unscaled, as without factors, instead of failing on a first row that does not exist.
Ref adjust_bars(NativeFn *fn, Args &a) {
    PyObject *bars = a[0], *ex_factors = a[1], *fields = a[2], *adjust_type = a[3], *adjust_orig = a[4];
    if (ex_factors == Py_None || len(bars) == 0) return unscaled(bars, fields);
    Ref dates = getitem(ex_factors, ID(start_date));
    Ref ex_cum_factors = getitem(ex_factors, ID(ex_cum_factor));
    if (len(dates) == 0) return unscaled(bars, fields);

    BarFactors factors(fn, bars, dates, ex_cum_factors, eq(adjust_type, ID(pre)), adjust_orig);
    if (factors.unchanged()) return unscaled(bars, fields);

    Ref price_fields = global(fn, ID(PRICE_FIELDS));
    if (PyUnicode_Check(fields)) {
        if (contains(price_fields, fields)) return scaled_column(bars, fields, factors, false);
        if (eq(fields, ID(volume))) return scaled_column(bars, fields, factors, true);
        return getitem(bars, fields);
    }
    bool rows_in_place = false;
    Ref result = copy_of(factors.np(), unscaled(bars, fields), rows_in_place);
    const std::shared_ptr<const RecordLayout> layout = record_fields(getattr(result, ID(dtype)));
    for (const RecordField &field : *layout) {
        if (contains(price_fields, field.name))
            scale_field(result, field, rows_in_place, factors, false);
        else if (eq(field.name, ID(volume)))
            scale_field(result, field, rows_in_place, factors, true);
    }
    return result;
}

Ref text_set(const char *const *names, size_t count) {
    Ref out = check(PySet_New(nullptr));
    for (size_t i = 0; i < count; ++i) check(PySet_Add(out.get(), new_text(names[i]).get()));
    return out;
}

void build(Module &m) {
    m.add("bisect_right", import_from("bisect", "bisect_right"));
    Ref numpy = import_module("numpy");
    g_uint64 = getattr(numpy, ID(uint64)).release();  // kept for the process
    m.add("np", numpy);
    Ref convert_date_to_int = import_from("tavril.utils.clock_codec", "convert_date_to_int");
    g_convert_date_to_int = convert_date_to_int.copy().release();  // kept for the process
    m.add("convert_date_to_int", convert_date_to_int);
    constexpr size_t n_prices = sizeof(PRICE_FIELD_NAMES) / sizeof(PRICE_FIELD_NAMES[0]);
    m.add("PRICE_FIELDS", text_set(PRICE_FIELD_NAMES, n_prices));
    Ref require = text_set(PRICE_FIELD_NAMES, n_prices);
    check(PySet_Add(require.get(), ID(volume)));
    m.add("FIELDS_REQUIRE_ADJUSTMENT", require);
    g_factor_for_date = m.function("_factor_for_date", "dates, factors, d", _factor_for_date).release();
    m.function("adjust_bars", "bars, ex_factors, fields, adjust_type, adjust_orig", adjust_bars);
}

}  // namespace

PyMODINIT_FUNC PyInit_adjust() { return host::init_module("tavril.data.adjust", build); }
