"""Stand-in for the outside runtime type-checking package.

A small, honest checker of run-time types: ``Config`` holds the error classes
to raise; its ``typed()`` returns a decorator that checks a function's
annotated arguments and return value, and its ``is_type(value, type)`` answers
whether a value is of a type. Understood types: plain classes (an
``isinstance`` test, so an ``int`` is no ``float``), ``None``, ``Any``,
``Optional``/``Union`` (also ``X | Y``), and the generics of list, tuple, set
and dict (``typing.List[int]`` or ``list[int]`` alike). Any other type is
refused with the configured value error.
"""

import functools
import inspect
import types
import typing
import warnings

__all__ = ("Config", "TypeCheckWarning")


class TypeCheckWarning(UserWarning):
    """A type mismatch found by a configuration with soft exceptions."""


# The unparameterised typing aliases stand for their classes.
_BARE_ALIASES = (
    (typing.List, list),
    (typing.Tuple, tuple),
    (typing.Set, set),
    (typing.Dict, dict),
)
_UNION_ORIGINS = (typing.Union, types.UnionType)


def _describe(tp):
    if tp is None or tp is type(None):
        return "None"
    if isinstance(tp, type):
        return tp.__qualname__
    return repr(tp)


class Config:
    """A checker configuration.

    ``soft_exceptions``: report a mismatch found by ``typed`` as a
    ``TypeCheckWarning`` instead of raising ``type_error``.
    ``type_error``: the exception class raised for a mismatch.
    ``value_error``: the exception class raised for a type that is not
    understood.
    """

    def __init__(self, soft_exceptions=False, type_error=TypeError, value_error=ValueError):
        for name, cls in (("type_error", type_error), ("value_error", value_error)):
            if not (isinstance(cls, type) and issubclass(cls, BaseException)):
                raise TypeError(f"{name} must be an exception class, not {cls!r}")
        self.soft_exceptions = bool(soft_exceptions)
        self.type_error = type_error
        self.value_error = value_error

    def __repr__(self):
        return (f"Config(soft_exceptions={self.soft_exceptions!r}, "
                f"type_error={self.type_error.__name__}, "
                f"value_error={self.value_error.__name__})")

    def is_type(self, value, type):
        """True when ``value`` is of ``type``, else False; ``value_error`` for
        a type that is not understood."""
        return self._predicate(type)(value)

    def typed(self):
        """A decorator checking the annotated arguments and the return value
        of the function it decorates at every call."""
        return self._decorate

    def _decorate(self, func):
        try:
            hints = typing.get_type_hints(func)
        except Exception as exc:
            raise self.value_error(
                f"cannot resolve the annotations of {func!r}: {exc}") from exc
        signature = inspect.signature(func)
        params = signature.parameters
        # Predicates are built once, so an unknown type fails at decoration.
        checks = {name: self._predicate(tp) for name, tp in hints.items()
                  if name in params or name == "return"}
        check_return = checks.pop("return", None)
        name = getattr(func, "__qualname__", repr(func))

        def mismatch(message):
            if self.soft_exceptions:
                # Points at the caller of the decorated function.
                warnings.warn(message, TypeCheckWarning, stacklevel=3)
            else:
                raise self.type_error(message)

        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            # Only the values actually given are checked, not the defaults.
            bound = signature.bind(*args, **kwargs)
            for arg_name, value in bound.arguments.items():
                test = checks.get(arg_name)
                if test is None:
                    continue
                kind = params[arg_name].kind
                if kind is inspect.Parameter.VAR_POSITIONAL:
                    items = value
                elif kind is inspect.Parameter.VAR_KEYWORD:
                    items = value.values()
                else:
                    items = (value,)
                for item in items:
                    if not test(item):
                        mismatch(f"argument '{arg_name}' of {name}() must be "
                                 f"{_describe(hints[arg_name])}, not {type(item).__name__}")
            result = func(*args, **kwargs)
            if check_return is not None and not check_return(result):
                mismatch(f"return value of {name}() must be "
                         f"{_describe(hints['return'])}, not {type(result).__name__}")
            return result

        return wrapper

    def _predicate(self, tp):
        """A one-argument test for values of ``tp``."""
        if tp is typing.Any:
            return lambda value: True
        if tp is None or tp is type(None):
            return lambda value: value is None
        tp = next((cls for alias, cls in _BARE_ALIASES if tp is alias), tp)
        if isinstance(tp, type):
            return lambda value: isinstance(value, tp)
        origin = typing.get_origin(tp)
        args = typing.get_args(tp)
        if origin in _UNION_ORIGINS:
            options = [self._predicate(arg) for arg in args]
            return lambda value: any(test(value) for test in options)
        if origin in (list, set) and len(args) == 1:
            test = self._predicate(args[0])
            return lambda value: isinstance(value, origin) and all(map(test, value))
        if origin is dict and len(args) == 2:
            key_test, value_test = (self._predicate(arg) for arg in args)
            return lambda value: isinstance(value, dict) and all(
                key_test(k) and value_test(v) for k, v in value.items())
        if origin is tuple:
            return self._tuple_predicate(args)
        raise self.value_error(f"type not supported: {tp!r}")

    def _tuple_predicate(self, args):
        if len(args) == 2 and args[1] is Ellipsis:
            test = self._predicate(args[0])
            return lambda value: isinstance(value, tuple) and all(map(test, value))
        tests = [self._predicate(arg) for arg in args]
        return lambda value: (isinstance(value, tuple) and len(value) == len(tests)
                              and all(test(item) for test, item in zip(tests, value)))
