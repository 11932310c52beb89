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
