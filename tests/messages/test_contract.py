"""The record contract: construction, dump, clone and load, their failures and
traceback entries, shown on the exemplar records."""
import collections

import pytest

import quorlith.messages as m
from .conftest import entries

COUNT = "__init__() takes exactly {} positional arguments ({} given)"
INIT = "quorlith.messages.{}.__init__"
LOAD = "quorlith.messages.{}.load"


def echo_entries(*ops):
    return ["quorlith.messages.EchoStatus." + op for op in ops]


@pytest.mark.parametrize("args, kwargs, text", [
    ((1,), {}, COUNT.format(3, 2)),
    ((), {}, COUNT.format(3, 1)),
    ((1, 2, 3), {}, COUNT.format(3, 4)),
    ((1,), {"progress": 2}, COUNT.format(3, 2)),
    ((1,), {"progress": 2, "message": 3}, "__init__() got multiple values for keyword argument 'progress'"),
    ((1, 2), {"extra": 3}, "__init__() got an unexpected keyword argument 'extra'"),
    ((1, 2), {"self": 3}, "__init__() got multiple values for keyword argument 'self'"),
    ((1, 2), {5: 3}, "__init__() keywords must be strings"),
    ((1, 2, 3), {"message": 3}, COUNT.format(3, 4)),
    # A missing field is reported before any bad key.
    ((), {5: 3}, COUNT.format(3, 1)),
    ((), {"progress": 1, 5: 3}, COUNT.format(3, 2)),
])
def test_constructor_binding_errors(args, kwargs, text):
    with pytest.raises(TypeError) as info:
        m.EchoStatus(*args, **kwargs)
    assert str(info.value) == text
    assert entries(info.value) == echo_entries("__init__")


@pytest.mark.parametrize("args, kwargs", [
    ((1, "a"), {}),
    ((), {"progress": 1, "message": "a"}),
    ((), {"message": "a", "progress": 1}),
    ((1,), {"message": "a"}),
])
def test_constructor_accepts_position_and_name(args, kwargs):
    record = m.EchoStatus(*args, **kwargs)
    assert list(vars(record).items()) == [("progress", 1), ("message", "a")]


def test_first_bad_key_in_mapping_order_decides():
    with pytest.raises(TypeError, match="unexpected keyword argument 'zz'"):
        m.EchoStatus.load({"progress": 1, "message": 2, "zz": 1, 5: 2})
    with pytest.raises(TypeError, match="keywords must be strings"):
        m.EchoStatus.load({"progress": 1, "message": 2, 5: 2, "zz": 1})


def test_dump_shares_values_and_keeps_field_order():
    progress, message = [1], "text"
    record = m.EchoStatus(message=message, progress=progress)
    dumped = record.dump()
    assert list(dumped) == ["progress", "message"]
    assert dumped["progress"] is progress and dumped["message"] is message
    assert m.EchoStatus.dump(record) == dumped and m.EchoStatus.dump(record) is not dumped


def test_dump_includes_later_attributes_and_leaves_out_deleted_ones():
    record = m.EchoStatus(1, 2)
    record.extra = 3
    assert list(record.dump()) == ["progress", "message", "extra"]
    with pytest.raises(TypeError, match="unexpected keyword argument 'extra'"):
        m.EchoStatus.load(record.dump())
    assert list(vars(record.clone())) == ["progress", "message"]
    del record.progress
    assert list(record.dump()) == ["message", "extra"]
    with pytest.raises(AttributeError) as info:
        record.clone()
    assert entries(info.value) == echo_entries("clone")


def test_load_round_trip_and_order():
    mapping = {"message": "m", "progress": 0.5}
    record = m.EchoStatus.load(mapping)
    assert type(record) is m.EchoStatus
    assert list(record.dump()) == ["progress", "message"]
    again = m.EchoStatus.load(mapping)
    assert again is not record and again.message is record.message
    assert mapping == {"message": "m", "progress": 0.5}


@pytest.mark.parametrize("mapping, given", [({}, 1), ({"progress": 1}, 2), ({"message": 1}, 1)])
def test_load_missing_fields(mapping, given):
    with pytest.raises(TypeError) as info:
        m.EchoStatus.load(mapping)
    assert str(info.value) == COUNT.format(3, given)
    assert entries(info.value) == echo_entries("load", "__init__")


@pytest.mark.parametrize("value, type_name", [
    ([], "list"),
    (collections.OrderedDict(), "collections.OrderedDict"),
    ("text", "str"),
])
def test_load_refuses_other_types_without_entry(value, type_name):
    with pytest.raises(TypeError) as info:
        m.EchoStatus.load(value)
    assert str(info.value) == (
        f"Argument 'd' has incorrect type (expected dict, got {type_name})")
    assert entries(info.value) == []


def test_load_refuses_a_record_naming_its_class():
    with pytest.raises(TypeError, match=r"got EchoStatus\)"):
        m.EchoStatus.load(m.EchoStatus(1, 2))


@pytest.mark.parametrize("cls, text", [
    ("EchoStatus", "argument after ** must be a mapping, not NoneType"),
    ("AppVersion", "'NoneType' object is not subscriptable"),
    ("DatasetColumn", "'NoneType' object is not subscriptable"),
])
def test_load_of_none(cls, text):
    with pytest.raises(TypeError) as info:
        getattr(m, cls).load(None)
    assert str(info.value) == text
    assert entries(info.value) == [LOAD.format(cls)]


@pytest.mark.parametrize("call, text", [
    (lambda: m.EchoStatus(1, 2).dump(3), "dump() takes exactly one argument (2 given)"),
    (lambda: m.EchoStatus.dump(), "dump() takes exactly one argument (0 given)"),
    (lambda: m.EchoStatus(1, 2).clone(a=1), "clone() takes no keyword arguments"),
    (lambda: m.EchoStatus.clone(m.EchoStatus(1, 2), 1), "clone() takes exactly one argument (2 given)"),
    (lambda: m.EchoStatus.load(), "load() takes exactly one argument (0 given)"),
    (lambda: m.EchoStatus.load({}, {}), "load() takes exactly one argument (2 given)"),
    (lambda: m.EchoStatus.load(d={}), "load() takes no keyword arguments"),
    (lambda: m.EchoStatus(1, 2).load(d={}), "load() takes no keyword arguments"),
    (lambda: m.EchoStatus.dump(m.EchoStatus(1, 2), x=1), "dump() takes no keyword arguments"),
])
def test_single_argument_operations(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text
    assert entries(info.value) == []


def test_operations_through_class_take_any_record():
    other = m.ConfigItem("n", "d", "t", "v")
    assert m.EchoStatus.dump(other) == {"name": "n", "description": "d", "type": "t", "val": "v"}
    holder = m.EchoStatus(1, 2)
    holder.progress, holder.message = other.name, other.val
    assert type(m.EchoStatus.clone(holder)) is m.EchoStatus
    with pytest.raises(TypeError) as info:
        m.EchoStatus.dump(5)
    assert entries(info.value) == echo_entries("dump")


def test_clone_shares_values():
    shared = [1, 2]
    record = m.EchoStatus(shared, "x")
    copy = record.clone()
    assert copy is not record and copy.progress is shared


def test_derived_class_clones_and_loads_to_the_bound_class():
    class Derived(m.EchoStatus):
        pass

    record = Derived(1, 2)
    assert type(record.clone()) is m.EchoStatus
    assert type(record.load({"progress": 1, "message": 2})) is m.EchoStatus


def test_rebinding_a_class_takes_effect_at_next_call(restore_namespace):
    made = []

    class Spy:
        def __init__(self, **kwargs):
            made.append(kwargs)

        @staticmethod
        def load(d):
            made.append(d)
            return "loaded"

    record = m.EchoStatus(1, 2)
    restore_namespace["EchoStatus"] = Spy
    with pytest.raises(TypeError):
        record.clone()  # Spy takes no positional values
    assert m.ConfigItem.load.__globals__ is restore_namespace
    restore_namespace["ConfigItem"] = Spy
    app = m.AppVersion.load({"version": 1, "build": 2, "config": [{"x": 1}]})
    assert app.config == ["loaded"]


def test_unbound_class_name_is_a_name_error(restore_namespace):
    record = m.EchoStatus(1, 2)
    del restore_namespace["EchoStatus"]
    with pytest.raises(NameError, match="name 'EchoStatus' is not defined") as info:
        record.clone()
    assert entries(info.value) == echo_entries("clone")
    with pytest.raises(NameError, match="name 'EchoStatus' is not defined"):
        record.load({"progress": 1, "message": 2})


class TestNestedList:
    """AppVersion holds a nested list of ConfigItem records."""

    @staticmethod
    def option(**extra):
        return {"name": "n", "description": "d", "type": "t", "val": 1, **extra}

    def test_round_trip_converts_caller_mapping_in_place(self):
        options = [self.option(), self.option()]
        mapping = {"version": "1.0", "build": 7, "config": options}
        record = m.AppVersion.load(mapping)
        assert mapping["config"] is record.config and mapping["config"] is not options
        assert [type(o) for o in record.config] == [m.ConfigItem] * 2
        assert options == [self.option(), self.option()]
        dumped = record.dump()
        assert list(dumped) == ["version", "build", "config"]
        assert dumped["config"] == options and dumped["config"] is not record.config
        with pytest.raises(TypeError, match=r"got ConfigItem\)"):
            m.AppVersion.load(mapping)

    def test_any_iterable_dumps_and_loads_to_lists(self):
        item = m.ConfigItem(1, 2, 3, 4)
        assert m.AppVersion(1, 2, (item,)).dump()["config"] == [item.dump()]
        record = m.AppVersion.load({"version": 1, "build": 2, "config": (self.option(),)})
        assert isinstance(record.config, list)
        once = m.AppVersion(1, 2, iter([item]))
        assert len(once.dump()["config"]) == 1 and once.dump()["config"] == []

    def test_empty_list_needs_no_class(self, restore_namespace):
        del restore_namespace["ConfigItem"]
        mapping = {"version": 1, "build": 2, "config": []}
        record = m.AppVersion.load(mapping)
        assert record.config == [] and mapping["config"] is record.config

    @pytest.mark.parametrize("config, exc, text, converted", [
        ([{"name": 1}], TypeError, COUNT.format(5, 2), False),
        (["text"], TypeError, "Argument 'd' has incorrect type (expected dict, got str)", False),
        ([None], TypeError, "argument after ** must be a mapping, not NoneType", False),
        (None, TypeError, "'NoneType' object is not iterable", False),
    ])
    def test_failing_element_leaves_entry_unchanged(self, config, exc, text, converted):
        mapping = {"version": 1, "build": 2, "config": config}
        with pytest.raises(exc) as info:
            m.AppVersion.load(mapping)
        assert str(info.value) == text
        assert mapping["config"] is config

    def test_missing_nested_entry_is_a_key_error(self):
        mapping = {"version": 1, "build": 2}
        with pytest.raises(KeyError) as info:
            m.AppVersion.load(mapping)
        assert info.value.args == ("config",)
        assert mapping == {"version": 1, "build": 2}

    def test_failing_final_construction_keeps_converted_list(self):
        mapping = {"build": 2, "config": [self.option()]}
        with pytest.raises(TypeError) as info:
            m.AppVersion.load(mapping)
        assert str(info.value) == COUNT.format(4, 1)
        assert [type(o) for o in mapping["config"]] == [m.ConfigItem]
        assert entries(info.value) == [LOAD.format("AppVersion"), INIT.format("AppVersion")]

    def test_entries_at_every_level(self):
        with pytest.raises(TypeError) as info:
            m.AppVersion.load({"version": 1, "build": 2, "config": [self.option(default=1)]})
        assert str(info.value) == "__init__() got an unexpected keyword argument 'default'"
        assert entries(info.value) == [
            LOAD.format("AppVersion"), LOAD.format("ConfigItem"), INIT.format("ConfigItem")]

    def test_dump_errors(self):
        with pytest.raises(TypeError):
            m.AppVersion(1, 2, None).dump()
        with pytest.raises(AttributeError) as info:
            m.AppVersion(1, 2, [self.option()]).dump()
        assert entries(info.value) == ["quorlith.messages.AppVersion.dump"]
        # A record of another class dumps without complaint.
        assert m.AppVersion(1, 2, [m.EchoStatus(1, 2)]).dump()["config"] == [
            {"progress": 1, "message": 2}]

    def test_clone_shares_the_list(self):
        record = m.AppVersion(1, 2, [m.ConfigItem(1, 2, 3, 4)])
        copy = record.clone()
        copy.config.append(m.ConfigItem(5, 6, 7, 8))
        assert record.config is copy.config and len(record.config) == 2


class TestNestedRecords:
    """A five-level tree: DatasetJob > Dataset > DatasetColumn > stats > numeric."""

    @staticmethod
    def column(name="c", **stats_extra):
        return {
            "name": name, "data_type": "int", "data": [1, 2],
            "stats": {
                "is_numeric": True, "num_classes": 0,
                "numeric": {"count": 1, "mean": 2, "std": 3, "min": 4, "max": 5,
                            "unique": 6, "freq": 7},
                "non_numeric": {"count": 1, "unique": 2, "top": 3, "freq": 4},
                **stats_extra,
            },
        }

    def job(self, columns):
        dataset = {"key": "k", "name": "n", "file_path": "f", "bin_file_path": "b",
                   "parser_type": "p", "row_count": 2, "columns": columns,
                   "original_frame": None, "aggregated_frame": None, "mapping_frame": None,
                   "uploaded": False}
        return {"progress": 1, "status": "s", "error": "", "message": "", "aggregation_status": 0,
                "aggregation_error": "", "entity": dataset, "created": 0, "uploaded": 1}

    def test_round_trip(self):
        mapping = self.job([self.column("a"), self.column("b")])
        record = m.DatasetJob.load(mapping)
        assert mapping["entity"] is record.entity
        column = record.entity.columns[1]
        assert type(column.stats.non_numeric) is m.DatasetNonNumericColumnStats
        dumped = record.dump()
        assert dumped == self.job([self.column("a"), self.column("b")])
        again = m.DatasetJob.load(dumped)
        assert again.entity is not record.entity
        assert again.entity.columns[0].data is record.entity.columns[0].data

    def test_failure_deep_inside_leaves_earlier_work(self):
        bad = self.column("c")
        del bad["stats"]["numeric"]["std"]
        mapping = self.job([self.column("a"), self.column("b"), bad])
        columns = mapping["entity"]["columns"]
        with pytest.raises(TypeError) as info:
            m.DatasetJob.load(mapping)
        assert str(info.value) == COUNT.format(8, 3)
        assert entries(info.value) == [
            LOAD.format("DatasetJob"), LOAD.format("Dataset"), LOAD.format("DatasetColumn"),
            LOAD.format("DatasetColumnStats"), LOAD.format("DatasetNumericColumnStats"),
            INIT.format("DatasetNumericColumnStats")]
        assert isinstance(mapping["entity"], dict)
        assert mapping["entity"]["columns"] is columns
        assert [type(c["stats"]) for c in columns[:2]] == [m.DatasetColumnStats] * 2
        assert isinstance(columns[2]["stats"]["numeric"], dict)
        with pytest.raises(TypeError, match=r"got DatasetColumnStats\)"):
            m.DatasetJob.load(mapping)

    def test_step_order_and_partial_state(self):
        stats = self.column()["stats"]
        stats["non_numeric"] = None
        with pytest.raises(TypeError, match="argument after"):
            m.DatasetColumnStats.load(stats)
        assert type(stats["numeric"]) is m.DatasetNumericColumnStats
        stats = self.column()["stats"]
        del stats["num_classes"]
        with pytest.raises(TypeError, match=r"\(2 given\)"):
            m.DatasetColumnStats.load(stats)
        assert type(stats["non_numeric"]) is m.DatasetNonNumericColumnStats
        stats = self.column()["stats"]
        del stats["non_numeric"]
        with pytest.raises(KeyError) as info:
            m.DatasetColumnStats.load(stats)
        assert info.value.args == ("non_numeric",)
        assert type(stats["numeric"]) is m.DatasetNumericColumnStats

    def test_dump_uses_whatever_dump_the_value_offers(self):
        odd = m.DatasetColumnStats(True, 0, m.DatasetNonNumericColumnStats(1, 2, 3, 4),
                                   m.DatasetNonNumericColumnStats(1, 2, 3, 4))
        assert list(odd.dump()["numeric"]) == ["count", "unique", "top", "freq"]
        with pytest.raises(AttributeError):
            m.DatasetColumnStats(True, 0, None, None).dump()

    def test_record_holding_itself_raises_recursion_error(self):
        column = m.DatasetColumn("c", "int", None, None)
        column.stats = column
        with pytest.raises(RecursionError):
            column.dump()
        records = m.FileSearchResults("/", [])
        records.entries.append(records)
        with pytest.raises(RecursionError):
            records.dump()

    def test_deep_mapping_raises_recursion_error(self, restore_namespace):
        # With the element class rebound to the list's own class, loads nest without end.
        restore_namespace["FileSearchResult"] = m.FileSearchResults
        mapping = {"dir": "/", "entries": []}
        inner = mapping
        for _ in range(100000):
            nxt = {"dir": "/", "entries": []}
            inner["entries"].append(nxt)
            inner = nxt
        with pytest.raises(RecursionError):
            m.FileSearchResults.load(mapping)


class Evil:
    """A nested value whose dump deletes the record's list while it is being walked."""

    def __init__(self, record):
        self.record = record

    def dump(self):
        del self.record.config
        return {"evil": True}


def test_dump_survives_records_changed_during_nested_calls():
    record = m.AppVersion(1, 2, None)
    record.config = [Evil(record), Evil(record)]
    with pytest.raises(AttributeError):
        record.dump()  # the second element finds config gone
    record = m.AppVersion(1, 2, None)
    record.config = [Evil(record)]
    assert record.dump() == {"version": 1, "build": 2, "config": [{"evil": True}]}


def test_deep_nesting_under_a_raised_limit_is_a_recursion_error():
    # A raised limit allows more nesting than the native stack holds: the
    # operations must still stop with RecursionError, not crash the process.
    import subprocess
    import sys
    code = """
import sys
import quorlith.messages as m
sys.setrecursionlimit(10**7)
ns = vars(m)
ns["FileSearchResult"] = m.FileSearchResults
mapping = {"dir": "/", "entries": []}
inner = mapping
for _ in range(300000):
    nxt = {"dir": "/", "entries": []}
    inner["entries"].append(nxt)
    inner = nxt
try:
    m.FileSearchResults.load(mapping)
except RecursionError:
    print("load stopped")
record = m.FileSearchResults("/", [])
record.entries.append(record)
try:
    record.dump()
except RecursionError:
    print("dump stopped")
"""
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.split("\n")[:2] == ["load stopped", "dump stopped"]
