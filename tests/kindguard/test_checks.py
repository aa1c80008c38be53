"""`typed` and `is_type` as the server's code uses them, with the stand-in
`vigilon` behind them."""

import asyncio
import inspect
import textwrap
import types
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


def sample(a: int, /, b: int = 0, *, c: int, d: int = 0) -> None:
    pass


class Sample:
    def call(self, a: int, /, b: int = 0, *, c: int, d: int = 0) -> None:
        pass

    checked_call = typed(call)


class TestTyped:
    def test_accepts_matching_arguments(self):
        assert scale([1.0, 2.0], 2.0, label="x") == [2.0, 4.0]
        assert scale(values=[0.5]) == [0.5]
        assert scale.__name__ == "scale" and scale.__wrapped__.__name__ == "scale"

    @pytest.mark.parametrize("args, kwargs, message", [
        (([1.0, "2"],), {}, "argument 'values' of scale() must be typing.List[float], not list "
                            "(item 1 is str)"),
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

    def test_a_wrong_call_fails_with_pythons_own_text(self):
        SCALED.clear()
        with pytest.raises(TypeError) as caught:
            scale()
        assert str(caught.value) == "scale() missing 1 required positional argument: 'values'"
        with pytest.raises(TypeError) as caught:
            scale([1.0], 2.0, 3.0)
        assert str(caught.value) == "scale() takes from 1 to 2 positional arguments but 3 were given"
        assert SCALED == []

    @pytest.mark.parametrize("args, kwargs", [
        ((), {}),
        ((1,), {}),
        ((), {"c": 3, "b": 2}),
        ((1, 2, 3, 4, 5), {"c": 3}),
        ((1,), {"c": 3, "unknown": 4}),
        ((1, 2), {"b": 2, "c": 3}),
        ((), {"a": 1, "c": 3}),
        ((1, 2), {"d": 4}),
    ], ids=["nothing", "no keyword-only", "only named", "too many", "unknown keyword",
            "twice", "positional-only by name", "two missing"])
    @pytest.mark.parametrize("target", ["function", "method"])
    def test_binding_errors_are_those_of_the_undecorated_call(self, args, kwargs, target):
        plain, checked = ((sample, typed(sample)) if target == "function"
                          else (Sample().call, Sample().checked_call))
        with pytest.raises(TypeError) as expected:
            plain(*args, **kwargs)
        with pytest.raises(TypeError) as caught:
            checked(*args, **kwargs)
        assert str(caught.value) == str(expected.value)

    @pytest.mark.parametrize("kind, value, blame", [
        (Optional[List[int]], [1, "a"], "item 1 is str"),
        (List[int], [1, 2, None], "item 2 is NoneType"),
        (List[List[int]], [[1], [2, 3.0]], "item 1 of item 1 is float"),
        (Union[int, List[int]], [None], "item 0 is NoneType"),
        (Tuple[int, str], (1, 2), "item 1 is int"),
        (tuple[int, ...], (1, 2, "3"), "item 2 is str"),
        (Tuple[int, str], (1, "a", 3), "3 items, not 2"),
        (List[Tuple[int, int]], [(1, 2), (3,)], "item 1 has 1 item, not 2"),
        (Set[int], {1, "a"}, "an element is str"),
        (Dict[str, int], {"a": 1, "b": "x"}, "value at key 'b' is str"),
        (Dict[str, int], {"a": 1, 2: 2}, "key 2 is int"),
        (Dict[str, List[int]], {"k": [1, 2.5]}, "item 1 of value at key 'k' is float"),
        (Dict[str, int], {"k" * 60: None}, "value at key '" + "k" * 36 + "... is NoneType"),
        (Dict[Any, int], {Base(): "x"}, "a value is str"),
    ], ids=lambda value: value if isinstance(value, str) else "")
    def test_a_mismatch_inside_a_container_names_the_element(self, kind, value, blame):
        @typed
        def take(x: kind):
            pass

        @typed
        def give() -> kind:
            return value

        expected = f"must be {vigilon._describe(kind)}, not {type(value).__name__} ({blame})"
        for call in (lambda: take(value), give):
            with pytest.raises(TypeError) as caught:
                call()
            assert str(caught.value).endswith(expected)

    @pytest.mark.parametrize("kind, value", [
        (List[int], "abc"),  # not a list at all
        (Union[List[int], List[str]], [1, "a"]),  # two options of the value's type
        (Optional[int], "x"),
    ])
    def test_no_element_is_blamed_when_the_container_is_wrong(self, kind, value):
        @typed
        def take(x: kind):
            pass

        with pytest.raises(TypeError) as caught:
            take(value)
        assert str(caught.value).endswith(f"must be {vigilon._describe(kind)}, "
                                          f"not {type(value).__name__}")

    @pytest.mark.parametrize("call, message", [
        (lambda: typed(), "typed() missing 1 required positional argument: 'func'"),
        (lambda: typed(len, len), "typed() takes 1 positional argument but 2 were given"),
        (lambda: typed(function=len), "typed() got an unexpected keyword argument 'function'"),
    ])
    def test_a_wrong_call_of_typed_names_typed(self, call, message):
        assert (typed.__name__, typed.__qualname__) == ("typed", "typed")
        with pytest.raises(TypeError) as caught:
            call()
        assert str(caught.value).startswith(message)

    def test_unsupported_annotation_is_refused_at_decoration(self):
        with pytest.raises(ValueError, match="type not supported"):
            @typed
            def apply(fn: Callable[[int], int]) -> int:
                return fn(1)



def module_from(source):
    """A fresh module made from `source`, so its functions resolve names in it."""
    module = types.ModuleType("typed_sample")
    exec(textwrap.dedent(source), vars(module))
    return module


class TestForwardReferences:
    def test_postponed_annotations_may_name_the_class_being_built(self):
        module = module_from("""
            from __future__ import annotations
            from quorlith.kindguard import typed

            class Point:
                def __init__(self, x: int):
                    self.x = x

                @typed
                def shifted(self, dx: int) -> Point:
                    return Point(self.x + dx) if dx else "unchanged"
        """)
        point = module.Point(1)
        assert point.shifted(2).x == 3
        with pytest.raises(TypeError) as caught:
            point.shifted("2")
        assert str(caught.value) == "argument 'dx' of Point.shifted() must be int, not str"
        with pytest.raises(TypeError) as caught:
            point.shifted(0)
        assert str(caught.value) == "return value of Point.shifted() must be Point, not str"

    def test_text_annotations_may_name_the_class_and_later_ones(self):
        module = module_from("""
            from typing import List, Optional
            from quorlith.kindguard import typed

            class Node:
                def __init__(self):
                    self.children = []

                @typed
                def adopt(self, children: List["Node"], parent: Optional["Node"] = None) -> "Node":
                    self.children.extend(children)
                    return self

            @typed
            def first_leaf(tree: "Tree") -> Node:
                return tree.root

            class Tree:
                def __init__(self, root):
                    self.root = root
        """)
        node = module.Node()
        assert node.adopt([module.Node()], None) is node
        assert module.first_leaf(module.Tree(node)) is node
        with pytest.raises(TypeError, match=r"argument 'children' of Node.adopt\(\) must be "
                                            r"typing.List\[.*Node\], not list"):
            node.adopt([node, "leaf"])
        with pytest.raises(TypeError, match="argument 'parent'.* not int"):
            node.adopt([], 1)
        with pytest.raises(TypeError, match=r"argument 'tree' of first_leaf\(\) must be Tree"):
            module.first_leaf(node)
        with pytest.raises(TypeError, match="return value of first_leaf.* must be Node, not str"):
            module.first_leaf(module.Tree("not a node"))

    def test_annotations_are_resolved_at_the_first_call_and_kept(self):
        module = module_from("""
            from quorlith.kindguard import typed

            class Shape:
                pass

            class Other:
                pass

            @typed
            def accept(shape: "Shape") -> None:
                pass

            @typed
            def accept_later(shape: "Shape") -> None:
                pass
        """)
        # Before the first call the name may still be rebound...
        original, module.Shape = module.Shape, module.Other
        module.accept(module.Other())
        # ...after it, the resolved class stays.
        module.Shape = original
        module.accept(module.Other())
        with pytest.raises(TypeError, match="must be Other, not Shape"):
            module.accept(original())
        module.accept_later(original())
        with pytest.raises(TypeError, match="must be Shape, not Other"):
            module.accept_later(module.Other())

    def test_unresolvable_annotation_is_refused_at_each_call_until_it_resolves(self):
        module = module_from("""
            from quorlith.kindguard import typed

            CALLS = []

            @typed
            def apply(fn: "NoSuchName") -> int:
                CALLS.append(fn)
                return 1
        """)
        for _ in range(2):
            with pytest.raises(ValueError) as caught:
                module.apply(1)
            assert str(caught.value) == ("cannot resolve the annotations of "
                                         f"{module.apply.__wrapped__!r}: "
                                         "name 'NoSuchName' is not defined")
        assert module.CALLS == []
        module.NoSuchName = int
        assert module.apply(5) == 1 and module.CALLS == [5]

    def test_unsupported_type_written_as_text_is_refused_at_the_first_call(self):
        @typed
        def apply(fn: "Callable[[int], int]") -> int:
            return fn(1)

        with pytest.raises(ValueError, match="type not supported"):
            apply(abs)


class TestCoroutines:
    def test_awaited_value_is_checked(self):
        @typed
        async def halve(x: int) -> int:
            await asyncio.sleep(0)
            return x // 2 if x % 2 == 0 else x / 2

        assert inspect.iscoroutinefunction(halve)
        assert asyncio.run(halve(4)) == 2
        with pytest.raises(TypeError, match=r"return value of .*halve\(\) must be int, not float"):
            asyncio.run(halve(3))

    def test_arguments_are_checked_before_the_body_runs(self):
        ran = []

        @typed
        async def store(x: int) -> None:
            ran.append(x)

        with pytest.raises(TypeError, match=r"argument 'x' of .*store\(\) must be int, not str"):
            asyncio.run(store("1"))
        with pytest.raises(TypeError, match=r"store\(\) missing 1 required positional argument: 'x'"):
            asyncio.run(store())
        assert ran == []
        assert asyncio.run(store(1)) is None and ran == [1]


class Meter:
    unit = 10

    @typed
    @classmethod
    def scaled(cls, n: int) -> int:
        return cls.unit * n if n else "zero"

    @typed
    @staticmethod
    def doubled(n: int) -> int:
        return 2 * n if n else "zero"


@pytest.mark.parametrize("name, kind, factor", [
    ("scaled", classmethod, 10),
    ("doubled", staticmethod, 2),
])
def test_typed_above_classmethod_and_staticmethod(name, kind, factor):
    assert isinstance(vars(Meter)[name], kind)
    for through in (Meter, Meter()):
        assert getattr(through, name)(3) == 3 * factor
    with pytest.raises(TypeError) as caught:
        getattr(Meter, name)("3")
    assert str(caught.value) == f"argument 'n' of Meter.{name}() must be int, not str"
    with pytest.raises(TypeError) as caught:
        getattr(Meter(), name)(0)
    assert str(caught.value) == f"return value of Meter.{name}() must be int, not str"
    with pytest.raises(TypeError) as caught:
        getattr(Meter, name)()
    assert str(caught.value) == f"Meter.{name}() missing 1 required positional argument: 'n'"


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

        @config.typed()
        def first(x: List[int]) -> int:
            return x[0]

        with pytest.raises(self.CheckFailed, match=r"not list \(item 1 is str\)$"):
            first([1, "a"])
        with pytest.raises(self.BadType):
            config.is_type(1, "int")

    @pytest.mark.parametrize("target", [
        property(lambda self: 1), 42, getattr,
    ], ids=["property", "int", "builtin without signature"])
    def test_what_cannot_be_checked_is_refused_with_the_value_error(self, target):
        config = vigilon.Config(type_error=self.CheckFailed, value_error=self.BadType)
        with pytest.raises(self.BadType, match="cannot check the calls of"):
            config.typed()(target)

    def test_unresolvable_annotation_raises_the_value_error_at_the_call(self):
        config = vigilon.Config(type_error=self.CheckFailed, value_error=self.BadType)

        @config.typed()
        def apply(fn: "NoSuchName") -> int:  # noqa: F821
            return 1

        with pytest.raises(self.BadType, match="cannot resolve the annotations of .*"
                                               "name 'NoSuchName' is not defined"):
            apply(1)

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
        assert [w.filename for w in caught] == [__file__, __file__]

    @pytest.mark.parametrize("field", ["type_error", "value_error"])
    def test_error_classes_must_be_exceptions(self, field):
        with pytest.raises(TypeError, match=field):
            vigilon.Config(**{field: "not a class"})
