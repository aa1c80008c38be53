"""The adapter between the object store and the compact packed form of the
tree-model module's own objects (the native quorlith._sylvane_store): which
classes are packed, in which order, and how an instance of a class changed
since it was stored is rebuilt."""

import copyreg
import importlib
import pickle
import sys

from .. import _sylvane_store
from ._interrupts import asynchronous

# The tree-model module and its classes that the packed form stores; a
# class is written as its index in this list.
_PACKED_MODULE = "quorlith.sylvane"
_PACKED_CLASSES = _sylvane_store.CLASS_NAMES


# The steps of a save make no function object as they run (no generator
# expression, no lambda): on 3.12 and 3.13 a function object that cannot be
# made for memory releases its code once too often, and the next call
# crashes the process. A list comprehension makes none there.

def _packed_classes(module):
    """The classes bound in the tree-model module right now, by name, as
    pickle would find them."""
    return tuple([getattr(module, name, None) for name in _PACKED_CLASSES])


def _saving_classes(module):
    """The classes whose instances may be packed: those bound under their own
    name in their own module, as pickle requires of a class it stores."""
    return tuple([
        cls if getattr(cls, "__module__", None) == _PACKED_MODULE
        and getattr(cls, "__qualname__", None) == name else None
        for name, cls in zip(_PACKED_CLASSES, _packed_classes(module))
    ])


def _pack(obj):
    """The packed form of `obj`, or None when it is not a list of the
    tree-model module's own objects made only of plain values."""
    if type(obj) is not list or not obj:
        return None
    module = sys.modules.get(_PACKED_MODULE)
    if module is None:
        return None
    classes = _saving_classes(module)
    if type(obj[0]) not in classes:
        return None
    for cls in classes:
        if cls in copyreg.dispatch_table:
            return None
    return _sylvane_store.pack(obj, classes)


def _damaged(exc):
    """What to raise for `exc`, raised while a stored file was read: None
    (raise it as it is) for UnpicklingError, OSError, a MemoryError after
    the checks, which is a real shortage (the file's claims fit in the
    file), and whatever a signal handler of the caller's raised; for any
    other error (a RecursionError of the file's nesting, the error of a hook
    the caller gave a stored class) an UnpicklingError."""
    if asynchronous(exc) or isinstance(exc, (pickle.UnpicklingError, MemoryError, OSError)):
        return None
    return pickle.UnpicklingError("damaged object file: %s: %s" % (type(exc).__name__, exc))


def _rebuild(cls, state, slotstate, obj=None):
    """An instance of a class changed since its objects were stored, restored
    as pickle restores one: made by `__new__` (unless `obj`, one made already,
    is given), then given its state. What fails meanwhile (a state the class
    no longer takes, the error of a hook the caller gave it) is
    UnpicklingError, as the unpickler's is."""
    try:
        return _restored(cls, state, slotstate, obj)
    except Exception as exc:
        error = _damaged(exc)
        if error is None:
            raise
        raise error from exc


def _restored(cls, state, slotstate, obj):
    if obj is None:
        obj = cls.__new__(cls)
    setstate = getattr(obj, "__setstate__", None)
    if setstate is not None:
        setstate(state if slotstate is None else (state, slotstate))
        return obj
    if state:
        inst_dict = obj.__dict__
        for key, value in state.items():
            inst_dict[key] = value
    if slotstate:
        for key, value in slotstate.items():
            setattr(obj, key, value)
    return obj


def _loading_classes():
    classes = _packed_classes(importlib.import_module(_PACKED_MODULE))
    for name, cls in zip(_PACKED_CLASSES, classes):
        if not isinstance(cls, type):
            raise pickle.UnpicklingError("refusing to load %s.%s" % (_PACKED_MODULE, name))
    return classes


def _unpacking(data, unshared=False):
    """The store's arguments for unpacking or merging the packed `data`; with
    `unshared`, both refuse a changeable object stored more than once."""
    return data, _loading_classes(), _rebuild, pickle.UnpicklingError, unshared
