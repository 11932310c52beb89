"""Fixtures and Hypothesis profiles for the whole suite.

HYPOTHESIS_PROFILE=ci makes every property test derandomized (the same
examples on every run), so CI is repeatable; ci-quick does the same with
fewer examples per test (CI's runs on the other interpreters); without a
profile, each run explores new examples.

Tests marked `fast_road` hold only while our own callees take their fast
roads (a memory bound, say): they are skipped when ZRV_ORDINARY_ROADS=1 says
that the modules under test were built with every road in its ordinary form.

`impl` runs a test twice, against the native module and against its
plain-Python oracle: the test file names them in NATIVE (dotted name) and
ORACLE (module). `record_errors(module)` puts an ErrorRecorder in as a
module's error service for one test, and `errors` is the recorder of the
module under test.

`ordinary_road(module, *names)` makes the same calls go through the ordinary
road (`frameless=True`: without adding Python frames): see its docstring.
"""
import contextlib
import functools
import os

import pytest
from hypothesis import settings

from oracles.services import ErrorRecorder

settings.register_profile("ci", derandomize=True, deadline=None)
settings.register_profile("ci-quick", derandomize=True, deadline=None, max_examples=25)
settings.register_profile("thorough", deadline=None)
if os.environ.get("HYPOTHESIS_PROFILE") in ("ci", "ci-quick", "thorough"):
    settings.load_profile(os.environ["HYPOTHESIS_PROFILE"])


ORDINARY_ROADS = os.environ.get("ZRV_ORDINARY_ROADS", "") in ("1", "ON")


def pytest_collection_modifyitems(config, items):
    if not ORDINARY_ROADS:
        return
    skip = pytest.mark.skip(reason="an ordinary-roads build takes no fast road")
    for item in items:
        if "fast_road" in item.keywords:
            item.add_marker(skip)


@pytest.fixture(params=["native", "oracle"])
def impl(request):
    if request.param == "native":
        return pytest.importorskip(request.module.NATIVE)
    return request.module.ORACLE


@pytest.fixture
def record_errors(monkeypatch):
    def install(module, returns=False):
        recorder = ErrorRecorder(returns=returns)
        monkeypatch.setattr(module, "exceptions", recorder)
        return recorder

    return install


@pytest.fixture
def errors(impl, record_errors):
    return record_errors(impl)


@contextlib.contextmanager
def through_pass_throughs(module, *names, frameless=False):
    calls = []

    def pass_through(name, callee):
        if frameless:
            return functools.partial(callee)

        def call(*args, **kwargs):
            calls.append((name, args, kwargs) if kwargs else (name, args))
            return callee(*args, **kwargs)

        return call

    with pytest.MonkeyPatch.context() as patch:
        for name in names:
            patch.setattr(module, name, pass_through(name, getattr(module, name)))
        yield None if frameless else calls


@pytest.fixture(scope="session")
def ordinary_road():
    """`with ordinary_road(module, *names) as calls:` rebinds each of the
    module's callees `names` to a pass-through to what it is bound to now, and
    puts them back at the end. Inside, every caller that would take a fast
    road while the callee is our own takes the road a patched callee takes,
    and must answer the same; `calls` lists the calls made through the
    pass-throughs, in order, as `(name, args)` (`(name, args, kwargs)` when
    there are keyword arguments). Session-scoped, so that property tests can
    use it for every example.

    `ordinary_road(module, *names, frameless=True)` rebinds each to a
    `functools.partial` of it instead, which lists no calls (`calls` is None)
    and adds no Python frame: the form for tests where recursion depth
    matters, or the pass-through's own cost would."""
    return through_pass_throughs
