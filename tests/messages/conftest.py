import traceback

import pytest

import quorlith.messages as messages

# The shared family checks assert in a helper module: let pytest explain their failures.
pytest.register_assert_rewrite(f"{__package__}.family_data")


def entries(exc):
    """Names of the traceback entries the extension added, outermost first."""
    return [frame.name for frame in traceback.extract_tb(exc.__traceback__)
            if frame.name.startswith("quorlith.")]


@pytest.fixture
def restore_namespace():
    """Rebinding tests change the module namespace; put every name back."""
    saved = dict(vars(messages))
    yield vars(messages)
    ns = vars(messages)
    for key in list(ns):
        if key not in saved:
            del ns[key]
    ns.update(saved)
