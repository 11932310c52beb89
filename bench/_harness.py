"""Shared timing harness for the side-by-side benchmarks.

Each case times our function and a peer in the same process, best of several
repeats, and prints one line: the case, its size, both times and the ratio
peer / ours (how many times faster we are; below 1.0 we are slower).
"""
import argparse
import gc
import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
# The plain-Python transcriptions that serve as peers live with the tests.
sys.path.insert(0, str(ROOT / "tests"))


def parse_args(description):
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--quick", action="store_true", help="tiny sizes, one repeat: a smoke run")
    parser.add_argument("--repeat", type=int, default=5, help="repeats per timing (best is kept)")
    args = parser.parse_args()
    if args.quick:
        args.repeat = 1
    return args


def best_of(fn, repeat, fresh=None, warmup=0):
    """The best wall time of `repeat` runs of fn(), with the collector paused.

    With `fresh`, each run times fn(fresh()) instead: the argument is made
    anew before every run, outside the timing. `warmup` more runs go first,
    untimed, for cases whose first calls in a process pay for the allocator
    settling (fresh pages of a large output, say).
    """
    best = float("inf")
    enabled = gc.isenabled()
    gc.disable()
    try:
        for k in range(warmup + repeat):
            args = (fresh(),) if fresh else ()
            t0 = time.perf_counter()
            fn(*args)
            if k >= warmup:
                best = min(best, time.perf_counter() - t0)
            del args
    finally:
        if enabled:
            gc.enable()
    return best


def header(peer_name):
    print(f"{'case':<58} {'size':>9} {'ours':>10} {peer_name:>10} {'ratio':>8}")


def report(case, size, ours, peer):
    ratio = peer / ours if ours > 0 else float("inf")
    print(f"{case:<58} {size:>9} {ours * 1e3:>8.2f}ms {peer * 1e3:>8.2f}ms {ratio:>7.1f}x", flush=True)
    return ratio


def compare(case, size, ours_fn, peer_fn, repeat):
    """Checks both give the same answer, then times them side by side."""
    a, b = ours_fn(), peer_fn()
    if a != b:
        raise SystemExit(f"{case}: results differ: {a!r:.200} != {b!r:.200}")
    return report(case, size, best_of(ours_fn, repeat), best_of(peer_fn, repeat))
