"""The fuzz run's search (tests/fuzz_store.py --search): its tries are the
same files every time, every family's value comes back from what save_obj
wrote, the harness flags a load slower than its charge allows, and a short
run reports each family."""

import os
import subprocess
import sys
import time

import pytest

from quorlith import _sylvane_store
from tests import fuzz_store

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_a_try_is_the_same_files_every_time(tmp_path):
    first, note = fuzz_store.search_files(5, 3, str(tmp_path), largest=3000)
    again, note_again = fuzz_store.search_files(5, 3, str(tmp_path), largest=3000)
    assert (first, note) == (again, note_again)
    ways = [way for way, _ in first]
    assert ways[0] == "pickle 4" and any(way.startswith("save_obj") for way in ways)
    assert ways[-1].startswith("crafted: ")


@pytest.mark.parametrize("family", fuzz_store.SEARCH_FAMILIES)
def test_what_save_obj_wrote_of_each_family_loads(tmp_path, family):
    reader = fuzz_store.SearchReader(str(tmp_path))
    for index in range(3):
        files, note = fuzz_store.search_files(7, index, str(tmp_path), largest=2000,
                                              family=family)
        assert note.startswith(family + ":")
        saved = [(way, data) for way, data in files if way.startswith("save_obj")]
        assert len(saved) == 1
        found, measures = reader.findings(saved)
        assert not any("refused" in text for _, text in found), found
        assert measures[0][4] is False  # not refused


def test_the_charge_is_read_after_each_load(tmp_path):
    """_last_work() answers what the last read charged, in either form."""
    import quorlith.fenwix as fenwix

    from tests.fenwix import work_files

    colliding = {key: None for key in work_files.colliding_tuples(100)}
    charged = {}
    # Pickled (a dict of tuples), packed (a list of a float), and pickled again.
    for name, value in [("keys", colliding), ("float", [1.5]), ("keys again", colliding)]:
        path = str(tmp_path / name.replace(" ", "-"))
        fenwix.save_obj(value, path)
        fenwix.load_obj(path)
        charged[name] = _sylvane_store._last_work()
    assert charged["keys"] == charged["keys again"] > charged["float"]
    reader = fuzz_store.SearchReader(str(tmp_path))
    _, units, raised = reader.measure(fuzz_store.pickle.dumps(colliding, 5))
    assert raised is None and units == charged["keys"]


def test_a_load_slower_than_its_charge_is_a_finding(tmp_path):
    """A planted load that burns CPU time far beyond what it is charged (a
    small file, charged almost nothing) is flagged; the same file loaded
    as it is, is not."""
    reader = fuzz_store.SearchReader(str(tmp_path))
    data = fuzz_store.pickle.dumps([1, (2, 3)], 5)
    assert reader.findings([("plain", data)])[0] == []
    load_obj = reader.load_obj

    def slow_load(path):
        value = load_obj(path)
        budget = fuzz_store.search_allowance(len(data), _sylvane_store._last_work())
        start = time.process_time_ns()
        while time.process_time_ns() - start < 2 * budget:
            pass
        return value

    reader.load_obj = slow_load
    found, measures = reader.findings([("planted", data)])
    assert [way for way, _ in found] == ["planted"]
    assert "units charged" in found[0][1]
    way, size, ns, units, refused = measures[0]
    assert ns > fuzz_store.search_allowance(size, units) and not refused


def test_a_short_search_reports_every_family_it_met(tmp_path):
    done = subprocess.run([sys.executable, os.path.join(ROOT, "tests", "fuzz_store.py"),
                           "--search", "--seed", "3", "--count", "6", "--largest", "2000",
                           "--out", str(tmp_path)], cwd=ROOT, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "seed 3, 6 tries from try 0, 0 with findings" in done.stdout
    assert "over its allowance" in done.stdout
