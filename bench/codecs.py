"""The typed value codecs against pickle (protocol 5), msgpack, orjson and struct.

    python bench/codecs.py            # full sizes
    python bench/codecs.py --quick    # smoke run

Each shape is encoded and decoded by our codecs and by each peer that can
carry it (orjson: the lists of texts); the ratio is peer time / our time
(above 1.0 we are faster). A scaling table then times our codecs at twice
the size: a ratio near 2.0 means time grows in proportion to the value.

Values holding text are encoded as new objects in every run: CPython keeps a
text's UTF-8 form in the object once an encoder has asked for it (pickle,
msgpack and orjson do), so a second run on the same objects would time a
copy, not an encoding; and ASCII texts made anew lie in memory as a fresh
value's texts do.
"""
import pickle
import random
import struct

import _harness

from lib_compute import deserialization
from lib_compute.serialization import serialize_data
from lib_compute.deserialization import deserialize_data

try:
    import msgpack
except ImportError:  # the peers are optional; their columns are left out
    msgpack = None
try:
    import orjson
except ImportError:
    orjson = None


class Point:
    def __init__(self, x, y, name, n):
        self.x = x
        self.y = y
        self.name = name
        self.n = n

    def __eq__(self, other):
        return (self.x, self.y, self.name, self.n) == (other.x, other.y, other.name, other.n)


deserialization.Point = Point
CLASSES = {"Point": {"x": "int", "y": "dbl", "name": "str", "n": "int"}}


def ascii_texts(rng, n):
    letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    return ["".join(rng.choice(letters) for _ in range(rng.randint(8, 16))) for _ in range(n)]


def wide_texts(rng, n):
    letters = "abc\u0100\u0101\u03b1\u03b2\u20ac\u4e2d\u6587"
    return ["".join(rng.choice(letters) for _ in range(rng.randint(8, 16))) for _ in range(n)]


# Untimed encodings before each timed series, ours and the peers' alike: the
# first large outputs in a process map fresh memory, which is not what a
# program that encodes repeatedly pays.
WARMUP = 2


def shapes(quick):
    rng = random.Random(5)
    k = 100 if quick else 1
    n100k, n10k, side = 100_000 // k, 10_000 // k, 1_000 // (10 if quick else 1)
    big = 50_000_000 // (1000 if quick else 1)
    ints = [rng.randint(-2**63, 2**63 - 1) for _ in range(n100k)]
    return [
        ("vec[int] random int64", "vec[int]", ints, n100k),
        ("vec[dbl] random doubles", "vec[dbl]", [rng.uniform(-1e300, 1e300) for _ in range(n100k)], n100k),
        ("vec[str] ASCII 8-16 chars", "vec[str]", ascii_texts(rng, n100k), n100k),
        ("vec[str] chars above U+00FF", "vec[str]", wide_texts(rng, n100k), n100k),
        ("hmap[str,int]", "hmap[str,int]", dict(zip(ascii_texts(rng, n100k), ints)), n100k),
        ("vec[Point]", "vec[Point]",
         [Point(rng.randint(-2**40, 2**40), rng.random(), t, i) for i, t in enumerate(ascii_texts(rng, n10k))],
         n10k),
        ("vec[tupl[int,str,dbl]]", "vec[tupl[int,str,dbl]]",
         [(rng.randint(-2**40, 2**40), t, rng.random()) for t in ascii_texts(rng, n10k)], n10k),
        ("vec[vec[int]] square", "vec[vec[int]]",
         [[rng.randint(-2**63, 2**63 - 1) for _ in range(side)] for _ in range(side)], side * side),
        ("str Latin-1", "str", "".join(chr(rng.randint(0x20, 0xFF)) for _ in range(1000)) * (big // 1000), big),
        ("vec[int] range(n), no target", "vec[int]", list(range(n100k)), n100k),
    ]


# The shapes as our decoder returns them: texts as bytes, tuples as lists.
def expected_decoded(type_text, value):
    if type_text == "str":
        return value.encode("latin-1") if isinstance(value, str) else value
    if type_text == "vec[str]":
        return [v.encode("latin-1") if max(v) <= "\xff" else v.encode("utf-8") for v in value]
    if type_text == "hmap[str,int]":
        return {k.encode("latin-1"): v for k, v in value.items()}
    if type_text == "vec[tupl[int,str,dbl]]":
        return [[a, b.encode("latin-1"), c] for a, b, c in value]
    if type_text == "vec[Point]":
        return [Point(p.x, p.y, p.name.encode("latin-1"), p.n) for p in value]
    return value


def fresh_texts(value):
    """A maker of copies of `value` with new text objects, for a text and a
    list of texts; None for other values."""
    texts = [value] if isinstance(value, str) else value if isinstance(value, list) else []
    if not any(isinstance(t, str) for t in texts):
        return None
    if isinstance(value, str):
        return lambda: value.encode("utf-8").decode("utf-8")
    return lambda: [t.encode("utf-8").decode("utf-8") if isinstance(t, str) else t for t in value]


# The peers' encoders take the value; their decoders take the encoded bytes.
def msgpack_pair(value):
    if msgpack is None or isinstance(value, list) and value and isinstance(value[0], Point):
        return None
    packer = msgpack.Packer(use_bin_type=True)
    return packer.pack, (lambda data: msgpack.unpackb(data, strict_map_key=False))


def orjson_pair(type_text):
    if orjson is None or type_text != "vec[str]":
        return None
    return orjson.dumps, orjson.loads


def struct_pair(type_text, value):
    if type_text == "vec[int]":
        fmt = f"<q{len(value)}q"
        return (lambda v: struct.pack(fmt, len(v), *v)), (lambda data: list(struct.unpack(fmt, data)[1:]))
    if type_text == "vec[dbl]":
        fmt = f"<q{len(value)}d"
        return (lambda v: struct.pack(fmt, len(v), *v)), (lambda data: list(struct.unpack(fmt, data)[1:]))
    return None


def main():
    args = _harness.parse_args(__doc__)
    print(f"{'case':<58} {'size':>9} {'ours':>10} {'peer':>10} {'ratio':>8}")
    failures = []
    rows = []
    for name, type_text, value, size in shapes(args.quick):
        encoded = serialize_data(value, type_text, CLASSES)
        decoded, end = deserialize_data(encoded, type_text, 0, CLASSES)
        assert end == len(encoded) and decoded == expected_decoded(type_text, value), name
        fresh = fresh_texts(value) or (lambda: value)
        enc = _harness.best_of(lambda v: serialize_data(v, type_text, CLASSES), args.repeat, fresh, WARMUP)
        dec = _harness.best_of(lambda: deserialize_data(encoded, type_text, 0, CLASSES), args.repeat)
        pairs = [("pickle", ((lambda v: pickle.dumps(v, protocol=5)), pickle.loads)),
                 ("msgpack", msgpack_pair(value)), ("orjson", orjson_pair(type_text)),
                 ("struct", struct_pair(type_text, value))]
        for peer, pair in pairs:
            if pair is None:
                continue
            peer_enc, peer_dec = pair
            packed = peer_enc(value)
            r_enc = _harness.report(f"{name}: encode vs {peer}", size, enc,
                                    _harness.best_of(peer_enc, args.repeat, fresh, WARMUP))
            r_dec = _harness.report(f"{name}: decode vs {peer}", size, dec,
                                    _harness.best_of(lambda: peer_dec(packed), args.repeat))
            rows.append((name, peer, r_enc, r_dec))
            if "no target" not in name and peer == "pickle" and (r_enc < 1.0 or r_dec < 1.0):
                failures.append(f"{name} vs pickle")
            if name.startswith("vec[int] random") and peer == "msgpack" and r_enc < 2.0:
                failures.append("vec[int] encode vs msgpack below 2x")
            floor = {"msgpack": 1.5, "orjson": 1.2}.get(peer)
            if name.startswith("vec[str]") and floor and r_enc < floor:
                failures.append(f"{name} encode vs {peer} below {floor}x")
    print()
    print("scaling: our time at twice the size / our time at the size (2.0 is linear)")
    repeat = args.repeat if args.quick else max(args.repeat, 9)
    for name, type_text, value, size in shapes(args.quick)[:-1]:
        if type_text == "str":
            double = value + value
        elif isinstance(value, dict):
            double = dict(value)
            double.update({k + "~": v for k, v in value.items()})
        else:
            double = value + value
        encode = lambda v: serialize_data(v, type_text, CLASSES)  # noqa: E731
        e1 = _harness.best_of(encode, repeat, fresh_texts(value) or (lambda: value))
        e2 = _harness.best_of(encode, repeat, fresh_texts(double) or (lambda: double))
        b1, b2 = serialize_data(value, type_text, CLASSES), serialize_data(double, type_text, CLASSES)
        d1 = _harness.best_of(lambda: deserialize_data(b1, type_text, 0, CLASSES), repeat)
        d2 = _harness.best_of(lambda: deserialize_data(b2, type_text, 0, CLASSES), repeat)
        print(f"{name:<40} encode x{e2 / e1:4.2f}   decode x{d2 / d1:4.2f}", flush=True)
    if failures and not args.quick:
        print("\nbelow target: " + ", ".join(failures))


if __name__ == "__main__":
    main()
