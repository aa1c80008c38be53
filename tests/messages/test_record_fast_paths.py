"""`load` and `clone` build plain record classes without the generic class
call, and `dump` copies the attribute dictionary whole. These tests give the
engine classes where that shortcut would be wrong and check that they behave
exactly as a class call would."""
import subprocess
import sys
import textwrap
import types

import pytest
from hypothesis import example, given, settings, strategies as st

import quorlith.messages as m

CM = {"labels": 1, "matrix": 2, "row_counts": 3, "col_counts": 4, "miss_counts": 5}


def roc_mapping():
    return {"auc": 1, "aucpr": 2, "thresholds": 3, "threshold_cms": [dict(CM)],
            "argmax_cm": dict(CM)}


def derived(**namespace):
    return type("Derived", (m.ConfusionMatrix,), namespace)


def recording_setattr():
    seen = []

    def __setattr__(self, name, value):
        seen.append(name)
        object.__setattr__(self, name, value)
    return seen, derived(__setattr__=__setattr__)


def recording_property():
    seen = []
    labels = property(lambda self: self.__dict__["_labels"],
                      lambda self, value: (seen.append(value), self.__dict__.update(_labels=value)))
    return seen, derived(labels=labels)


def recording_new():
    seen = []

    def __new__(cls, *args, **kwargs):
        seen.append(kwargs or args)
        return object.__new__(cls)
    return seen, derived(__new__=__new__)


def recording_init():
    seen = []
    base_init = m.ConfusionMatrix.__init__

    def __init__(self, *args, **kwargs):
        seen.append(kwargs or args)
        base_init(self, *args, **kwargs)
    return seen, derived(__init__=__init__)


def recording_metaclass():
    seen = []

    class Meta(type):
        def __call__(cls, *args, **kwargs):
            seen.append(kwargs or args)
            return super().__call__(*args, **kwargs)
    return seen, Meta("Derived", (m.ConfusionMatrix,), {})


@pytest.mark.parametrize("make", [recording_setattr, recording_property, recording_new,
                                  recording_init, recording_metaclass])
def test_classes_that_are_not_plain_take_the_class_call(make, restore_namespace):
    seen, cls = make()
    restore_namespace["ConfusionMatrix"] = cls
    record = m.ROC.load(roc_mapping())
    assert type(record.argmax_cm) is cls and seen
    seen.clear()
    copy = record.argmax_cm.clone()
    assert type(copy) is cls and seen


def test_a_plain_derived_class_is_built_as_itself(restore_namespace):
    cls = restore_namespace["ConfusionMatrix"] = derived()
    record = m.ROC.load(roc_mapping())
    assert type(record.argmax_cm) is cls and vars(record.argmax_cm) == CM
    assert type(record.argmax_cm.clone()) is cls


def test_a_class_changed_after_use_is_checked_again():
    m.ConfusionMatrix.load(dict(CM))
    seen = []
    m.ConfusionMatrix.labels = property(lambda self: 0, lambda self, value: seen.append(value))
    try:
        record = m.ConfusionMatrix.load(dict(CM))
        assert seen == [1] and "labels" not in vars(record)
    finally:
        del m.ConfusionMatrix.labels
    assert vars(m.ConfusionMatrix.load(dict(CM))) == CM


@pytest.mark.parametrize("mapping", [
    {"".join(["lab", "els"]): 1, **{k: v for k, v in CM.items() if k != "labels"}},
    dict(reversed(CM.items())),
])
def test_keys_that_are_equal_or_out_of_order_load_the_same(mapping):
    record = m.ConfusionMatrix.load(mapping)
    assert list(vars(record).items()) == list(CM.items())


def test_loaded_records_are_ordinary_objects():
    record = m.ConfusionMatrix.load(dict(CM))
    record.extra = 6
    del record.labels
    assert list(vars(record)) == ["matrix", "row_counts", "col_counts", "miss_counts", "extra"]
    assert record.dump() == vars(record) and record.dump() is not vars(record)


def test_dump_of_an_object_whose_vars_is_not_a_dict():
    class Holder:
        progress, message = 1, 2
    mapping = m.EchoStatus.dump(Holder)
    assert type(mapping) is dict and mapping["progress"] == 1


def test_dump_calls_a_vars_replaced_before_start_up():
    code = textwrap.dedent("""
        import builtins
        builtins.vars = lambda obj: {"from": "replaced"}
        import quorlith.messages as m
        print(m.EchoStatus(1, 2).dump())
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "{'from': 'replaced'}"


def test_nested_dump_found_on_the_instance_or_its_class():
    class WithMethod:
        def dump(self):
            return {"through": "class"}

    on_instance = types.SimpleNamespace(dump=lambda: {"through": "instance"})
    record = m.ROC(1, 2, 3, [WithMethod(), on_instance], on_instance)
    assert record.dump()["threshold_cms"] == [{"through": "class"}, {"through": "instance"}]


def outcome(mapping):
    """What ConfusionMatrix.load makes of a copy of `mapping`: the record's
    attributes in order, or the error."""
    try:
        return list(vars(m.ConfusionMatrix.load(dict(mapping))).items())
    except TypeError as error:
        return str(error)


keys = st.sampled_from(list(CM) + ["self", "extra", 7])


@settings(max_examples=300, deadline=None)
@given(st.lists(st.tuples(keys, st.integers()), max_size=8).map(dict))
@example(CM)
@example(dict(reversed(CM.items())))
@example({**CM, "extra": 1})
def test_shortcut_and_class_call_agree(mapping):
    namespace = vars(m)
    plain = namespace["ConfusionMatrix"]
    fast = outcome(mapping)
    # A class whose attribute setting is not the generic one takes the class call.
    namespace["ConfusionMatrix"] = type("ConfusionMatrix", (plain,),
                                        {"__setattr__": object.__setattr__})
    try:
        slow = outcome(mapping)
    finally:
        namespace["ConfusionMatrix"] = plain
    assert fast == slow


@pytest.mark.parametrize("make", [
    lambda: m.ConfusionMatrix.load(dict(CM)),
    lambda: m.ROC.load(roc_mapping()).argmax_cm,
    lambda: m.ConfusionMatrix(*CM.values()).clone(),
], ids=["load", "nested load", "clone"])
def test_records_made_natively_answer_reads_and_stores_as_vars_shows(make):
    """Records whose attributes the engine installs whole: every field read
    through the attribute, stores and deletions seen both ways."""
    record = make()
    assert {name: getattr(record, name) for name in vars(record)} == vars(record)
    assert list(vars(record)) == list(CM)
    record.extra = 7
    del record.labels
    assert vars(record)["extra"] == record.extra == 7
    assert "labels" not in vars(record) and not hasattr(record, "labels")
