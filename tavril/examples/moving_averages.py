# Two moving averages over the first five stocks of the catalogue: a stock is held while the
# average of its last 5 forward-adjusted closes stays above the average of its last 20. The fast
# and slow averages of the first stock are plotted.
FAST, SLOW = 5, 20


def init(context):
    stocks = all_instruments("CS")
    context.stocks = list(stocks["order_book_id"][:5])
    subscribe(context.stocks)
    context.days = 0
    context.signals = 0
    logger.info("watching {}", ", ".join(context.stocks))


def before_trading(context):
    context.days += 1


def handle_bar(context, bar_dict):
    for stock in context.stocks:
        closes = history_bars(stock, SLOW, "1d", "close", adjust_type="pre")
        if len(closes) < SLOW:
            continue
        fast = closes[-FAST:].mean()
        slow = closes.mean()
        if stock == context.stocks[0]:
            plot("fast", fast)
            plot("slow", slow)
        held = context.portfolio.positions[stock].quantity
        if fast > slow and not held:
            context.signals += 1
            order(stock, 100)
            logger.info("{} closed at {:.2f}, {}-day average {:.3f} above {}-day {:.3f}: buy 100",
                        stock, bar_dict[stock].close, FAST, fast, SLOW, slow)
        elif fast < slow and held:
            context.signals += 1
            order_to(stock, 0)
            logger.info("{} closed at {:.2f}, {}-day average {:.3f} below {}-day {:.3f}: sell {}",
                        stock, bar_dict[stock].close, FAST, fast, SLOW, slow, held)


def after_trading(context):
    if context.days % 20 == 0:
        logger.info("day {}: {} signals so far, holding {}", context.days, context.signals,
                    sorted(context.portfolio.positions))
