"""Helpers shared by the store tests: spies that record what a store asks of
the objects it drives, and readers of what a store left on disk."""
import os


class Spy:
    """Wraps an object, records every method call made through it, and passes
    it on; `fail` maps a method name to an exception to raise instead."""

    def __init__(self, target, fail=None):
        self.__dict__["_target"] = target
        self.__dict__["calls"] = []
        self.__dict__["fail"] = dict(fail or {})

    def __getattr__(self, name):
        attr = getattr(self._target, name)
        if not callable(attr):
            return attr
        calls, fail = self.calls, self.fail

        def method(*args, **kwargs):
            calls.append((name, args, kwargs))
            if name in fail:
                raise fail[name]
            return attr(*args, **kwargs)

        return method

    def __iter__(self):
        return self

    def __next__(self):
        self.calls.append(("__next__", (), {}))
        return next(self._target)

    def names(self):
        return [c[0] for c in self.calls]


def db_items(db):
    """Every (key, value) of a plyvel database, in key order."""
    return list(db.iterator())


def record_files(db_path):
    """The bytes of a record-mode store's two record files."""
    out = []
    for suffix in (".index", ".data"):
        with open(f"{db_path}{suffix}", "rb") as f:
            out.append(f.read())
    return tuple(out)


def make_unwritable(path):
    """Makes the record files at `path` refuse appends: a directory in place of
    the index file, so every append fails before it writes anything."""
    os.remove(path + ".index")
    os.mkdir(path + ".index")
