"""Repeated operations on a nested record leave the process's memory flat."""
import gc

import psutil
import pytest

import quorlith.messages as m


def column_mapping():
    return {
        "name": "c", "data_type": "int", "data": [1],
        "stats": {
            "is_numeric": True, "num_classes": 0,
            "numeric": {"count": 1, "mean": 2.0, "std": 3, "min": 4, "max": 5, "unique": 6,
                        "freq": 7},
            "non_numeric": {"count": 1, "unique": 2, "top": 3, "freq": 4},
        },
    }


def cycle(rounds):
    for _ in range(rounds):
        record = m.DatasetColumn.load(column_mapping())
        dumped = record.dump()
        m.DatasetColumn.load(dumped).clone()
        m.AppVersion(1, 2, [m.ConfigItem(1, 2, 3, 4)]).dump()
        for bad in ({"name": 1}, None, []):
            try:
                m.DatasetColumn.load(bad)
            except (TypeError, KeyError):
                pass


def rss():
    gc.collect()
    return psutil.Process().memory_info().rss


def test_a_million_operations_leave_memory_flat():
    cycle(20_000)
    before = rss()
    # Each round makes about 50 record operations, nested ones included.
    cycle(20_000)
    grown = rss() - before
    assert grown < 8 * 1024 * 1024, f"memory grew by {grown} bytes"
