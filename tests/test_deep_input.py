"""Deeply nested input never overflows the C stack.

Every public function whose native body recurses is driven with input nested
far beyond what the thread's stack holds, with the recursion limit raised out
of the way (pure Python recursion no longer uses the C stack, so a raised
limit is a common setting): on the main thread, and on a thread with a small
stack. Each must raise RecursionError (read_scope its own ParseError), and
still serve shallow input on the small thread.

Each case runs in a fresh interpreter, so a crash fails its test instead of
killing the suite. The main thread runs with RLIMIT_STACK lowered to 1 MiB,
which keeps the deep inputs small; one case lifts the limit altogether, where
the stack's reported size means nothing.
"""

import functools
import json
import os
import subprocess
import sys
import textwrap

import pytest

# Nested this deep, no input fits in 1 MiB of stack (a level takes well over
# 100 bytes); 256 KiB threads and 1 MiB main threads give out long before.
DEEP = 12_000
SHALLOW = 5

PRELUDE = r'''
import json, resource, struct, sys, threading
sys.setrecursionlimit(10**6)
from lib_zrv_parse.helper import kind_relator, signature_service
from lib_zrv_parse import outline_condenser
from lib_py_parse.helper import signature_reader
from lib_py_parse.utils import text_scanner
from lib_py_parse import parser
from lib_compute import serialization, deserialization

class SymbolTable:
    pass
ST = SymbolTable()
SKEL = {"includes": {}, "imports": {"alias_map": {"m": "lib.mod"}}}

def i64(n):
    return struct.pack("<q", n)

def vec_type(d):
    return "vec[" * d + "int" + "]" * d

def outcome(call, depth):
    try:
        result = call(depth)
    except RecursionError:
        return "RecursionError"
    except parser.ParseError as e:
        return "ParseError: " + str(e)[:60]
    except BaseException as e:
        return "%s: %s" % (type(e).__name__, str(e)[:200])
    if result == [None, -1]:
        return "short buffer"
    return "returned"

def on_thread(call, depth, stack):
    found = []
    threading.stack_size(stack)
    worker = threading.Thread(target=lambda: found.append(outcome(call, depth)))
    worker.start()
    worker.join()
    return found[0]
'''

# name: the body of `call(d)`, input nested d levels deep.
CASES = {
    "compute_relative_type": "kind_relator.compute_relative_type(vec_type(d), 'm', {})",
    "map_rel_type": "outline_condenser.map_rel_type(vec_type(d), 'm', {})",
    "fmt_type": "signature_reader.fmt_type_module_space_aware_module_L0_skeleton(vec_type(d), 'm', SKEL)",
    "resolve_func_type": "signature_service.resolve_func_type_from_arguments_msa("
                         "'(a: ' + vec_type(d) + ') -> int', SKEL, 'm')",
    "get_expr_aware_closure": "text_scanner.get_expr_aware_closure(['['] * d + [']'] * d, 0, ST)",
    "find_all_expr_aware": "text_scanner.find_all_expr_aware(['a'] + ['('] * d + [')'] * d, 0, ST, 'a')",
    "split_expr_aware": "text_scanner.split_expr_aware(['{'] * d + [','] + ['}'] * d, ST, ',')",
    "read_scope": "parser.read_scope('fxn f():\\n' + ''.join('\\t' * k + 'if x:\\n' for k in range(1, d))"
                  " + '\\t' * d + 'y\\n', 0, 0)",
    # vec, tupl and hmap levels in turn, so every recursive reader is on the road.
    "serialize_data": "serialization.serialize_data(mixed_value(d), mixed_type(d), None)",
    "deserialize_data": "deserialization.deserialize_data(mixed_bytes(d), mixed_type(d), 0, None)",
    # A class whose attribute is of its own class: no end but the guard's.
    "serialize_data, class": "serialization.serialize_data(looped(d), 'Node', {'Node': {'next': 'Node'}})",
    "deserialize_data, class": "deserialization.deserialize_data(b'\\x01', 'Loop', 0, {'Loop': {'inner': 'Loop'}})",
}

HELPERS = r'''
def mixed_type(d):
    t = "int"
    for k in range(d):
        t = ("vec[%s]", "tupl[%s]", "hmap[int,%s]")[k % 3] % t
    return t

def mixed_value(d):
    # Deep values are one dict that holds itself, which serves as each kind:
    # some interpreters cannot free a deeply nested value on a small stack.
    if d > SHALLOW:
        v = {}
        v[0] = v
        return v
    v = 7
    for k in range(d):
        v = ([v], [v], {1: v})[k % 3]
    return v

def mixed_bytes(d):
    # Outermost level first: a count of 1 for vec and hmap (hmap's key 1 too).
    head = b"".join((i64(1), b"", i64(1) + i64(1))[k % 3] for k in reversed(range(d)))
    return head + i64(7)

class Node:
    pass

def looped(d):
    n = Node()
    n.next = n if d > SHALLOW else None
    return n

deserialization.Loop = lambda inner: inner
'''


def run_case(name, limit_stack, deep=DEEP):
    call = CASES[name]
    # The self-referent classes have no shallow form: only the deep runs apply.
    shallow = "class" not in name
    script = PRELUDE + HELPERS + textwrap.dedent(f"""
        SHALLOW = {SHALLOW}
        soft, hard = resource.getrlimit(resource.RLIMIT_STACK)
        limit = {limit_stack!r}
        if limit == "unlimited":
            if hard != resource.RLIM_INFINITY:
                print(json.dumps({{"skip": "the hard stack limit is finite"}}))
                sys.exit(0)
            resource.setrlimit(resource.RLIMIT_STACK, (resource.RLIM_INFINITY, hard))
        else:
            resource.setrlimit(resource.RLIMIT_STACK, (limit, hard))

        def call(d):
            return {call}

        found = {{"main": outcome(call, {deep}), "thread": on_thread(call, {deep}, 256 * 1024)}}
        if {shallow}:
            found["thread, shallow"] = on_thread(call, SHALLOW, 256 * 1024)
        print(json.dumps(found))
    """)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600,
                          env=os.environ)
    assert proc.returncode == 0, f"the interpreter died ({proc.returncode}):\n{proc.stderr[-3000:]}"
    found = json.loads(proc.stdout.splitlines()[-1])
    if "skip" in found:
        pytest.skip(found["skip"])
    return found


def expected(name):
    return "ParseError: line" if name == "read_scope" else "RecursionError"


@pytest.mark.parametrize("name", list(CASES))
def test_deep_input_raises_instead_of_crashing(name):
    found = run_case(name, 1 << 20)
    assert found["main"].startswith(expected(name)), found
    assert found["thread"].startswith(expected(name)), found
    if "thread, shallow" in found:
        assert found["thread, shallow"] == "returned", found


SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


# Under the sanitizer, unwinding a frame that lies beyond the main stack as it
# was at start leaves that frame's poison behind, and a later call trips on it.
@pytest.mark.skipif(SANITIZED, reason="the sanitizer takes the main stack for its size at start")
@pytest.mark.parametrize("name", ["get_expr_aware_closure", "serialize_data, class"])
def test_an_unlimited_main_stack_ends_at_the_next_mapping(name):
    # With RLIMIT_STACK unlimited the main thread's stack may grow down to the
    # next mapping, which the guard learns: 200,000 levels (far more than
    # 8 MiB) fit or raise RecursionError there, and never overflow it.
    found = run_case(name, "unlimited", deep=200_000)
    assert found["main"] in ("returned", "RecursionError"), found


# Every function whose native body recurses takes nearly as many levels as the
# recursion limit grants on the main thread's usual 8 MiB: what the guard
# keeps free is bounded, not a share of a large stack. Where the host's own
# count of native levels stops sooner (3.12.1 stops at 1,500), so does its
# twin, the repr of a list nested as deep, and the row is skipped.
NEAR_THE_LIMIT = 9_900


# The ordinary road calls each level through the host, a second count per level.
@pytest.mark.fast_road
@pytest.mark.skipif(SANITIZED, reason="the sanitizer's frames are several times larger")
@pytest.mark.parametrize("name", [name for name in CASES if "class" not in name])
def test_the_main_thread_takes_nearly_the_recursion_limit(name):
    script = PRELUDE + HELPERS + textwrap.dedent(f"""
        SHALLOW = {NEAR_THE_LIMIT}
        hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
        resource.setrlimit(resource.RLIMIT_STACK, (8 << 20, hard))
        sys.setrecursionlimit(10_000)

        def call(d):
            return {CASES[name]}

        def twin(d):
            nested = []
            for _ in range(d):
                nested = [nested]
            return repr(nested)

        print(json.dumps([outcome(twin, {NEAR_THE_LIMIT}), outcome(call, {NEAR_THE_LIMIT})]))
    """)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600,
                          env=os.environ)
    assert proc.returncode == 0, f"the interpreter died ({proc.returncode}):\n{proc.stderr[-3000:]}"
    twin, ours = json.loads(proc.stdout.splitlines()[-1])
    if twin != "returned":
        pytest.skip("the host's twin does not return here: " + twin)
    assert ours == "returned"


# ---- deep type texts: memory and the recursion limit ------------------------------
#
# A type text nested n deep is read through positions in the one text, not a
# copy of what lies inside each level, and every road holds its depth to the
# recursion limit (from 3.12 on the host's own count of native levels no
# longer does), so that deep input costs no more than on 3.11. Peak memory is
# measured in a fresh interpreter.

MEMORY_PRELUDE = r'''
import json, resource, struct, sys
from lib_compute import deserialization
from lib_zrv_parse.helper import kind_relator
from lib_py_parse.helper import signature_reader

SKEL = {"includes": {}, "imports": {"alias_map": {}}}
DEEP, DEPTH, WIDTH = 50_000, 900, 50_000

def i64(n):
    return struct.pack("<q", n)

def deep_type(d):
    return "vec[" * d + "int" + "]" * d

# Within the recursion limit, with a long list of members at the bottom.
def wide_type(d):
    return "vec[" * d + "tupl[" + "int," * WIDTH + "int]" + "]" * d
'''

# name: a call whose type text is about 250,000 characters long, nested DEEP
# levels (far past the limit) or DEPTH levels (within it).
MEMORY_CASES = {
    "deserialize_data, too deep":
        "deserialization.deserialize_data(i64(1) * DEEP + i64(0), deep_type(DEEP), 0, {})",
    "deserialize_data, within the limit":
        "deserialization.deserialize_data(i64(1) * DEPTH + i64(7) * (WIDTH + 1), wide_type(DEPTH), 0, {})",
    "compute_relative_type, too deep": "kind_relator.compute_relative_type(deep_type(DEEP), 'm', {})",
    "compute_relative_type, within the limit": "kind_relator.compute_relative_type(wide_type(DEPTH), 'm', {})",
    "fmt_type, too deep":
        "signature_reader.fmt_type_module_space_aware_module_L0_skeleton(deep_type(DEEP), 'm', SKEL)",
    "fmt_type, within the limit":
        "signature_reader.fmt_type_module_space_aware_module_L0_skeleton(wide_type(DEPTH), 'm', SKEL)",
}

# What a call may add to the peak: the text, the value decoded and a plan per
# member take a few MiB; a copy of the text per level took 180 MiB within the
# limit, and 2 GiB on 3.13 past it.
MAX_GROWTH_MIB = 40


@pytest.mark.fast_road  # the ordinary road hands each level a str of its own
@pytest.mark.parametrize("name", list(MEMORY_CASES))
def test_a_deep_type_text_costs_memory_in_proportion_to_its_length(name):
    script = MEMORY_PRELUDE + textwrap.dedent(f"""
        base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        try:
            {MEMORY_CASES[name]}
            outcome = "returned"
        except RecursionError:
            outcome = "RecursionError"
        grew = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base) / 1024
        print(json.dumps({{"outcome": outcome, "grew": grew}}))
    """)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600,
                          env=os.environ)
    assert proc.returncode == 0, proc.stderr[-3000:]
    found = json.loads(proc.stdout.splitlines()[-1])
    assert found["outcome"] == ("RecursionError" if "too deep" in name else "returned"), found
    assert found["grew"] < MAX_GROWTH_MIB, found


def nested_list(d, leaf):
    for _ in range(d):
        leaf = [leaf]
    return leaf


def vec_text(d):
    return "vec[" * d + "int" + "]" * d


@pytest.mark.parametrize("road", ["own", "through the host"])
@pytest.mark.parametrize("name", ["deserialize_data", "compute_relative_type"])
def test_depth_is_held_to_the_recursion_limit(name, road, monkeypatch):
    # "through the host": the late-bound name is rebound to a partial of the
    # same function, so every level is a call through the host, and no Python
    # frame counts against the limit: only the guard's own count stops it.
    from lib_compute import deserialization
    from lib_zrv_parse.helper import kind_relator
    module = deserialization if name == "deserialize_data" else kind_relator
    real = getattr(module, name)
    if road == "through the host":
        monkeypatch.setattr(module, name, functools.partial(real))

    def call(d):
        if name == "deserialize_data":
            return real((1).to_bytes(8, "little") * d + (7).to_bytes(8, "little"), vec_text(d), 0, None)
        return real(vec_text(d), "m", {})

    limit = sys.getrecursionlimit()
    shallow = limit // 4
    expected = [nested_list(shallow, 7), 8 * shallow + 8] if name == "deserialize_data" else ("m", vec_text(shallow))
    assert call(shallow) == expected
    with pytest.raises(RecursionError):
        call(limit + 10)
