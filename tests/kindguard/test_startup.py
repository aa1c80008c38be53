"""Start-up of quorlith.kindguard against a recording fake `vigilon`, each case
in a fresh interpreter (an extension module starts up once per process)."""

import sys

import pytest

from .conftest import RECORDING_VIGILON

CONFIG_CALL_ARGUMENTS = [
    [],
    [["soft_exceptions", "False"], ["type_error", "<class 'TypeError'>"],
     ["value_error", "<class 'ValueError'>"]],
]

# Imports the module, catching the failure, and reports what is left.
IMPORT_AND_REPORT_FAILURE = """
import traceback
try:
    import quorlith.kindguard
except BaseException as exc:
    import quorlith
    report(kind=type(exc).__name__, message=str(exc), name=getattr(exc, "name", None),
           traceback="".join(traceback.format_exception(exc)),
           registered="quorlith.kindguard" in sys.modules,
           attribute=hasattr(quorlith, "kindguard"),
           top_imported="vigilon" in sys.modules)
else:
    report(kind=None)
"""


class TestSuccessfulStartUp:
    @pytest.mark.parametrize("typed_result", ["recorder.TYPED", "None"])
    def test_calls_and_names(self, child, typed_result):
        child.add_vigilon(RECORDING_VIGILON.replace("return recorder.TYPED",
                                                    f"return {typed_result}"))
        seen = child.report(f"""
            import quorlith.kindguard as kg
            import vigilon
            names = list(vars(kg))
            start = names.index("__builtins__") + 1
            report(names=names[start:],
                   vigilon=kg.vigilon is vigilon,
                   config=type(kg._tc) is vigilon.Config,
                   typed=kg.typed is {typed_result},
                   is_type=kg.is_type == kg._tc.is_type,
                   all=repr(kg.__all__),
                   doc=kg.__doc__)
        """)
        assert seen["names"] == ["vigilon", "_tc", "typed", "is_type", "__all__", "__file__"]
        assert seen["vigilon"] and seen["config"] and seen["typed"] and seen["is_type"]
        assert seen["all"] == "('typed', 'is_type')"
        assert seen["doc"] == "\nUtility for checking types at runtime.\n"
        # Config with exactly the three named arguments in order; typed() bare;
        # is_type only read.
        assert seen["calls"] == [
            ["import", "vigilon"],
            ["Config", "vigilon", *CONFIG_CALL_ARGUMENTS],
            ["typed", [], []],
        ]

    def test_later_imports_do_not_configure_again(self, child):
        child.add_vigilon()
        seen = child.report("""
            import importlib
            import quorlith.kindguard as first
            import quorlith.kindguard
            from quorlith import kindguard
            again = importlib.import_module("quorlith.kindguard")
            del sys.modules["quorlith.kindguard"]
            import quorlith.kindguard as fresh
            report(same=first is again is kindguard, config=fresh._tc is first._tc)
        """)
        assert seen["same"] and seen["config"]
        assert [call[0] for call in seen["calls"]] == ["import", "Config", "typed"]

    def test_star_import_binds_the_public_names(self, child):
        child.add_vigilon()
        seen = child.report("""
            namespace = {}
            exec("from quorlith.kindguard import *", namespace)
            import quorlith.kindguard as kg
            report(names=sorted(set(namespace) - {"__builtins__"}),
                   same=namespace["typed"] is kg.typed and namespace["is_type"] is kg.is_type,
                   private=hasattr(kg, "_tc") and hasattr(kg, "vigilon"))
        """)
        assert seen["names"] == ["is_type", "typed"]
        assert seen["same"] and seen["private"]

    def test_names_are_looked_up_again_after_each_call(self, child):
        # typed() rebinds _tc in the half-made module: is_type comes from the new one.
        child.add_vigilon(RECORDING_VIGILON + """
class Other:
    def is_type(self, value, type):
        return False

_original_typed = Config.typed

def _rebinding_typed(self):
    import sys
    sys.modules["quorlith.kindguard"]._tc = OTHER
    return _original_typed(self)

OTHER = Other()
Config.typed = _rebinding_typed
""")
        seen = child.report("""
            import quorlith.kindguard as kg
            report(tc=kg._tc is kg.vigilon.OTHER, is_type=kg.is_type == kg.vigilon.OTHER.is_type)
        """)
        assert seen["tc"] and seen["is_type"]


class TestWhichVigilon:
    def test_package_module_is_preferred(self, child):
        child.add_vigilon()
        child.add_vigilon(in_package=True)
        seen = child.report("""
            import quorlith.kindguard as kg
            report(used=kg.vigilon.__name__, top="vigilon" in sys.modules)
        """)
        assert seen == {
            "used": "quorlith.vigilon",
            "top": False,
            "calls": [["import", "quorlith.vigilon"],
                      ["Config", "quorlith.vigilon", *CONFIG_CALL_ARGUMENTS],
                      ["typed", [], []]],
        }

    @pytest.mark.parametrize("failing_body", [
        "import recorder\nrecorder.record('package failed')\nraise ImportError('inside')",
        "import recorder\nrecorder.record('package failed')\nimport no_such_module_here",
        "import recorder\nrecorder.record('package failed')\n"
        "class Derived(ImportError): pass\nraise Derived('inside')",
    ], ids=["ImportError", "ModuleNotFoundError", "derived"])
    def test_import_error_in_package_falls_back_to_top_level(self, child, failing_body):
        child.add_vigilon()
        child.add_vigilon(failing_body, in_package=True)
        seen = child.report("""
            import quorlith.kindguard as kg
            report(used=kg.vigilon.__name__)
        """)
        assert seen["used"] == "vigilon"
        assert [call[:2] for call in seen["calls"]] == [
            ["package failed"], ["import", "vigilon"], ["Config", "vigilon"], ["typed", []]]

    @pytest.mark.parametrize("error, raised", [
        ("RuntimeError", "raise RuntimeError('package broke')"),
        ("KeyError", "raise KeyError('package broke')"),
        ("ZeroDivisionError", "1 / 0"),
    ])
    def test_other_error_in_package_ends_start_up(self, child, error, raised):
        child.add_vigilon()
        child.add_vigilon(raised, in_package=True)
        seen = child.report(IMPORT_AND_REPORT_FAILURE)
        assert seen["kind"] == error
        assert not seen["top_imported"] and seen["calls"] == []
        assert not seen["registered"] and not seen["attribute"]


class TestFailedStartUp:
    @pytest.mark.parametrize("source, kind, message", [
        (None, "ModuleNotFoundError", "No module named 'vigilon'"),
        ("", "AttributeError", "module 'vigilon' has no attribute 'Config'"),
        ("Config = 42", "TypeError", "'int' object is not callable"),
        # The runtime's own text for a Python function: 3.13 adds a suggestion.
        ("def Config(soft_exceptions, type_error): pass", "TypeError",
         "Config() got an unexpected keyword argument 'value_error'"
         + (". Did you mean 'type_error'?" if sys.version_info >= (3, 13) else "")),
        ("def Config(**kw): raise LookupError('refused')", "LookupError", "refused"),
        ("def Config(**kw): return 7", "AttributeError", "'int' object has no attribute 'typed'"),
        ("class Config:\n    def __init__(self, **kw): pass\n    typed = None",
         "TypeError", "'NoneType' object is not callable"),
        ("class Config:\n    def __init__(self, **kw): pass\n"
         "    def typed(self): raise OSError('no decorator')",
         "OSError", "no decorator"),
        ("class Config:\n    def __init__(self, **kw): pass\n    def typed(self): pass",
         "AttributeError", "'Config' object has no attribute 'is_type'"),
    ], ids=["no vigilon", "no Config", "Config not callable", "Config signature",
            "Config raises", "no typed", "typed not callable", "typed raises", "no is_type"])
    def test_failure_reaches_the_importer_and_leaves_nothing(self, child, source, kind, message):
        if source is not None:
            child.add_vigilon(source)
        seen = child.report(IMPORT_AND_REPORT_FAILURE)
        assert (seen["kind"], seen["message"]) == (kind, message)
        assert "init quorlith.kindguard" in seen["traceback"]
        assert not seen["registered"] and not seen["attribute"]

    def test_missing_vigilon_reports_the_top_level_attempt_only(self, child):
        seen = child.report(IMPORT_AND_REPORT_FAILURE)
        assert seen["name"] == "vigilon"
        assert "quorlith.vigilon" not in seen["traceback"]

    def test_is_type_that_fails_when_called_does_not_matter(self, child):
        child.add_vigilon("""
            class Config:
                def __init__(self, **kw): pass
                def typed(self): return "decorator"
                @property
                def is_type(self): return 42
        """)
        seen = child.report("""
            import quorlith.kindguard as kg
            report(typed=kg.typed, is_type=kg.is_type)
        """)
        assert (seen["typed"], seen["is_type"]) == ("decorator", 42)


class TestRetryAfterFailure:
    def test_missing_vigilon_then_present(self, child):
        seen = child.report(f"""
            import importlib, pathlib
            try:
                import quorlith.kindguard
            except ImportError as exc:
                first = str(exc)
            package = pathlib.Path({str(child.site)!r}) / "vigilon"
            package.mkdir()
            (package / "__init__.py").write_text({RECORDING_VIGILON!r})
            importlib.invalidate_caches()
            import quorlith.kindguard as kg
            report(first=first, names=[n for n in ("vigilon", "_tc", "typed", "is_type", "__all__")
                                       if hasattr(kg, n)])
        """)
        assert seen["first"] == "No module named 'vigilon'"
        assert seen["names"] == ["vigilon", "_tc", "typed", "is_type", "__all__"]
        assert [call[0] for call in seen["calls"]] == ["import", "Config", "typed"]

    def test_failing_config_then_succeeding(self, child):
        child.add_vigilon(RECORDING_VIGILON + """
_failures = [RuntimeError("first attempt")]
_original_init = Config.__init__

def _init_failing_once(self, **kwargs):
    _original_init(self, **kwargs)
    if _failures:
        raise _failures.pop()

Config.__init__ = _init_failing_once
""")
        seen = child.report("""
            try:
                import quorlith.kindguard
            except RuntimeError as exc:
                first = str(exc)
            half_made = "quorlith.kindguard" in sys.modules
            import quorlith.kindguard as kg
            report(first=first, half_made=half_made, all=list(kg.__all__),
                   config=type(kg._tc).__name__)
        """)
        assert seen["first"] == "first attempt" and not seen["half_made"]
        assert seen["all"] == ["typed", "is_type"] and seen["config"] == "Config"
        # The package itself is imported once; the body runs again on the retry.
        assert [call[0] for call in seen["calls"]] == ["import", "Config", "Config", "typed"]
