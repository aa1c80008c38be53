"""Operation objects edited or reused by the caller."""
from tests.hostile import Case
from tests.hostile.cases_messages import FINALISER_INSIDE

CASES = [
    Case("name-without-utf8-form-in-argument-errors", """
        import quorlith.messages as m

        dump, init = m.EchoStatus.dump, m.EchoStatus.__init__
        dump.__name__ = init.__name__ = "bad\\udc80"
        texts = [
            str(raises(TypeError, dump)),
            str(raises(TypeError, dump, 1, x=2)),
            str(raises(TypeError, m.EchoStatus, 1)),
            str(raises(TypeError, m.EchoStatus, 1, 2, other=3)),
            str(raises(TypeError, m.EchoStatus, 1, 2, progress=3)),
        ]
        assert texts == [
            "bad\\udc80() takes exactly one argument (0 given)",
            "bad\\udc80() takes no keyword arguments",
            "bad\\udc80() takes exactly 3 positional arguments (2 given)",
            "bad\\udc80() got an unexpected keyword argument 'other'",
            "bad\\udc80() got multiple values for keyword argument 'progress'",
        ], texts
    """),
    Case("name-and-qualname-refuse-what-is-not-text", """
        import quorlith.messages as m

        op = m.EchoStatus.clone
        for attr in ("__name__", "__qualname__"):
            exc = raises(TypeError, setattr, op, attr, 12345)
            assert str(exc) == f"{attr} must be set to a string object", exc
            exc = raises(TypeError, delattr, op, attr)
            assert str(exc) == f"{attr} must be set to a string object", exc
        assert op.__name__ == "clone" and op.__qualname__ == "EchoStatus.clone"
    """),
    Case("module-deleted-or-not-text-then-a-failure", """
        import quorlith.messages as m

        def entries(exc):
            names, tb = [], exc.__traceback__
            while tb is not None:
                names.append(tb.tb_frame.f_code.co_name)
                tb = tb.tb_next
            return names

        op = m.EchoStatus.dump
        del op.__module__
        assert op.__module__ is None
        exc = raises(TypeError, op, object())
        assert entries(exc)[-1] == "quorlith.messages.EchoStatus.dump", entries(exc)
        for value in (12345, "elsewhere\\udc80", None):
            op.__module__ = value
            assert op.__module__ == value
            exc = raises(TypeError, op, object())
            assert entries(exc)[-1] == "quorlith.messages.EchoStatus.dump", entries(exc)
    """),
    Case("cycle-through-replaced-attributes-is-collected", """
        import weakref
        import quorlith.messages as m

        class Holder:
            pass

        class Text(str):
            pass

        def cycle(op, attr):
            holder = Holder() if attr == "__module__" else Text("x")
            holder.op = op
            setattr(op, attr, holder)

        for owner, name, attr in [("EchoStatus", "dump", "__module__"),
                                  ("EchoStatus", "clone", "__name__"),
                                  ("AppVersion", "dump", "__qualname__")]:
            cls = getattr(m, owner)
            op = cls.__dict__[name]
            delattr(cls, name)
            cycle(op, attr)
            ref = weakref.ref(op)
            del op
            gc.collect()
            assert ref() is None, (owner, name, attr)
    """),
    Case("finaliser-sets-annotations-while-the-first-read-makes-them", FINALISER_INSIDE + """
        import quorlith.messages as m

        # Whether the finaliser's assignment comes before or after the read,
        # it is what __annotations__ holds afterwards.
        ops = [cls.__dict__[name] for cls in vars(m).values()
               if isinstance(cls, type) and cls.__module__ == m.__name__
               for name in ("__init__", "dump", "clone")]
        chosen = {}
        def prepare():
            op = chosen["op"] = ops.pop()
            return lambda: op.__annotations__

        def assign():
            chosen["op"].__annotations__ = chosen["set"] = {"set": "by finaliser"}

        ran_inside = 0
        for inside, outcome in runs_inside(prepare, assign):
            if inside:
                ran_inside += 1
                assert chosen["op"].__annotations__ is chosen["set"], outcome
        assert ran_inside, "the collector never ran inside the read"
    """),
]
