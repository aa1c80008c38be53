"""`typed` and `is_type` as the server's code uses them, with the stand-in
`vigilon` behind them."""

from typing import Any, Callable, Dict, List, Literal, Optional, Set, Tuple, TypeVar, Union

import pytest
import vigilon
from quorlith.kindguard import is_type, typed


class Base:
    pass


class Derived(Base):
    pass


@pytest.mark.parametrize("value, kind, expected", [
    (1, int, True),
    ("1", int, False),
    (Derived(), Base, True),
    (Base(), Derived, False),
    (None, None, True),
    (0, None, False),
    (None, type(None), True),
    (object(), Any, True),
    (None, Any, True),
    (None, Optional[int], True),
    (3, Optional[int], True),
    ("x", Optional[int], False),
    ("x", Union[int, str], True),
    (1.5, int | str, False),
    (None, int | None, True),
    ([1, 2], List[int], True),
    ([1, "a"], List[int], False),
    ([], List[int], True),
    ((1, 2), List[int], False),
    ([1], list[int], True),
    (["a"], List, True),
    ([[1], [2, None]], List[List[Optional[int]]], True),
    ([[1], [2, "x"]], List[List[Optional[int]]], False),
    ((1, "a"), Tuple[int, str], True),
    ((1, 2), Tuple[int, str], False),
    ((1,), Tuple[int, str], False),
    ((1, "a", 2), tuple[int, str], False),
    ((1, 2, 3), Tuple[int, ...], True),
    ((1, "a"), tuple[int, ...], False),
    ((), Tuple[()], True),
    ((1,), tuple[()], False),
    ([1], Tuple, False),
    ({1, 2}, Set[int], True),
    ({1, "a"}, set[int], False),
    (frozenset({1}), Set[int], False),
    ({"a": 1}, Dict[str, int], True),
    ({"a": "b"}, Dict[str, int], False),
    ({1: 1}, dict[str, int], False),
    ({}, Dict[str, int], True),
    ({"a": [1, None]}, Dict[str, List[Optional[int]]], True),
    ({"a": [1, "x"]}, Dict[str, List[Optional[int]]], False),
    ({"a": 1}, Union[List[int], Dict[str, int]], True),
])
def test_is_type(value, kind, expected):
    assert is_type(value, kind) is expected


@pytest.mark.parametrize("kind", [
    "int", 42, TypeVar("T"), Callable[[int], int], Literal[1], list[int, str],
    List["Base"], Dict[str, Callable],
], ids=repr)
def test_is_type_refuses_types_it_does_not_understand(kind):
    with pytest.raises(ValueError, match="type not supported"):
        is_type([], kind)


SCALED = []


@typed
def scale(values: List[float], factor: float = 1.0, *, label: Optional[str] = None) -> List[float]:
    SCALED.append(values)
    return [v * factor for v in values]


class TestTyped:
    def test_accepts_matching_arguments(self):
        assert scale([1.0, 2.0], 2.0, label="x") == [2.0, 4.0]
        assert scale(values=[0.5]) == [0.5]
        assert scale.__name__ == "scale" and scale.__wrapped__.__name__ == "scale"

    @pytest.mark.parametrize("args, kwargs, message", [
        (([1.0, "2"],), {}, "argument 'values' of scale() must be typing.List[float], not list"),
        (([1.0], "2"), {}, "argument 'factor' of scale() must be float, not str"),
        (([1.0],), {"factor": None}, "argument 'factor' of scale() must be float, not NoneType"),
        (([1.0],), {"label": 3}, "argument 'label' of scale() must be typing.Optional[str], not int"),
    ])
    def test_refuses_mismatching_arguments_before_the_call(self, args, kwargs, message):
        SCALED.clear()
        with pytest.raises(TypeError) as caught:
            scale(*args, **kwargs)
        assert str(caught.value) == message
        assert SCALED == []

    def test_refuses_a_mismatching_return_value(self):
        @typed
        def count(text: str) -> int:
            return text.count("a") if text else None

        assert count("banana") == 3
        with pytest.raises(TypeError, match=r"return value of .*count\(\) must be int, not NoneType"):
            count("")

    def test_variadic_arguments_are_checked_item_by_item(self):
        @typed
        def total(*numbers: int, **weights: float) -> float:
            return float(sum(numbers) + sum(weights.values()))

        assert total(1, 2, a=0.5) == 3.5
        assert total() == 0
        with pytest.raises(TypeError, match="argument 'numbers'.* must be int, not str"):
            total(1, "2")
        with pytest.raises(TypeError, match="argument 'weights'.* must be float, not str"):
            total(1, a="heavy")

    def test_unannotated_and_defaulted_parameters_are_not_checked(self):
        class Counter:
            @typed
            def add(self, amount: int, note=None, limit: int = None) -> None:
                self.amount = amount

        counter = Counter()
        assert counter.add(3, note=object()) is None
        assert counter.amount == 3
        with pytest.raises(TypeError, match="argument 'limit'"):
            counter.add(3, limit=None)

    def test_a_wrong_call_is_the_usual_binding_error(self):
        with pytest.raises(TypeError, match="missing a required argument: 'values'"):
            scale()

    def test_unsupported_annotation_is_refused_at_decoration(self):
        with pytest.raises(ValueError, match="type not supported"):
            @typed
            def apply(fn: Callable[[int], int]) -> int:
                return fn(1)

    def test_unresolvable_annotation_is_refused_at_decoration(self):
        with pytest.raises(ValueError, match="cannot resolve"):
            @typed
            def apply(fn: "NoSuchName") -> int:  # noqa: F821
                return 1


class TestConfiguration:
    class CheckFailed(Exception):
        pass

    class BadType(Exception):
        pass

    def test_configured_error_classes_are_raised(self):
        config = vigilon.Config(soft_exceptions=False, type_error=self.CheckFailed,
                                value_error=self.BadType)

        @config.typed()
        def double(x: int) -> int:
            return 2 * x

        with pytest.raises(self.CheckFailed):
            double("2")
        with pytest.raises(self.BadType):
            config.is_type(1, "int")

    def test_soft_exceptions_warn_and_let_the_call_run(self):
        config = vigilon.Config(soft_exceptions=True, type_error=TypeError,
                                value_error=ValueError)

        @config.typed()
        def double(x: int) -> int:
            return 2 * x

        with pytest.warns(vigilon.TypeCheckWarning) as caught:
            assert double("ab") == "abab"
        assert [str(w.message) for w in caught] == [
            "argument 'x' of TestConfiguration.test_soft_exceptions_warn_and_let_the_call_run."
            "<locals>.double() must be int, not str",
            "return value of TestConfiguration.test_soft_exceptions_warn_and_let_the_call_run."
            "<locals>.double() must be int, not str",
        ]
        assert caught[0].filename == __file__

    @pytest.mark.parametrize("field", ["type_error", "value_error"])
    def test_error_classes_must_be_exceptions(self, field):
        with pytest.raises(TypeError, match=field):
            vigilon.Config(**{field: "not a class"})
