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
    Case("traceback-frame-keeps-the-builtins-that-caller-code-rebinds", FINALISER_INSIDE + """
        import quorlith.messages as m

        # A failing operation adds a traceback entry whose frame takes the module's
        # __builtins__. Making the frame runs caller code: a finaliser (the collector runs
        # in the frame's allocations on 3.11), or the __eq__ of a namespace key that is not
        # an exact text. Either rebinds __builtins__, freeing what the frame was about to
        # keep; the frame must hold a live mapping, one that __builtins__ was bound to.
        ns = vars(m)
        op = m.EchoStatus.dump
        bound = []

        def rebind():
            fresh = {"fresh": len(bound)}
            bound.append(fresh)
            ns["__builtins__"] = fresh

        class Key(str):
            # Compared by a lookup of __name__ (placed before it in the table).
            def __hash__(self):
                return hash("__name__")
            def __eq__(self, other):
                rebind()
                return False

        def frame_builtins():
            tb = raises(TypeError, op, object()).__traceback__
            while tb.tb_next is not None:
                tb = tb.tb_next
            assert tb.tb_frame.f_code.co_name == "quorlith.messages.EchoStatus.dump"
            return tb.tb_frame.f_builtins

        def prepare():
            ns["__builtins__"] = {"old": 1}
            return frame_builtins

        def check(found):
            reused = [{"other": k} for k in range(100)]
            assert found == {"old": 1} or any(found is fresh for fresh in bound), found
            bound.clear()

        saved = ns["__builtins__"]
        try:
            raises(TypeError, op, object())  # the entry's code is made on the first failure
            for inside, found in runs_inside(prepare, rebind):
                check(found)
            name = ns.pop("__name__")
            ns[Key("k")] = None
            ns["__name__"] = name
            check(prepare()())
        finally:
            ns["__builtins__"] = saved
            for key in [key for key in ns if type(key) is not str]:
                del ns[key]
    """),
    Case("memory-error-from-a-native-container", """
        import os, resource
        import quorlith.chronex_rule as cr
        from quorlith import _sylvane_store as store

        # An operation's list of best possibilities grows to the index of the entry that
        # holds one, which the caller's rule chooses, and the store's packed form grows with
        # what it packs: when that growth finds no memory the call fails with MemoryError,
        # and the process goes on.
        if "LD_PRELOAD" in os.environ and "asan" in os.environ["LD_PRELOAD"]:
            print("SKIP: the sanitizer's allocator ends the process where operator new would throw")
            sys.exit(0)

        class Tok:
            text = "%H"
            score = 1

        token = Tok()

        class Options:
            allowed = [[token]]

        entries = 1 << 21
        rule = cr.CXMutExclusionRule(("x",) * entries + ("%H",), 1, -1)
        values = [0] * entries  # nine bytes each when packed

        def address_space():
            with open("/proc/self/status") as status:
                for line in status:
                    if line.startswith("VmSize:"):
                        return int(line.split()[1]) * 1024

        unlimited = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + (8 << 20), unlimited[1]))
        exc = raises(MemoryError, rule.apply, Options())
        raises(MemoryError, store.pack, values, ())
        resource.setrlimit(resource.RLIMIT_AS, unlimited)
        tb = exc.__traceback__
        while tb.tb_next is not None:
            tb = tb.tb_next
        assert tb.tb_frame.f_code.co_name == "quorlith.chronex_rule.CXMutExclusionRule.apply"
        assert token.score == 1
        rule = cr.CXMutExclusionRule(("x", "%H"), 1, -1)
        assert rule.apply(Options()) is None and token.score == 2, token.score
    """),
    Case("finaliser-asks-for-a-lasting-object-while-it-is-made", """
        import quorlith.sylvane as sy

        # The parser makes a node from a template kept for the life of the process, made on
        # first use. A finaliser run while the template is made parses a line too, and so
        # asks for the template again: one template is kept, none leaks.
        if sys.version_info[:2] != (3, 11):
            print("SKIP: the collector runs inside an allocation on 3.11 only")
            sys.exit(0)

        LINE = "0:leaf=1.5,cover=2"
        state = {"armed": False, "inner": None}

        class Match:
            def group(self, i):
                if i == 3:
                    # The class changes while the line is matched: the parser then makes
                    # its node from the template.
                    sy.XgbTreeNode.changed = True
                    if state["armed"]:
                        state["armed"] = False
                        gc.collect()
                        gc.disable()
                        bomb = Bomb()
                        bomb.cycle = bomb
                        del bomb
                        state["spare"] = [[] for _ in range(10)]  # the next allocation collects
                        gc.set_threshold(1)
                        gc.enable()
                return ("0", "1.5", "2")[i - 1]

        class Pattern:
            def match(self, line):
                return Match()

        class Bomb:
            def __del__(self):
                gc.set_threshold(700)
                del sy.XgbTreeNode.changed
                state["inner"] = parser.parse_xgb_tree_node(LINE)

        parser = sy.XgbModelParser()
        zero = parser.parse_xgb_tree_node(LINE).Gain  # the module's own 0.0
        parser.leafRegex = Pattern()
        gc.collect()
        before = sys.getrefcount(zero)
        state["armed"] = True
        outer = parser.parse_xgb_tree_node(LINE)
        gc.set_threshold(700)
        assert state["inner"] is not None and vars(outer) == vars(state["inner"])
        del outer
        state["inner"] = None
        gc.collect()
        # The template holds that 0.0 as Gain, Cover, LeafValue and SplitValue.
        assert sys.getrefcount(zero) - before == 4, sys.getrefcount(zero) - before
    """),
    Case("error-left-beside-a-result-fails-the-operation-that-returned-it", """
        # A rebound nested class that gives a result with an error left set
        # (a C function, called by `cls(**{})`, which the runtime does not
        # check): the operation fails there, with SystemError naming it, the
        # error left its cause. Called as f(*args), which the runtime does not
        # check either; the error used to surface later, as an unrelated
        # call's own.
        import _testcapi
        import quorlith.messages as m

        load = m.ConfusionMatrix.load
        m.ConfusionMatrix = _testcapi.return_result_with_error
        try:
            load(*({},))
            raised = None
        except BaseException as exc:
            raised = exc
        assert type(raised) is SystemError, repr(raised)
        assert str(raised) == (
            "%r returned a result with an exception set" % load), str(raised)
        assert type(raised.__cause__) is ValueError, repr(raised.__cause__)
    """),
]
