"""Helpers shared by the test suites."""
import os

from hypothesis import HealthCheck, settings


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


def in_thread(fn, *args):
    """Starts fn(*args) on a daemon thread; returns a handle whose `result()`
    waits up to WAIT seconds and answers fn's value or raises its exception
    (AssertionError on a time-out)."""
    import threading

    outcome = {}

    def body():
        try:
            outcome["value"] = fn(*args)
        except BaseException as exc:  # handed to the waiting test
            outcome["error"] = exc

    thread = threading.Thread(target=body, daemon=True)
    thread.start()

    class Handle:
        def done(self, timeout=0.0):
            thread.join(timeout)
            return not thread.is_alive()

        def result(self):
            assert self.done(WAIT), f"{fn!r} did not finish within {WAIT}s"
            if "error" in outcome:
                raise outcome["error"]
            return outcome.get("value")

    return Handle()
