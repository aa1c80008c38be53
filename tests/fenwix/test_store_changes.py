"""What a stored file may change: only the containers and objects it makes.
A pickle that hands a package class state of its own (BUILD), which would set
the class's attributes in the loading process, is refused and leaves the
class as it was."""

import pytest

from .test_fenwix_faults import run_alone


def text(s):
    return b"\x8c" + bytes([len(s)]) + s


# quorlith.sylvane.FeatureInteractions on the stack, and state for it whose
# slot part would set its `merge` to None.
CLASS = text(b"quorlith.sylvane") + text(b"FeatureInteractions") + b"\x93"
SLOT_STATE = b"N}" + text(b"merge") + b"Ns\x86b."

CHANGES = {
    "the class as named": b"\x80\x05" + CLASS + SLOT_STATE,
    "the class through the memo": b"\x80\x05" + CLASS + b"\x94" + b"0" + b"h\x00" + SLOT_STATE,
}

LOAD = """
    import pickle, sys
    import quorlith.fenwix as fenwix
    import quorlith.sylvane as sy

    merge = sy.FeatureInteractions.merge
    try:
        fenwix.load_obj(sys.argv[1])
        print("read")
    except pickle.UnpicklingError:
        print("refused")
    print("unchanged" if sy.FeatureInteractions.merge is merge else "changed")
"""


@pytest.mark.parametrize("name", list(CHANGES))
def test_state_for_a_class_is_refused_and_changes_nothing(tmp_path, name):
    path = tmp_path / "file"
    path.write_bytes(CHANGES[name])
    assert run_alone(LOAD, path).split() == ["refused", "unchanged"]
