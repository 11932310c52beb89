"""The statement parser against its plain-Python transcription, side by side.

    python bench/parser.py            # full sizes
    python bench/parser.py --quick    # smoke run
"""
import _harness

from lib_py_parse import parser as native
from oracles import parser_oracle as plain

CLASS = """\
class Circle{k}(shapes.Shape):
    fxn __members__:
        radius: dbl
        center: tupl[dbl, dbl]  # where it stands
    fxn __init__(radius: dbl, center: tupl[dbl, dbl]):
        self.radius = radius
        self.center = center
    fxn area() -> dbl:
        if self.radius > 0:
            return 3.14 * self.radius * self.radius
        return 0.0

"""

FUNCTION = """\
fxn describe{k}(c: Circle, names: hmap[str, vec[int]]) -> str:
\tlabel: str = "circle: #" + str(c.radius)  # a ':' and a '#' in a literal
\tfor name in names:
\t\tlabel = label + ", " + name
\treturn label
"""


def module(classes):
    head = "include ce_io\nimport geo.shapes as shapes\n\n"
    return (head + "".join(CLASS.format(k=k) for k in range(classes))
            + "".join(FUNCTION.format(k=k) for k in range(classes)))


def main():
    args = _harness.parse_args(__doc__)
    _harness.header("python")
    for classes in ([10] if args.quick else [10, 200, 2000]):
        code = module(classes)
        lines = code.count("\n")
        _harness.compare(f"read_scope, module of {lines} lines", lines,
                         lambda: native.read_scope(code, 0, 0),
                         lambda: plain.read_scope(code, 0, 0), args.repeat)


if __name__ == "__main__":
    main()
