"""The three loggers of a run.

``system_log`` is the engine's own log, ``user_system_log`` carries engine messages meant for the
strategy's author, and ``user_log`` is the strategy's own log. A call passes a text with "{}"
placeholders followed by the values to put in them, one ready text, or one exception object.
"""
import logging


class Logger(object):
    def __init__(self, name):
        self._logger = logging.getLogger(name)

    @property
    def name(self):
        return self._logger.name

    @staticmethod
    def _render(msg, args):
        if args:
            return str(msg).format(*args)
        return str(msg)

    def _log(self, level, msg, args, exc_info=False):
        if self._logger.isEnabledFor(level):
            # the text is already formatted: keep logging from reading "%" in it
            self._logger.log(level, "%s", self._render(msg, args), exc_info=exc_info)

    def debug(self, msg, *args):
        self._log(logging.DEBUG, msg, args)

    def info(self, msg, *args):
        self._log(logging.INFO, msg, args)

    def warn(self, msg, *args):
        self._log(logging.WARNING, msg, args)

    warning = warn

    def error(self, msg, *args):
        self._log(logging.ERROR, msg, args)

    def exception(self, msg, *args):
        """Error level, with the exception being handled and its traceback."""
        self._log(logging.ERROR, msg, args, exc_info=True)


system_log = Logger("tavril.system")
user_system_log = Logger("tavril.user_system")
user_log = Logger("tavril.user")
