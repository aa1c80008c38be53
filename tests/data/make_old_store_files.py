"""Regenerates the stored files in this folder that an earlier version of the
object store wrote, which every later version must still load.

    python tests/data/make_old_store_files.py

Run it where commit 85d5e96 of this repository is installed, on CPython 3.11
(for example `git worktree add ../old 85d5e96`, then in a venv of its own
there `pip install .`, and run this script from here with that venv's
python). It writes each file with that version's fenwix.save_obj; the
values are the ones below, which the tests load the files against
(tests/fenwix/test_store_values.py). Each is a value a caller stores whose
file takes little work to load but that a later check refused:

- old_frozenset_keys.store: one frozenset of 1,000 texts, the key of each of
  5,000 one-entry dicts (its hash is made once and kept);
- old_tuple_keys.store: 5,000 keys, each a pair of one tuple of 1,000 texts
  and a number;
- old_node_chain.store: 2,000 tree nodes, each the left child of the next.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def frozenset_keys():
    shared = frozenset("text %d" % k for k in range(1000))
    return [{shared: k} for k in range(5000)]


def tuple_keys():
    columns = tuple("column %d" % k for k in range(1000))
    return {(columns, k): k for k in range(5000)}


def node_chain(nodes=2000):
    """Nodes holding their number and their left child alone (the file of
    full nodes is twice as large as a fixture should be)."""
    import quorlith.sylvane as sy

    chain = []
    for k in range(nodes):
        node = sy.XgbTreeNode()
        vars(node).clear()
        node.Number, node.LeftChild = k, chain[-1] if chain else None
        chain.append(node)
    return chain


FILES = {
    "old_frozenset_keys.store": frozenset_keys,
    "old_tuple_keys.store": tuple_keys,
    "old_node_chain.store": node_chain,
}


def main():
    import quorlith.fenwix as fenwix

    for name, make in FILES.items():
        path = os.path.join(HERE, name)
        if os.path.exists(path):
            os.remove(path)
        fenwix.save_obj(make(), path)
        print("%s: %d bytes" % (name, os.path.getsize(path)))


if __name__ == "__main__":
    sys.exit(main())
