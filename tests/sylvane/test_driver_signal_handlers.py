"""Exceptions that a caller's signal handler raises in the middle of a collection
(an alarm's Timeout, a SIGTERM handler's sys.exit): each stops the collection as
Ctrl-C does, wherever it lands, the undo of a failed collection included. It
arrives as the handler raised it, the collection's own error as its context, and
the collection leaves nothing: no worker, no batch or result file, no pool
folder, the model's trees given back."""

import functools
import os
import signal
import tempfile

import psutil
import pytest

import quorlith.fenwix as fenwix
import quorlith.sylvane as sy
from tests.fenwix.test_store_signal_handlers import handler  # noqa: F401 (a fixture)

from .conftest import parse_tree
from .test_driver import results_made, two_batch_model
from .test_walk import CROSSED, SPINE, STUMP, TWO_LEVELS


def failing_job(**kwargs):
    """The batch job of a collection whose jobs fail (run in a worker)."""
    raise LookupError("no such feature")


@pytest.fixture
def real_pool(monkeypatch, tmp_path):
    """The package's own pool, two workers, its folders in `tmp_path/journals`."""
    journals = tmp_path / "journals"
    journals.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(journals))
    monkeypatch.setattr(sy, "small_job_pool", functools.partial(fenwix.small_job_pool,
                                                                processes=2))
    monkeypatch.setattr(sy, "print_debug", lambda text: None)
    return journals


class Model(sy.XgbModel):
    """A model whose tree list, once `armed`, is given back with `signalled()`
    right after (a caller's class running code on the attribute's set)."""

    armed = False
    signalled = None

    def __setattr__(self, name, value):
        super().__setattr__(name, value)
        if name == "XgbTrees" and Model.armed:
            Model.armed = False
            Model.signalled()


# Where the signal lands in the undo of a collection whose job failed: the pool's
# cancel (then called again), the removal of a batch file (the others still
# removed), the tree list given back.
IN_THE_UNDO = ["cancel", "os.remove", "XgbTrees"]


@pytest.mark.parametrize("where", IN_THE_UNDO)
def test_a_handlers_exception_in_the_undo_arrives_after_the_failure(
        monkeypatch, tmp_path, real_pool, handler, where):
    number, raised = handler
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.setattr(sy, "collect_feature_interactions", failing_job)
    armed = []  # the undo has begun: the pool's cancel is called only there

    def signalled():
        signal.raise_signal(number)  # the handler runs at the check right after

    real_cancel, cancels = fenwix._pool._JobPool.cancel, []

    def cancel(self):
        armed.append(None)
        cancels.append(None)
        if where == "cancel" and len(cancels) == 1:
            signalled()
        return real_cancel(self)

    monkeypatch.setattr(fenwix._pool._JobPool, "cancel", cancel)
    real_remove = os.remove

    def remove(path):
        real_remove(path)
        if where == "os.remove" and armed and len(armed) == 1:
            armed.append(None)
            signalled()

    monkeypatch.setattr(os, "remove", remove)
    monkeypatch.setattr(Model, "signalled", staticmethod(signalled))
    monkeypatch.setattr(Model, "armed", False)
    model = Model()
    for lines in (STUMP, TWO_LEVELS, SPINE, CROSSED) * 3:
        model.add_tree(parse_tree(sy, *lines))
    trees = list(model.XgbTrees)
    Model.armed = where == "XgbTrees"
    with pytest.raises(BaseException) as info:
        model.get_feature_interactions(str(work), -1, -1)
    assert len(raised) == 1 and info.value is raised[0]
    assert isinstance(info.value.__context__, LookupError), repr(info.value.__context__)
    if where == "cancel":
        assert len(cancels) == 2  # called again once cut short
    assert model.XgbTrees == trees and model._xgb_feature_interactions is None
    assert os.listdir(work) == [] and os.listdir(real_pool) == []
    assert psutil.Process().children(recursive=True) == []


@pytest.fixture
def native(monkeypatch):
    from .conftest import SerialPool

    monkeypatch.setattr(sy, "small_job_pool", SerialPool)
    monkeypatch.setattr(sy, "print_debug", lambda text: None)
    return sy


def ends_in_the_handlers_exception(native, tmp_path, raised):
    """A collection of two batches ends in the very exception that the handler
    raised, leaving no file and the model's trees given back."""
    model = two_batch_model(native)
    trees = list(model.XgbTrees)
    with pytest.raises(BaseException) as info:
        model.get_feature_interactions(str(tmp_path), -1, -1)
    assert len(raised) == 1 and info.value is raised[0]
    assert model.XgbTrees == trees and os.listdir(tmp_path) == []


def test_a_handlers_exception_in_a_merge_is_no_damaged_file(native, monkeypatch, tmp_path,
                                                            handler):
    """Merged part by part (into a caller's result class), each part is admitted
    by the store's record of names first: a handler's exception raised there, a
    RecursionError among them, arrives as raised, not as a damaged file."""
    number, raised = handler
    real_admit, admitted = fenwix._admit_names, []

    def admit(*args):
        admitted.append(None)
        if len(admitted) == 1:
            signal.raise_signal(number)
        return real_admit(*args)

    monkeypatch.setattr(fenwix, "_admit_names", admit)  # where the driver looks it up
    results_made(native, monkeypatch, "caller's")
    ends_in_the_handlers_exception(native, tmp_path, raised)


def test_a_handlers_exception_in_a_changed_class_is_no_damaged_file(
        native, monkeypatch, tmp_path, handler):
    """A class changed after the jobs wrote their results: the merge gives each
    record its state through the class's own code, and a handler's exception
    raised there arrives as raised."""
    from .conftest import SerialPool

    number, raised = handler

    def setstate(self, state):
        signal.raise_signal(number)

    def finish(pool):
        SerialPool.finish(pool)
        monkeypatch.setattr(native.FeatureInteraction, "__setstate__", setstate, raising=False)

    monkeypatch.setattr(native, "small_job_pool",
                        lambda **kwargs: type("Pool", (SerialPool,), {"finish": finish})())
    ends_in_the_handlers_exception(native, tmp_path, raised)
