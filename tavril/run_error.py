"""The error of a run that cannot start or go on for a reason the user can act on."""

__all__ = ["RunError"]


class RunError(Exception):
    """A run that cannot start or go on, for a reason the user can act on; the text says what and
    where. `option` names the command-line option whose value is at fault, if one is."""

    def __init__(self, message, option=None):
        super().__init__(message)
        self.option = option

