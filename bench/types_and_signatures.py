"""Type rewriting and header reading against their plain-Python transcriptions.

    python bench/types_and_signatures.py            # full sizes
    python bench/types_and_signatures.py --quick    # smoke run

The peers are the oracles under tests/oracles: kind_relator, signature_reader
and signature_service written out in plain Python, running on the plain-Python
text_scanner. Both sides call the same native error and constants services,
as Python functions on the peers' side.
"""
import _harness

from lib_py_parse.helper import signature_reader as native_sr
from lib_zrv_parse.helper import kind_relator as native_kr
from lib_zrv_parse.helper import signature_service as native_ss
from oracles import kind_relator_oracle as plain_kr
from oracles import signature_reader_oracle as plain_sr
from oracles import signature_service_oracle as plain_ss
from oracles import text_scanner_oracle as plain_ts

# The peers report errors and fetch constants through the same native services.
plain_ts.exceptions = native_kr.text_scanner.exceptions
plain_ts.constants = native_kr.text_scanner.constants
plain_kr.exceptions = native_kr.exceptions
plain_kr.constants = native_kr.constants
plain_sr.exceptions = native_sr.exceptions
plain_sr.constants = native_sr.constants
plain_ss.exceptions = native_ss.exceptions

MODULE = "app.main"
SKELETON = {"imports": {"alias_map": {"shapes": "lib.shapes", "geo": "lib.geo.core"}}}
REVERSE_IMPORTS = {MODULE: {"lib.shapes": "shapes", "lib.geo.core": "geo"}}

# Types as app.main writes them.
FLAT = ["int", "Node", "shapes.Box", "vec[int]"]
NESTED = [
    "hmap[str, vec[tupl[int, shapes.Box, Node]]]",
    "fxn[[vec[shapes.Box], hmap[int, geo.Point]], tupl[int, vec[vec[Node]]]]",
    "smap[geo.Point, fxn[[tupl[int, dbl]], vec[hmap[str, shapes.Box]]]]",
]
PARAM_TYPES = ["int", "vec[shapes.Box]", "hmap[str, Node]", "geo.Point", "tupl[int, dbl]", "str",
               "fxn[[int], Node]", "vec[vec[int]]"]


def header(n):
    params = ", ".join(f"arg_{k}: {PARAM_TYPES[k % len(PARAM_TYPES)]}" for k in range(n))
    return f"({params}) -> vec[Node]"


def relativise(kr, sr_abs):
    def run(n):
        out = []
        for _ in range(n):
            for t in sr_abs:
                target_module, type_name = kr.compute_relative_type(t, MODULE, REVERSE_IMPORTS)
                out.append(kr.reduce_rel_type(target_module, MODULE, type_name, REVERSE_IMPORTS))
        return out
    return run


def absolutise(sr, types):
    def run(n):
        fmt = sr.fmt_type_module_space_aware_module_L0_skeleton
        return [fmt(t, MODULE, SKELETON) for _ in range(n) for t in types]
    return run


def read_headers(ss, text):
    def run(n):
        read = ss.resolve_func_type_from_arguments_msa
        return [read(text, SKELETON, MODULE) for _ in range(n)]
    return run


def main():
    args = _harness.parse_args(__doc__)
    n = 20 if args.quick else 5_000
    _harness.header("python")
    for label, types in [("flat", FLAT), ("nested 3+ deep", NESTED)]:
        abs_types = absolutise(native_sr, types)(1)
        _harness.compare(f"compute_relative_type + reduce_rel_type, {label}", n * len(types),
                         lambda: relativise(native_kr, abs_types)(n),
                         lambda: relativise(plain_kr, abs_types)(n), args.repeat)
        _harness.compare(f"fmt_type_module_space_aware_..., {label}", n * len(types),
                         lambda: absolutise(native_sr, types)(n),
                         lambda: absolutise(plain_sr, types)(n), args.repeat)
    for params in (1, 3, 8):
        text = header(params)
        _harness.compare(f"resolve_func_type_from_arguments_msa, {params}-parameter header", n,
                         lambda: read_headers(native_ss, text)(n),
                         lambda: read_headers(plain_ss, text)(n), args.repeat)


if __name__ == "__main__":
    main()
