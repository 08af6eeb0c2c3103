"""The run's broker: it takes the portfolio's orders, keeps those still open and reports fills."""

__all__ = ["Broker"]


class Broker(object):
    """Keeps the open orders of the run. Matching is the runner's: it reports each fill here."""

    def __init__(self):
        self._open_orders = []
        self._fill_listeners = []

    def add_fill_listener(self, listener):
        """`listener(order, quantity, price)` is called after each fill, in the order added."""
        self._fill_listeners.append(listener)

    def submit_order(self, order):
        """Accepts a new order: it becomes active and open."""
        order.active()
        self._open_orders.append(order)

    def get_open_orders(self):
        """A new list of the orders that are not yet filled, cancelled or rejected."""
        return [order for order in self._open_orders if not order.is_final()]

    def cancel_order(self, order):
        """Cancels an open order; an order that is final already stays as it is."""
        if not order.is_final():
            order.mark_cancelled()
        self._forget_final()

    def reject_order(self, order, message):
        order.mark_rejected(message)
        self._forget_final()

    def fill_order(self, order, price, quantity=None):
        """Fills `quantity` of an open order (all that is left by default) at `price`."""
        if quantity is None:
            quantity = order.unfilled_quantity
        order.fill(quantity, price)
        self._forget_final()
        for listener in list(self._fill_listeners):
            listener(order, quantity, price)

    def _forget_final(self):
        self._open_orders = [order for order in self._open_orders if not order.is_final()]
