"""What the store and pool tests share: a small tree dump, the tree-model
helpers of tests/sylvane, and the one-step merge of a stored result as the
tree-model module's driver makes it."""

import quorlith.fenwix as fenwix
from tests.sylvane.conftest import leaf, split, tree_text

TREE = tree_text(
    split(0, "a", 1, 2, 2.5, 10.0),
    split(1, "b", 3, 4, 1.25, 4.0),
    leaf(2, -0.5, 6.0),
    leaf(3, 0.25, 1.5),
    leaf(4, 0.75, 2.5),
)


def load_merged(path, into):
    """`for part in load_obj(path): into.merge(part)` in one step when the
    file holds a packed result, through the store's reading step as the
    driver takes it: (True, None) when merged, else (False, the loaded
    object) for the caller to merge."""
    store, arguments = fenwix._merge_step(path)
    if store is None:
        return False, arguments
    if store.merge_into(*arguments, into):
        return True, None
    return False, store.unpack(*arguments)
