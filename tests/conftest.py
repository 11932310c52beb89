"""Hypothesis profiles for the whole suite.

HYPOTHESIS_PROFILE=ci makes every property test derandomized (the same
examples on every run), so CI is repeatable; without it, each run explores
new examples.
"""
import os

from hypothesis import settings

settings.register_profile("ci", derandomize=True, deadline=None)
settings.register_profile("thorough", deadline=None)
if os.environ.get("HYPOTHESIS_PROFILE") in ("ci", "thorough"):
    settings.load_profile(os.environ["HYPOTHESIS_PROFILE"])
