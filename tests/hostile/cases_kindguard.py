"""Start-up while the imported package rebinds the names the module body reads next."""
from textwrap import dedent

from tests.hostile import Case

# A stand-in `quorlith.vigilon` whose `Config` is produced on first read; each case says
# what that read does to the starting module first.
SETUP = """
import types
seen = {}

class Config:
    def __init__(self, soft_exceptions, type_error, value_error):
        seen.update(soft_exceptions=soft_exceptions, type_error=type_error,
                    value_error=value_error)
    def typed(self):
        return lambda function: function
    def is_type(self, value, kind):
        return True

def module_getattr(name):
    if name != "Config":
        raise AttributeError(name)
    while_reading_config(sys.modules["quorlith.kindguard"])
    return Config

fake = types.ModuleType("quorlith.vigilon")
fake.__getattr__ = module_getattr
sys.modules["quorlith.vigilon"] = fake
"""

CASES = [
    Case("error-classes-read-after-config", dedent("""
        class Shadow(Exception):
            pass

        def while_reading_config(module):
            module.TypeError = Shadow
    """) + SETUP + dedent("""
        from quorlith import kindguard
        assert seen == {"soft_exceptions": False, "type_error": Shadow,
                        "value_error": ValueError}, seen
        assert kindguard.TypeError is Shadow
    """)),
    Case("error-class-removed-from-builtins-before-it-is-read", dedent("""
        import builtins
        def while_reading_config(module):
            del builtins.ValueError
    """) + SETUP + dedent("""
        saved = ValueError
        try:
            error = raises(NameError, __import__, "quorlith.kindguard")
        finally:
            builtins.ValueError = saved
        assert str(error) == "name 'ValueError' is not defined", error
        assert "quorlith.kindguard" not in sys.modules and seen == {}
    """)),
]
