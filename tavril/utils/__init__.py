"""Runner utilities shared by the engine's modules.

Nothing here imports a compiled module when the package loads: the localisation module imports
the logger from this package while it is itself being loaded.
"""
import traceback


def create_custom_exception(exc_type, exc_val, exc_tb, strategy_file):
    """The CustomException that reports `exc_val`, which left a phase of the strategy.

    The record keeps the message, the exception triple and the stack entries that lie in the
    strategy's own file; the exception's error mark, if it has one, is carried over.
    """
    from tavril.utils.exception import EXC_EXT_NAME, CustomError, CustomException

    error = CustomError()
    error.set_msg(str(exc_val) if str(exc_val) else repr(exc_val))
    error.set_exc(exc_type, exc_val, exc_tb)
    for frame in traceback.extract_tb(exc_tb):
        if frame.filename == strategy_file:
            error.add_stack_info(frame.filename, frame.lineno, frame.name, frame.line)
    exc = CustomException(error)
    mark = getattr(exc_val, EXC_EXT_NAME, None)
    if mark is not None:
        setattr(exc, EXC_EXT_NAME, mark)
    return exc
