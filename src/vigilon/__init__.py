"""Stand-in for the outside runtime type-checking package.

A small, honest checker of run-time types: ``Config`` holds the error classes
to raise; its ``typed()`` returns a decorator that checks a function's
annotated arguments and return value, and its ``is_type(value, type)`` answers
whether a value is of a type. Understood types: plain classes (an
``isinstance`` test, so an ``int`` is no ``float``), ``None``, ``Any``,
``Optional``/``Union`` (also ``X | Y``), and the generics of list, tuple, set
and dict (``typing.List[int]`` or ``list[int]`` alike). Any other type is
refused with the configured value error. A mismatch inside a list, tuple, set
or dict names the first element to blame and its type ("item 1 is str").

``typed`` resolves a function's annotations at its first call, so they may
name classes defined later; it checks the awaited value of an ``async def``
function, and may be placed above ``classmethod`` or ``staticmethod``. A call
that does not fit the signature fails with Python's own type error.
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


def _unaliased(tp):
    """The builtin class a bare typing alias (typing.List) stands for; else tp."""
    return next((cls for alias, cls in _BARE_ALIASES if tp is alias), tp)


def _shown(key):
    """A short text of a plain dictionary key, or "" for any other."""
    if type(key) in (str, int, float, bool) or key is None:
        text = repr(key)
        return text if len(text) <= 40 else text[:37] + "..."
    return ""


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
        of the function it decorates at every call (for an ``async def``
        function, when the call is awaited)."""
        decorate = self._decorate

        def typed(func):
            """Checks the annotated arguments and the return value of ``func``
            at every call."""
            return decorate(func)

        # A wrong call of the decorator names it as its users know it.
        typed.__qualname__ = "typed"
        return typed

    def _decorate(self, func):
        # A classmethod or staticmethod above which the decorator is placed:
        # check the function it holds and hand back the same kind of wrapper.
        for kind in (classmethod, staticmethod):
            if isinstance(func, kind):
                return kind(self._decorate(func.__func__))
        checker = _Checker(self, func)
        # An async wrapper keeps the function a coroutine function, and checks
        # the value the call gives when awaited.
        if inspect.iscoroutinefunction(func):
            @functools.wraps(func)
            async def wrapper(*args, **kwargs):
                checker.check_arguments(args, kwargs)
                result = await func(*args, **kwargs)
                checker.check_result(result)
                return result
        else:
            @functools.wraps(func)
            def wrapper(*args, **kwargs):
                checker.check_arguments(args, kwargs)
                result = func(*args, **kwargs)
                checker.check_result(result)
                return result

        return wrapper

    def _predicate(self, tp):
        """A one-argument test for values of ``tp``."""
        if tp is typing.Any:
            return lambda value: True
        if tp is None or tp is type(None):
            return lambda value: value is None
        tp = _unaliased(tp)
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

    def _mismatch_inside(self, tp, value):
        """Why ``value``, of the right container type, fails ``tp``: a text
        such as "item 1 is str" or "item 0 of value at key 'a' is str" for the
        first element that fails, or None when no element is to blame."""
        found = self._first_misfit(tp, value)
        if found is None:
            return None
        places, (verb, what) = found
        return " of ".join(reversed(places)) + f" {verb} {what}" if places else what

    def _first_misfit(self, tp, value):
        """(places from the outside in, (verb, what is wrong there)) or None."""
        tp = _unaliased(tp)
        origin = typing.get_origin(tp)
        args = typing.get_args(tp)
        if origin in _UNION_ORIGINS:
            # Only when one option is of the value's container type can the
            # blame go to an element.
            options = [arg for arg in args if self._same_container(arg, value)]
            return self._first_misfit(options[0], value) if len(options) == 1 else None
        if origin in (list, set) and len(args) == 1 and isinstance(value, origin):
            parts = (("item %d" % index if origin is list else "an element", args[0], item)
                     for index, item in enumerate(value))
        elif origin is dict and len(args) == 2 and isinstance(value, dict):
            parts = (part for key, item in value.items() for part in (
                ("key " + _shown(key) if _shown(key) else "a key", args[0], key),
                ("value at key " + _shown(key) if _shown(key) else "a value", args[1], item)))
        elif origin is tuple and isinstance(value, tuple):
            if len(args) == 2 and args[1] is Ellipsis:
                parts = (("item %d" % index, args[0], item) for index, item in enumerate(value))
            elif len(args) != len(value):
                count = "%d item%s" % (len(value), "" if len(value) == 1 else "s")
                return [], ("has", "%s, not %d" % (count, len(args)))
            else:
                parts = (("item %d" % index, arg, item)
                         for index, (arg, item) in enumerate(zip(args, value)))
        else:
            return None
        for place, arg, item in parts:
            if not self._predicate(arg)(item):
                inner = self._first_misfit(arg, item)
                if inner is None:
                    return [place], ("is", type(item).__name__)
                return [place] + inner[0], inner[1]
        return None

    def _same_container(self, tp, value):
        """Whether ``value`` is of the type ``tp`` names, its elements aside."""
        tp = _unaliased(tp)
        origin = typing.get_origin(tp)
        if origin in _UNION_ORIGINS:
            return any(self._same_container(arg, value) for arg in typing.get_args(tp))
        if isinstance(origin, type):
            return isinstance(value, origin)
        return self._predicate(tp)(value)

    def _tuple_predicate(self, args):
        if len(args) == 2 and args[1] is Ellipsis:
            test = self._predicate(args[0])
            return lambda value: isinstance(value, tuple) and all(map(test, value))
        tests = [self._predicate(arg) for arg in args]
        return lambda value: (isinstance(value, tuple) and len(value) == len(tests)
                              and all(test(item) for test, item in zip(tests, value)))


# The default of every parameter of a binder: marks a value that the caller
# did not give, so that defaults are never checked.
_NOT_GIVEN = object()


def _make_binder(signature, name, qualname):
    """A function with the parameters of ``signature`` that returns their
    values as a tuple, in parameter order. Calling it binds the arguments as
    Python binds them for a call of the function itself, so a wrong call
    fails with Python's own text."""
    Parameter = inspect.Parameter
    params = list(signature.parameters.values())
    parts = []
    star_written = False
    for index, param in enumerate(params):
        if param.kind is Parameter.KEYWORD_ONLY and not star_written:
            parts.append("*")
            star_written = True
        if param.kind is Parameter.VAR_POSITIONAL:
            parts.append("*" + param.name)
            star_written = True
        elif param.kind is Parameter.VAR_KEYWORD:
            parts.append("**" + param.name)
        elif param.default is Parameter.empty:
            parts.append(param.name)
        else:
            parts.append(param.name + "=_NOT_GIVEN")
        if param.kind is Parameter.POSITIONAL_ONLY and (
                index + 1 == len(params) or params[index + 1].kind is not Parameter.POSITIONAL_ONLY):
            parts.append("/")
    # Parameter names are identifiers (inspect checks them), and the body
    # names nothing but the parameters, so no name can clash.
    source = "def binder({}):\n    return ({})\n".format(
        ", ".join(parts), "".join(param.name + ", " for param in params))
    namespace = {"_NOT_GIVEN": _NOT_GIVEN}
    exec(source, namespace)
    binder = namespace["binder"]
    binder.__name__ = name
    binder.__qualname__ = qualname
    return binder


def _written_as_text(tp):
    """True when ``tp`` holds a name written as text anywhere inside it."""
    if isinstance(tp, (str, typing.ForwardRef)):
        return True
    args = tp if isinstance(tp, (list, tuple)) else typing.get_args(tp)
    return any(map(_written_as_text, args))


class _Checker:
    """The checks of one decorated function.

    Annotations are resolved at the first call, not at decoration, so that
    they may name a class defined later (the method's own class included) or
    be kept as text by ``from __future__ import annotations``. Once resolved,
    they are kept; a failed resolution is tried again at the next call.
    """

    def __init__(self, config, func):
        self.config = config
        self.func = func
        self.name = getattr(func, "__qualname__", repr(func))
        try:
            self.signature = inspect.signature(func)
        except (TypeError, ValueError) as exc:
            raise config.value_error(f"cannot check the calls of {func!r}: {exc}") from exc
        params = self.signature.parameters
        name = getattr(func, "__name__", None)
        name = name if isinstance(name, str) else "function"
        self.binder = _make_binder(
            self.signature, name, self.name if isinstance(self.name, str) else name)
        # Annotations that are already types (no name written as text inside)
        # mean the same now as at the first call: an unsupported one is
        # refused at decoration.
        annotations = getattr(func, "__annotations__", None)
        if isinstance(annotations, dict):
            for key, tp in annotations.items():
                if (key in params or key == "return") and not _written_as_text(tp):
                    config._predicate(tp)
        self.checks = None

    def _resolved(self):
        """(argument checks, return check), resolved at the first call."""
        checks = self.checks
        if checks is None:
            try:
                hints = typing.get_type_hints(self.func)
            except Exception as exc:
                raise self.config.value_error(
                    f"cannot resolve the annotations of {self.func!r}: {exc}") from exc
            predicate = self.config._predicate
            arguments = tuple(
                (index, name, param.kind, predicate(hints[name]), hints[name])
                for index, (name, param) in enumerate(self.signature.parameters.items())
                if name in hints)
            returns = (predicate(hints["return"]), hints["return"]) if "return" in hints else None
            # Several threads may resolve at once; they all find the same.
            checks = self.checks = (arguments, returns)
        return checks

    def _mismatch(self, message):
        if self.config.soft_exceptions:
            # _mismatch, check_*, the wrapper: the warning points at its caller.
            warnings.warn(message, TypeCheckWarning, stacklevel=4)
        else:
            raise self.config.type_error(message)

    def check_arguments(self, args, kwargs):
        """Checks the values the caller gave (never the defaults)."""
        arguments, _ = self._resolved()
        values = self.binder(*args, **kwargs)
        for index, name, kind, test, tp in arguments:
            value = values[index]
            if value is _NOT_GIVEN:
                continue
            if kind is inspect.Parameter.VAR_POSITIONAL:
                items = value
            elif kind is inspect.Parameter.VAR_KEYWORD:
                items = value.values()
            else:
                items = (value,)
            for item in items:
                if not test(item):
                    self._mismatch(f"argument '{name}' of {self.name}() must be "
                                   + self._expected(tp, item))

    def check_result(self, result):
        _, returns = self._resolved()
        if returns is not None and not returns[0](result):
            self._mismatch(f"return value of {self.name}() must be "
                           + self._expected(returns[1], result))

    def _expected(self, tp, value):
        """"T, not U", and which element is to blame when the value's own
        type is right (or is the one that fits among the options)."""
        text = f"{_describe(tp)}, not {type(value).__name__}"
        inside = self.config._mismatch_inside(tp, value)
        return text if inside is None else f"{text} ({inside})"
