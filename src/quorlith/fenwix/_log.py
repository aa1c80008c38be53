"""The debug printer: one DEBUG record per line on the package's logger."""

import logging

# The package's logger. As a library, the package adds no handler of its own
# but the null one: its records appear only where the application configures
# logging (say, logging.basicConfig(level=logging.DEBUG)).
_logger = logging.getLogger("quorlith")
_logger.addHandler(logging.NullHandler())


def print_debug(text):
    """Logs `text` as one DEBUG record on the package's logger, "quorlith"."""
    _logger.debug("%s", text)
