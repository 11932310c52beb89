"""Hypothesis profiles for the whole suite.

HYPOTHESIS_PROFILE=ci makes every property test derandomized (the same
examples on every run), so CI is repeatable; ci-quick does the same with
fewer examples per test (CI's runs on the other interpreters); without a
profile, each run explores new examples.
"""
import os

from hypothesis import settings

settings.register_profile("ci", derandomize=True, deadline=None)
settings.register_profile("ci-quick", derandomize=True, deadline=None, max_examples=25)
settings.register_profile("thorough", deadline=None)
if os.environ.get("HYPOTHESIS_PROFILE") in ("ci", "ci-quick", "thorough"):
    settings.load_profile(os.environ["HYPOTHESIS_PROFILE"])
