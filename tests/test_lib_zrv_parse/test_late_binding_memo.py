"""Lookups remembered between calls still see every change of a module's namespace,
however the namespace is changed."""
import pytest

from lib_py_parse.utils import text_scanner
from lib_zrv_parse.helper import kind_relator

RIM = {"app.main": {"geo.shapes": "shapes"}}
TYPE = "hmap[geo.shapes|Circle, int]"


@pytest.fixture
def restore_namespace():
    saved = dict(vars(text_scanner))
    yield
    vars(text_scanner).clear()
    vars(text_scanner).update(saved)


def spy_on_split(calls):
    original = text_scanner.read_delimited_types

    def spy(type_str):
        calls.append(type_str)
        return original(type_str)

    return spy


@pytest.mark.parametrize(
    "change",
    [
        lambda ns, fn: ns.update(read_delimited_types=fn),
        lambda ns, fn: ns.__setitem__("read_delimited_types", fn),
        lambda ns, fn: ns.setdefault("read_delimited_types", fn) if ns.pop("read_delimited_types") else None,
    ],
)
def test_a_namespace_change_after_a_remembered_lookup_is_seen(restore_namespace, change):
    expected = ("app.main", "hmap[shapes.Circle, int]")
    for _ in range(3):  # the lookups are remembered by now
        assert kind_relator.compute_relative_type(TYPE, "app.main", RIM) == expected
    calls = []
    change(vars(text_scanner), spy_on_split(calls))
    assert kind_relator.compute_relative_type(TYPE, "app.main", RIM) == expected
    assert calls == ["geo.shapes|Circle,int"]


def test_a_removed_binding_is_missed_again(restore_namespace):
    kind_relator.compute_relative_type(TYPE, "app.main", RIM)
    del vars(text_scanner)["read_delimited_types"]
    with pytest.raises(AttributeError):
        kind_relator.compute_relative_type(TYPE, "app.main", RIM)
