"""Start-up of the module, each attempt in a fresh interpreter."""

import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

import quorlith
import quorlith.chronex_rule


@pytest.fixture
def package_copy(tmp_path):
    """The installed package's `__init__` and rule module, alone in a fresh
    directory, so that each test chooses its own `chronex_token`."""
    target = tmp_path / "quorlith"
    target.mkdir()
    shutil.copy(quorlith.__file__, target / "__init__.py")
    shutil.copy(quorlith.chronex_rule.__file__, target / pathlib.Path(
        quorlith.chronex_rule.__file__).name)
    return target


def run(root, code):
    result = subprocess.run(
        [sys.executable, "-W", "error", "-c", textwrap.dedent(code)],
        cwd=root, capture_output=True, text=True, timeout=60,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


CHECK_FAILURE = """
    import sys, traceback
    try:
        import quorlith.chronex_rule
    except ImportError as error:
        print(type(error).__name__, error)
        print("init quorlith.chronex_rule" in "".join(traceback.format_tb(error.__traceback__)))
    print("quorlith.chronex_rule" in sys.modules)
"""


class TestStartup:
    def test_clean_start_under_warnings_as_errors(self):
        out = run(pathlib.Path(quorlith.__file__).parent.parent, """
            import quorlith.chronex_rule as rules
            print(rules.CXtoken.__module__)
        """)
        assert out.split() == ["quorlith.chronex_token"]

    @pytest.mark.parametrize("token_module, error", [
        (None, "ModuleNotFoundError No module named 'quorlith.chronex_token'"),
        ("CXtokens = None\n", "ImportError cannot import name CXtoken"),
    ], ids=["no token module", "no token class"])
    def test_failure_leaves_nothing_behind(self, package_copy, token_module, error):
        if token_module is not None:
            (package_copy / "chronex_token.py").write_text(token_module)
        out = run(package_copy.parent, CHECK_FAILURE)
        # The error, its start-up traceback entry, and no module left registered.
        assert out.splitlines() == [error, "True", "False"]

    def test_import_is_relative_to_the_package(self, package_copy):
        # A top-level module of the same name must not stand in for the sibling.
        (package_copy.parent / "chronex_token.py").write_text("class CXtoken: pass\n")
        out = run(package_copy.parent, CHECK_FAILURE)
        assert out.splitlines()[0] == (
            "ModuleNotFoundError No module named 'quorlith.chronex_token'")

    def test_failed_start_is_retried_by_the_next_import(self, package_copy):
        out = run(package_copy.parent, """
            import sys, types
            try:
                import quorlith.chronex_rule
            except ImportError:
                pass
            token = types.ModuleType("quorlith.chronex_token")
            token.CXtoken = type("CXtoken", (), {})
            sys.modules["quorlith.chronex_token"] = token
            import quorlith.chronex_rule as rules
            print(rules.CXtoken is token.CXtoken, rules.CXMutExclusionRule.__name__)
        """)
        assert out.split() == ["True", "CXMutExclusionRule"]
