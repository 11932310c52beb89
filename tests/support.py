"""Helpers shared by the test suites."""
import contextlib
import gc
import os
import threading

from hypothesis import HealthCheck, settings
from hypothesis import strategies as st


def property_settings(examples, thorough, suppress=(HealthCheck.too_slow,)):
    """Hypothesis settings for a property test.

    `examples` examples by default and under HYPOTHESIS_PROFILE=ci (with a fixed
    seed there, so CI runs are repeatable); a quarter of them (at least 25),
    with the fixed seed, under HYPOTHESIS_PROFILE=ci-quick; `thorough` examples
    under HYPOTHESIS_PROFILE=thorough.
    """
    profile = os.environ.get("HYPOTHESIS_PROFILE", "")
    chosen = {
        "ci": dict(max_examples=examples, derandomize=True),
        "ci-quick": dict(max_examples=max(25, examples // 4), derandomize=True),
        "thorough": dict(max_examples=thorough),
    }.get(profile, dict(max_examples=examples))
    return settings(deadline=None, suppress_health_check=list(suppress), **chosen)


def shape(value):
    """A record with its key order made visible: dicts become lists of pairs."""
    if isinstance(value, dict):
        return [(k, shape(v)) for k, v in value.items()]
    if isinstance(value, list):
        return [shape(v) for v in value]
    return value


# Threaded tests wait at most this long for anything, so a hang fails the test
# instead of blocking the run.
WAIT = 10.0

# A thread stack that deep input overflows long before any recursion limit
# would stop it: a test that wants deep input to fail on the stack guard
# rather than the recursion limit makes it deeper than this stack holds (a
# native level takes well over 100 bytes) and runs it here.
SMALL_STACK = 512 * 1024


def in_thread(fn, *args, stack_size=0):
    """Starts fn(*args) on a daemon thread (with a stack of `stack_size` bytes,
    or the default); returns a handle whose `result()` waits for it and answers
    fn's value or raises its exception here."""
    outcome = {}

    def body():
        try:
            outcome["value"] = fn(*args)
        except BaseException as exc:  # noqa: BLE001 - handed back to the caller
            outcome["error"] = exc

    previous = threading.stack_size(stack_size)
    try:
        thread = threading.Thread(target=body, daemon=True)
        thread.start()
    finally:
        threading.stack_size(previous)

    class Handle:
        def done(self, timeout=0.0):
            thread.join(timeout)
            return not thread.is_alive()

        def result(self, timeout=WAIT):
            """Waits up to `timeout` seconds (None: for good); a time-out fails
            with AssertionError."""
            assert self.done(timeout), f"{fn!r} did not finish within {timeout}s"
            if "error" in outcome:
                raise outcome["error"]
            return outcome.get("value")

    return Handle()


def on_small_stack(fn, *args):
    """fn(*args) on a new thread with a SMALL_STACK stack: its result, or its exception raised here.

    The arguments stay owned by the caller, so a deeply nested value is freed
    on the caller's own stack.
    """
    return in_thread(fn, *args, stack_size=SMALL_STACK).result(timeout=None)


@contextlib.contextmanager
def rebound_by_a_finalizer(module, name, value):
    """Leaves a garbage cycle whose finalizer sets `module.name = value`.
    Yields `(ran, arm)`: `ran` holds True once the finalizer ran, and after
    `arm(after)` the collector starts at the container object made when
    `after` more have been made (less those freed), so that a call made right
    after it runs the finalizer inside that allocation (from 3.12 on the
    collector waits for the next bytecode instead). The thresholds and
    `module.name` are put back at the end."""
    ran = []

    class Cycle:
        def __del__(self):
            setattr(module, name, value)
            ran.append(True)

    held = []

    def arm(after=0):
        # The threshold is the count of containers made (less those freed)
        # since the last collection. A set held here keeps it above zero,
        # which would turn the collector off (a list or tuple may come from
        # a free list, which counts nothing). The tuple that get_count
        # answers is freed again before the threshold is set.
        held.append(set())
        gc.set_threshold(gc.get_count()[0] + after)

    before = getattr(module, name)
    thresholds = gc.get_threshold()
    gc.collect()
    cycle = Cycle()
    cycle.me = cycle
    del cycle
    try:
        yield ran, arm
    finally:
        gc.set_threshold(*thresholds)
        gc.collect()
        setattr(module, name, before)


# ---- type texts ---------------------------------------------------------------------------


def outcome(fn):
    """What `fn()` returns, or the class and text of what it raises, for comparing two roads."""
    try:
        return fn()
    except Exception as error:  # the failure itself is compared
        return type(error), str(error)


def type_texts():
    """Type texts of every shape the rewriters read, well formed or not, spaces here and there."""
    leaves = st.sampled_from(["int", "str", "void", "ce_io", "ce_", "Node", "app.main|Node", "geo.shapes|Circle",
                              "far.away|X", "a.b", "", "x|y|z", "in t", "\tint"])

    def nest(inner):
        many = st.lists(inner, max_size=3).map(",".join)
        return st.one_of(
            inner.map("vec[{}]".format),
            st.tuples(st.sampled_from(["hmap", "smap"]), inner, inner).map(lambda p: f"{p[0]}[{p[1]}, {p[2]}]"),
            inner.map("hmap[{}]".format),
            many.map("tupl[{}]".format),
            st.tuples(many, inner).map(lambda p: f"fxn[[{p[0]}], {p[1]}]"),
            st.tuples(many, inner).map(lambda p: f"fxn[({p[0]}),{p[1]}]"),
            st.tuples(inner, st.sampled_from(["[", "]", ",", ",\t", "|"])).map("".join),
        )

    spaced = st.tuples(st.recursive(leaves, nest, max_leaves=6), st.integers(0, 40), st.integers(0, 40))
    return spaced.map(lambda p: p[0][: p[1]] + " " + p[0][p[1]:] if p[2] % 3 == 0 else p[0])
