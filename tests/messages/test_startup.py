"""Module start-up, each case in a fresh interpreter (a module starts once per process)."""
import subprocess
import sys
import textwrap

import pytest

PRELUDE = textwrap.dedent("""
    import ctypes, importlib.util, sys, traceback, types
    def so_path():
        return importlib.util.find_spec("quorlith.messages").origin
    def failing_import():
        try:
            import quorlith.messages
        except BaseException as exc:
            entries = [(f.name, f.lineno) for f in traceback.extract_tb(exc.__traceback__)]
            return exc, entries
        raise AssertionError("import succeeded")
""")


def run(body, *flags):
    code = PRELUDE + textwrap.dedent(body)
    result = subprocess.run([sys.executable, *flags, "-c", code], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_import_under_warnings_as_errors():
    run("""
        import quorlith.messages as m
        assert m.EchoStatus(1, 2).dump() == {"progress": 1, "message": 2}
    """, "-W", "error")


def test_typing_without_any_fails_then_retry_succeeds():
    run("""
        import typing
        fake = types.ModuleType("typing")
        fake.List = "L"
        sys.modules["typing"] = fake
        exc, entries = failing_import()
        assert type(exc) is ImportError and str(exc) == "cannot import name Any", exc
        assert entries[-1] == ("init quorlith.messages", 7), entries
        assert "quorlith.messages" not in sys.modules
        sys.modules["typing"] = typing
        import quorlith.messages as m
        assert m.List is typing.List and len([k for k in vars(m) if k[0].isupper()]) == 90
    """)


def test_package_typing_is_preferred_and_its_errors_are_final(tmp_path):
    (tmp_path / "good").mkdir()
    (tmp_path / "good" / "typing.py").write_text("List = 'pkg-list'\nAny = 'pkg-any'\n")
    (tmp_path / "bad").mkdir()
    (tmp_path / "bad" / "typing.py").write_text("raise ValueError('broken typing')\n")
    run(f"""
        import quorlith
        quorlith.__path__.append({str(tmp_path / 'bad')!r})
        exc, entries = failing_import()
        assert type(exc) is ValueError and str(exc) == "broken typing", exc
        assert ("init quorlith.messages", 7) in entries
        quorlith.__path__[-1] = {str(tmp_path / 'good')!r}
        sys.modules.pop("quorlith.typing", None)
        import quorlith.messages as m
        assert (m.List, m.Any) == ("pkg-list", "pkg-any")
    """, "-W", "error")


def test_builtins_without_vars_fails_then_retry_succeeds():
    run("""
        import builtins
        saved = builtins.vars
        del builtins.vars
        exc, entries = failing_import()
        assert type(exc) is NameError and str(exc) == "name 'vars' is not defined", exc
        assert entries[-1] == ("init quorlith.messages", 1), entries
        assert "quorlith.messages" not in sys.modules
        builtins.vars = saved
        import quorlith.messages as m
        assert m.EchoStatus(1, 2).dump() == {"progress": 1, "message": 2}
    """)


def test_builtins_replaced_later_do_not_reach_the_module():
    run("""
        import builtins
        import quorlith.messages as m
        builtins.vars = lambda obj: {"fake": 1}
        del builtins.staticmethod
        assert m.EchoStatus(1, 2).dump() == {"progress": 1, "message": 2}
    """)


def test_second_entry_point_call_returns_the_same_module():
    run("""
        import quorlith.messages as m
        lib = ctypes.PyDLL(so_path())
        lib.PyInit_messages.restype = ctypes.py_object
        assert lib.PyInit_messages() is m
    """)


def test_main_module_flag_and_existing_entry():
    run("""
        lib = ctypes.PyDLL(so_path())
        ctypes.c_int32.in_dll(lib, "quorlith_messages_is_main").value = 1
        sentinel = object()
        sys.modules["quorlith.messages"] = sentinel
        lib.PyInit_messages.restype = ctypes.py_object
        module = lib.PyInit_messages()
        assert sys.modules["quorlith.messages"] is sentinel
        assert module.__name__ == "__main__"
        assert module.EchoStatus.__module__ == "quorlith.messages"
        assert module.EchoStatus.dump.__module__ == "quorlith.messages"
    """)
