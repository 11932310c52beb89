"""text_scanner against its plain-Python transcription, side by side.

    python bench/text_scanner.py            # full sizes
    python bench/text_scanner.py --quick    # smoke run
"""
import _harness

from lib_py_parse.utils import text_scanner as native
from oracles import text_scanner_oracle as plain

# Both sides report errors through the same services.
plain.exceptions = native.exceptions
plain.constants = native.constants


def short_calls(args):
    n = 200 if args.quick else 20_000
    types = "hmap[str, vec[int]], tupl[int, dbl], str"
    fxn_type = "fxn[[int, vec[str], dbl], tupl[a, b]]"
    group = "[vec[hmap[str, int]], tupl[a, b]]"
    escaped = "abc\\\\\\'"
    cases = [
        ("read_delimited_types, 39-char type list",
         lambda m: [m.read_delimited_types(types) for _ in range(n)]),
        ("get_char_closure, 33-char group",
         lambda m: [m.get_char_closure(group, 1) for _ in range(n)]),
        ("parse_fxn_type, 37-char function type",
         lambda m: [m.parse_fxn_type(fxn_type, None) for _ in range(n)]),
        ("is_escaped_quote, 3 backslashes",
         lambda m: [m.is_escaped_quote(escaped, 6) for _ in range(n)]),
    ]
    for name, run in cases:
        _harness.compare(name, n, lambda: run(native), lambda: run(plain), args.repeat)


def line_walk(args):
    lines = 200 if args.quick else 20_000
    body = ["class Shape:", "    fxn __members__:", "        radius: dbl",
            "    fxn area() -> dbl:", "        return radius * radius", "",
            "# a comment", "fxn unit(r: dbl) -> Shape:", "\treturn Shape(r)"]
    src = "\n".join(body[i % len(body)] for i in range(lines)) + "\n"

    starts = [0]
    for i, c in enumerate(src):
        if c == "\n" and i + 1 < len(src):
            starts.append(i + 1)

    def walk(m):
        read = m.read_init_token
        return [read(src, start, 0) for start in starts]

    _harness.compare(f"read_init_token, walking a {lines}-line module", lines,
                     lambda: walk(native), lambda: walk(plain), args.repeat)


def long_scans(args):
    size = 1_000 if args.quick else 100_000
    plain_line = "a" * (size - 1) + ":"
    _harness.compare("read_next_cleared_char, plain line", size,
                     lambda: native.read_next_cleared_char(plain_line, 0, ":"),
                     lambda: plain.read_next_cleared_char(plain_line, 0, ":"), args.repeat)
    group_line = "(" + "a" * (size - 2) + ")"
    _harness.compare("get_cleared_char_closure, plain group", size,
                     lambda: native.get_cleared_char_closure(group_line, 1),
                     lambda: plain.get_cleared_char_closure(group_line, 1), args.repeat)

    # 24 characters hold 4 bracket groups and 3 literals: one group every 6
    # characters and one literal every 8.
    block = "(a)'b'c" * 3 + "(a)"
    busy = block * ((size - 2) // len(block))
    busy = busy + "c" * (size - 2 - len(busy))
    busy_line = busy + "c:"
    _harness.compare("read_next_cleared_char, group/6 + literal/8", size,
                     lambda: native.read_next_cleared_char(busy_line, 0, ":"),
                     lambda: plain.read_next_cleared_char(busy_line, 0, ":"), args.repeat)
    busy_group = "(" + busy + ")"
    _harness.compare("get_cleared_char_closure, group/6 + literal/8", size,
                     lambda: native.get_cleared_char_closure(busy_group, 1),
                     lambda: plain.get_cleared_char_closure(busy_group, 1), args.repeat)


def token_lists(args):
    size = 2_000 if args.quick else 200_000
    unit = ["a", ",", "f", "(", "b", ",", "c", ")", ",", "t[", "int", "]", ",", "s{", "k", "}"]
    tokens = unit * (size // len(unit))
    _harness.compare("find_all_expr_aware", len(tokens),
                     lambda: native.find_all_expr_aware(tokens, 0, None, ","),
                     lambda: plain.find_all_expr_aware(tokens, 0, None, ","), args.repeat)
    _harness.compare("split_expr_aware", len(tokens),
                     lambda: native.split_expr_aware(tokens, None, ","),
                     lambda: plain.split_expr_aware(tokens, None, ","), args.repeat)


def main():
    args = _harness.parse_args(__doc__)
    _harness.header("python")
    short_calls(args)
    line_walk(args)
    long_scans(args)
    token_lists(args)


if __name__ == "__main__":
    main()
