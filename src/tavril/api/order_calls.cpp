// tavril.api.order_calls: order entry for strategies, by quantity or to a target position, at
// market or at a limit, in any phase.
#include "host/host.h"

namespace {
using namespace host;

// def export_as_api(func):
//     __all__.append(func.__name__)
//     return decorate_api_exc(func)
Ref export_as_api(NativeFn *fn, Args &a) {
    call_method(global(fn, ID(__all__)), ID(append), getattr(a[0], ID(__name__)));
    return call(global(fn, ID(decorate_api_exc)), a[0]);
}

// The fields both order functions document, between their own description and example.
#define ORDER_FIELDS \
    "\n"  \
    "    :param order_book_id: 下单标的物\n"  \
    "    :type order_book_id: :class:`~Instrument` object | `str`\n"  \
    "\n"  \
    "    :param int quantity: 调仓量\n"  \
    "\n"  \
    "    :param float price: 下单价格\n"  \
    "\n"  \
    "    :param style: 下单类型, 默认是市价单。目前支持的订单类型有 :class:`~LimitOrder` 和 :class:`~MarketOrder`\n"  \
    "    :type style: `OrderStyle` object\n"  \
    "\n"  \
    "    :return: list[:class:`~Order`]\n"  \
    "\n"  \
    "    :example:\n"  \
    "\n"  \
    "    ..  code-block:: python3\n"  \
    "        :linenos:\n"  \
    "\n"  \
    "        # 当前仓位为0\n"

const char order_doc[] = R"DOC(
    全品种通用智能调仓函数

    如果不指定 price, 则相当于下 MarketOrder

    如果 order_book_id 是股票，则按 quantity 股数下单

    如果 order_book_id 是期货，则进行智能下单:

        *   quantity 表示调仓量
        *   如果 quantity 为正数，则先平 Sell 方向仓位，再开 Buy 方向仓位
        *   如果 quantity 为负数，则先平 Buy 方向仓位，再开 Sell 方向仓位
)DOC" ORDER_FIELDS R"DOC(        # RB1710 多方向调仓2手：调整后变为 BUY 2手
        order('RB1710', 2)

        # RB1710 空方向调仓3手：先平多方向2手 在开空方向1手，调整后变为 SELL 1手
        order('RB1710', -3)
    )DOC";

const char order_to_doc[] = R"DOC(
    全品种通用智能调仓函数

    如果不指定 price, 则相当于 MarketOrder

    如果 order_book_id 是股票，则表示仓位调整到多少股

    如果 order_book_id 是期货，则进行智能调仓:

        *   quantity 表示调整至某个仓位
        *   quantity 如果为正数，则先平 SELL 方向仓位，再 BUY 方向开仓 quantity 手
        *   quantity 如果为负数，则先平 BUY 方向仓位，再 SELL 方向开仓 -quantity 手
)DOC" ORDER_FIELDS R"DOC(        # RB1710 调仓至 BUY 2手
        order_to('RB1710', 2)

        # RB1710 调仓至 SELL 1手
        order_to('RB1710', -1)
    )DOC";

// The portfolio's answer, as the strategy gets it: a lone order in a list of its own.
Ref as_orders(NativeFn *fn, Ref result) {
    if (isinstance(result, global(fn, ID(Order)))) return list({result});
    return result;
}

// def order(order_book_id, quantity, price=None, style=None):
//     style = cal_style(price, style)
//     orders = Environment.get_instance().portfolio.order(order_book_id, quantity, style)
//     if isinstance(orders, Order):
//         return [orders]
//     return orders
Ref order(NativeFn *fn, Args &a) {
    Ref style = call(global(fn, ID(cal_style)), a[2], a[3]);
    Ref portfolio = getattr(call_method(global(fn, ID(Environment)), ID(get_instance)), ID(portfolio));
    return as_orders(fn, call_method(portfolio, ID(order), a[0], a[1], style));
}

// def order_to(order_book_id, quantity, price=None, style=None):
//     the same, the portfolio asked with target=True
Ref order_to(NativeFn *fn, Args &a) {
    Ref style = call(global(fn, ID(cal_style)), a[2], a[3]);
    Ref portfolio = getattr(call_method(global(fn, ID(Environment)), ID(get_instance)), ID(portfolio));
    return as_orders(fn, call_method_kw(portfolio, ID(order), {a[0], a[1], style}, {{ID(target), Py_True}}));
}

// def symbol(order_book_id, split=", "):
//     if isinstance(order_book_id, six.string_types):
//         instrument = instruments(order_book_id)
//         if instrument is None:
//             raise TVInvalidArgument(...)
//         return "{}[{}]".format(order_book_id, instrument.symbol)
//     return split.join([symbol(item) for item in order_book_id])
// A text that names no instrument is the caller's mistake, told as such, rather than an
// AttributeError of None.
Ref symbol(NativeFn *fn, Args &a) {
    if (PyUnicode_Check(a[0])) {
        Ref instrument = call(global(fn, ID(instruments)), a[0]);
        if (instrument.get() == Py_None) {
            Ref message = call_method(IDS("symbol: {!r} is neither the order book id nor the symbol "
                                          "of any instrument"),
                                      ID(format), a[0]);
            raise_obj(call(import_from("tavril.utils.exception", "TVInvalidArgument"), message));
        }
        return call_method(IDS("{}[{}]"), ID(format), a[0], getattr(instrument, ID(symbol)));
    }
    RecursionGuard nesting(" in symbol");  // a collection that holds itself
    Ref texts = new_list();
    for (Ref item : iterate(a[0])) list_append(texts, call(global(fn, ID(symbol)), item));
    return call_method(a[1], ID(join), texts);
}

// def now_time_str(str_format="%H:%M:%S"):
//     return Environment.get_instance().trading_dt.strftime(str_format)
Ref now_time_str(NativeFn *fn, Args &a) {
    Ref env = call_method(global(fn, ID(Environment)), ID(get_instance));
    return call_method(getattr(env, ID(trading_dt)), ID(strftime), a[0]);
}

// @export_as_api
// @apply_rules(verify_that('quantity').is_number())
// def name(order_book_id, quantity, price=None, style=None): ...
void publish(Module &m, const char *name, Body body, const char *doc) {
    Ref func = new_function(m, name, "order_book_id, quantity, price=None, style=None", body, doc);
    Ref rule = call_method(call(getattr(m.get(), ID(verify_that)), IDS("quantity")), ID(is_number));
    func = call(call(getattr(m.get(), ID(apply_rules)), rule), func);
    m.add(name, call(getattr(m.get(), ID(export_as_api)), func));
}

void build(Module &m) {
    for (const char *name : {"decorate_api_exc", "instruments", "cal_style"})
        m.add(name, import_from("tavril.api.core_calls", name));
    m.add("Environment", import_from("tavril.environment", "Environment"));
    m.add("apply_rules", import_from("tavril.utils.param_rules", "apply_rules"));
    m.add("verify_that", import_from("tavril.utils.param_rules", "verify_that"));
    m.add("Order", import_from("tavril.model.order", "Order"));
    m.add("__all__", new_list());
    m.function("export_as_api", "func", export_as_api);
    publish(m, "order", order, order_doc);
    publish(m, "order_to", order_to, order_to_doc);
    m.function("symbol", "order_book_id, split=', '", symbol);
    m.function("now_time_str", "str_format='%H:%M:%S'", now_time_str);
}

}  // namespace

PyMODINIT_FUNC PyInit_order_calls() { return host::init_module("tavril.api.order_calls", build); }
