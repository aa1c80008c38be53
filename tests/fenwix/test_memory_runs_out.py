"""Memory running out in the store and the pool: a call fails with MemoryError
or gives its normal result, and leaves the SIGINT handler, the signal mask,
descriptors, temporary files and processes as they were."""

import os

import pytest


# ---------------------------------------------------------------------------
# A collection that failed removes its batch files; a removal that failed for
# memory was given up, and its file stayed.

def test_a_removal_that_failed_for_memory_is_tried_again(tmp_path, monkeypatch):
    import quorlith.sylvane as sy
    from tests.fenwix.support import TREE
    from tests.sylvane.conftest import SerialPool

    def failing_job(**kwargs):
        raise ValueError("the job failed")

    real_remove, failed = os.remove, []

    def remove(path):
        if not failed:  # the first removal runs out of memory
            failed.append(path)
            raise MemoryError
        real_remove(path)

    monkeypatch.setattr(sy, "print_debug", lambda text: None)
    monkeypatch.setattr(sy, "small_job_pool", SerialPool)
    monkeypatch.setattr(sy, "collect_feature_interactions", failing_job)
    model = sy.XgbModelParser().get_xgb_model_from_memory([TREE] * 10, -1)
    monkeypatch.setattr(os, "remove", remove)
    with pytest.raises(ValueError, match="the job failed"):
        model.get_feature_interactions(str(tmp_path), -1, -1)
    monkeypatch.undo()
    assert failed and os.listdir(tmp_path) == []
