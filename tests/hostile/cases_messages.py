"""Record operations (`load`, the constructor, `clone`) while caller code runs."""
from tests.hostile import Case

# Runs a finaliser from the collector inside an operation: `runs_inside`
# calls prepare() and then the call it returns, again and again, each time
# with garbage holding a finaliser and the collector set to run at the first,
# second, third or fourth allocation of a collected object inside the call.
# It yields whether the finaliser ran inside the call, and the call's result
# or exception.
FINALISER_INSIDE = """
        import gc

        def runs_inside(prepare, finalise, attempts=200, spread=4):
            # `spread`: the collection thresholds tried, 1 to `spread`, so
            # that the collector runs at each of the call's first allocations.
            class Trigger:
                def __del__(self):
                    ran.append(True)
                    finalise()

            spare = None
            for attempt in range(attempts):
                call = prepare()
                ran = []
                gc.collect()
                spare = None
                spare = [{} for _ in range(100)]   # no free dict left to reuse
                gc.collect()
                gc.set_threshold(1 + attempt % spread)
                t = Trigger()
                t.me = t
                del t
                try:
                    outcome = call()
                except Exception as exc:
                    outcome = exc
                gc.set_threshold(700)
                yield bool(ran), outcome
"""

# The finaliser rebinds __init__ while OPERATION (a call that makes no bound
# method or frame of its own) makes a record. The class
# call settles the constructor after making the instance, and so do clone and
# load (also after copying the mapping): when the finaliser ran inside, the
# new __init__ made the record.
INIT_REBOUND_INSIDE = FINALISER_INSIDE + """
        import functools
        import quorlith.messages as m

        calls = []
        def replaced_init(self, progress, message):
            calls.append(progress)
            self.progress, self.message = -progress, message

        original = m.EchoStatus.__init__
        record = m.EchoStatus(1, 2)

        def prepare():
            m.EchoStatus.__init__ = original
            calls.clear()
            return OPERATION

        def rebind():
            m.EchoStatus.__init__ = replaced_init

        # From 3.12 on the collector runs at the next bytecode boundary, which
        # may come only after the call returned: there a finaliser seen to run
        # may also have come too late, and either record is right.
        exact = sys.version_info < (3, 12)
        by_new_init = ([1], {"progress": -1, "message": 2})
        by_old_init = ([], {"progress": 1, "message": 2})
        ran_inside = 0
        for inside, made in runs_inside(prepare, rebind):
            ran_inside += inside
            outcome = (calls, vars(made))
            if inside:
                assert outcome == by_new_init or not exact and outcome == by_old_init, outcome
            else:
                assert outcome == by_old_init, outcome
        assert ran_inside, "the collector never ran inside"
"""

CASES = [
    Case("load-key-eq-pops-a-bound-value", """
        import quorlith.messages as m

        class PopsProgress:
            # Shares the hash of "message", so the lookup of that field runs
            # this __eq__ after "progress" was bound.
            mapping = None
            def __hash__(self):
                return hash("message")
            def __eq__(self, other):
                d, self.mapping = self.mapping, None
                if d is not None:
                    d.pop("progress")
                    del d[self]
                    self.decoy = float("9.75")
                return False

        d = {"progress": float("1.25")}
        key = PopsProgress()
        d[key] = 0
        d["message"] = "m"
        key.mapping = d
        del key
        record = m.EchoStatus.load(d)
        assert record.progress == 1.25 and record.message == "m", vars(record)
    """),
    Case("load-setattr-clears-the-mapping", """
        import quorlith.messages as m

        d = {"progress": float("1.25"), "message": [1, 2, 3]}

        class Clearing(m.EchoStatus):
            def __setattr__(self, name, value):
                d.clear()
                self.__dict__["junk"] = [[0], [1]]
                object.__setattr__(self, name, value)

        m.EchoStatus = Clearing
        record = m.EchoStatus.load(d)
        assert record.progress == 1.25 and record.message == [1, 2, 3], vars(record)
    """),
    Case("static-load-through-an-instance", """
        import operator
        import quorlith.messages as m

        saved = m.EchoStatus.load
        m.EchoStatus.load = saved            # the bare operation, not wrapped

        class Holder:
            load = saved

        def mapping():
            return {"progress": 3, "message": 4}

        record = m.EchoStatus(1, 2)
        for holder in (record, Holder()):
            assert holder.load(mapping()).progress == 3
            bound = holder.load
            assert bound is saved and bound(mapping()).message == 4
            assert getattr(holder, "load")(mapping()).progress == 3
            assert operator.methodcaller("load", mapping())(holder).progress == 3
            assert type(holder).__dict__["load"].__get__(holder, type(holder)) is saved
        exc = raises(TypeError, record.load)
        assert str(exc) == "load() takes exactly one argument (0 given)", exc
        # dump still binds to the instance
        assert record.dump() == {"progress": 1, "message": 2}
    """),
    Case("descriptor-type-gains-set-after-a-load", """
        import quorlith.messages as m

        class Shown:
            def __get__(self, obj, owner=None):
                return "shown"

        m.EchoStatus.progress = Shown()
        m.EchoStatus.load({"progress": 1, "message": 2})   # the class is plain now
        seen = []
        Shown.__set__ = lambda self, obj, value: seen.append(value)
        in_order = m.EchoStatus.load({"progress": 1, "message": 2})
        reordered = m.EchoStatus.load({"message": 2, "progress": 1})
        cloned = m.EchoStatus(1, 2).clone()     # clone reads "shown" and sets it
        assert seen == [1, 1, 1, "shown"], seen
        for record in (in_order, reordered, cloned):
            assert vars(record) == {"message": 2}, vars(record)
    """),
    Case("finaliser-empties-the-mapping-while-load-copies-it", FINALISER_INSIDE + """
        import quorlith.messages as m

        # The finaliser takes a field out of the mapping: the record then has
        # both fields (it came too late) or load fails (it came before the
        # fields were read); a record without a field is never made.
        def prepare():
            global mapping
            # A table with deleted entries is copied into a dict allocated first.
            mapping = {"progress": 1, "message": 2, "a": 0, "b": 0, "c": 0}
            del mapping["a"], mapping["b"], mapping["c"]
            return lambda: m.EchoStatus.load(mapping)

        ran_inside = 0
        for inside, outcome in runs_inside(prepare, lambda: mapping.pop("message", None)):
            ran_inside += inside
            if isinstance(outcome, Exception):
                assert "positional argument" in str(outcome), outcome
            else:
                assert vars(outcome) == {"progress": 1, "message": 2}, vars(outcome)
        assert ran_inside, "the collector never ran inside load"
    """),
    Case("finaliser-changes-the-class-while-clone-allocates",
         INIT_REBOUND_INSIDE.replace("OPERATION", "record.clone")),
    Case("finaliser-changes-the-class-while-load-allocates",
         INIT_REBOUND_INSIDE.replace(
             "OPERATION", 'functools.partial(m.EchoStatus.load, {"progress": 1, "message": 2})')),
    Case("class-key-eq-adds-a-setattr-hook-while-load-checks-the-class", """
        import quorlith.messages as m

        # A key of the class namespace that hashes like the first field runs
        # its __eq__ when that name is looked up on the class, and gives the
        # class a __setattr__. The class call stores the first field before
        # the hook exists and the second through it; load must do the same.
        seen = []
        def hook(self, name, value):
            seen.append(name)
            object.__setattr__(self, name, value)

        class Key(str):
            armed = False
            def __hash__(self):
                return hash("progress")
            def __eq__(self, other):
                if Key.armed:
                    Key.armed = False
                    Status.__setattr__ = hook
                return False

        original = m.EchoStatus
        def make():
            return type("EchoStatus", (original,), {Key("shadow"): 0})

        Status = make()
        Key.armed = True
        expected = Status(1, 2)
        assert seen == ["message"] and vars(expected) == {"progress": 1, "message": 2}, seen

        seen.clear()
        Status = make()
        m.EchoStatus = Status
        Key.armed = True
        record = Status.load({"progress": 1, "message": 2})
        m.EchoStatus = original
        assert type(record) is Status, type(record)
        assert seen == ["message"], seen
        assert vars(record) == {"progress": 1, "message": 2}, vars(record)
    """),
]
