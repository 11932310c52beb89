"""What each extension module binds, in order.

A module binds the names its Python form binds, in the order that form binds
them: its imports first, each the very module or object imported, then its own
functions and classes, each named as it is bound and belonging to the module.
A module with a second package name is the same object under that name, and a
plain-Python oracle binds the same names as its native module.
"""
import importlib
import json
import pathlib
import subprocess
import sys

import pytest

FUNCTION, CLASS, ERROR = "function", "class", "exception class"


def own(kind, *names):
    return {name: kind for name in names}


PY_CONSTANTS = "lib_py_parse.utils.constants"
PY_EXCEPTIONS = "lib_py_parse.utils.exceptions"
ZRV_CONSTANTS = "lib_zrv_parse.utils.constants"
ZRV_EXCEPTIONS = "lib_zrv_parse.utils.exceptions"
TEXT_SCANNER = "lib_py_parse.utils.text_scanner"
KIND_RELATOR = "lib_zrv_parse.helper.kind_relator"
SIGNATURE_READER = "lib_py_parse.helper.signature_reader"
SIGNATURE_SERVICE = "lib_zrv_parse.helper.signature_service"
SOURCE_LOCATOR = "lib_zrv_parse.utils.source_locator"
NUMBER_CODEC = "lib_compute.number_codec"
BLOB_LEDGER = "lib_dsa.blob_ledger"

# module -> (its bindings in order: name -> what it is, the module's second names)
MODULES = {
    TEXT_SCANNER: ({
        "exceptions": PY_EXCEPTIONS, "constants": PY_CONSTANTS,
        **own(FUNCTION, "indent_multiline_str", "get_fmt_str_expr_closure", "get_char_closure",
              "get_unescaped_quote", "close_triple_quote", "get_quote_closure", "is_escaped_quote",
              "get_cleared_char_closure", "read_next_cleared_char", "parse_current_scope",
              "read_init_token", "select_token_index", "get_token_stream_closure",
              "get_expr_aware_closure", "find_all_expr_aware", "split_expr_aware", "split_arg_typle",
              "read_delimited_types", "parse_fxn_type"),
    }, ["lib_zrv_parse.utils.text_scanner"]),
    KIND_RELATOR: ({
        "text_scanner": TEXT_SCANNER, "exceptions": ZRV_EXCEPTIONS, "constants": ZRV_CONSTANTS,
        **own(FUNCTION, "reduce_rel_type", "compute_relative_type", "resolve_map_type_L0_skeleton",
              "read_tuple_types_zorva_L0_skeleton", "read_args_ret_from_fxn_zorva_type"),
    }, ["lib_py_parse.helper.kind_relator"]),
    SIGNATURE_READER: ({
        "constants": PY_CONSTANTS, "exceptions": PY_EXCEPTIONS, "text_scanner": TEXT_SCANNER,
        "kind_relator": KIND_RELATOR,
        **own(FUNCTION, "extract_id_var_tuple", "read_fxn_params",
              "fmt_type_module_space_aware_module_L0_skeleton"),
    }, ["lib_zrv_parse.helper.signature_reader"]),
    SIGNATURE_SERVICE: ({
        "signature_reader": SIGNATURE_READER, "exceptions": ZRV_EXCEPTIONS,
        **own(FUNCTION, "resolve_func_type_from_arguments", "resolve_args_only_func_type",
              "resolve_func_type_from_arguments_msa", "resolve_args_only_func_type_msa",
              "is_valid_var_name"),
    }, ["lib_py_parse.helper.signature_service"]),
    SOURCE_LOCATOR: ({
        "os": "os", "json": "json", "exceptions": ZRV_EXCEPTIONS,
        **own(FUNCTION, "format_indent", "serialize_json", "print_json", "select_module_src_dir",
              "read_module_src"),
    }, ["lib_py_parse.utils.source_locator"]),
    "lib_py_parse.parser": ({
        "text_scanner": TEXT_SCANNER, "ParseError": ERROR, "read_scope": FUNCTION,
    }, []),
    "lib_py_parse.outline_reader": ({
        "traceback": "traceback", "parser": "lib_py_parse.parser", "source_locator": SOURCE_LOCATOR,
        "exceptions": PY_EXCEPTIONS, "signature_reader": SIGNATURE_READER,
        "signature_service": SIGNATURE_SERVICE,
        **own(FUNCTION, "assert_code_topology", "assert_single_main", "select_modules_to_read",
              "read_import_to_skeleton", "read_include_to_skeleton", "read_fxn_to_skeleton",
              "read_class_members_to_skeleton", "read_constructor_to_skeleton",
              "read_destructor_to_skeleton", "read_class_fxn_to_skeleton", "read_class_to_skeleton",
              "read_instruction_to_skeleton", "read_ordered_L0_statements", "format_L0_skeleton",
              "read_L0_skeleton", "fmt_code", "select_code_skeletons"),
    }, ["lib_zrv_parse.outline_reader"]),
    "lib_py_parse.__surface__": ({}, []),
    "lib_zrv_parse.outline_condenser": ({
        "json": "json", "kind_relator": KIND_RELATOR, "outline_reader": "lib_zrv_parse.outline_reader",
        **own(FUNCTION, "select_reverse_imports_map", "map_rel_type", "condense_fxn", "condense_class",
              "read_absolute_skeleton", "read_relative_skeleton", "p1", "main"),
    }, []),
    NUMBER_CODEC: ({
        "struct": "struct",
        **own(FUNCTION, "deserialize_int", "deserialize_int32", "serialize_int", "serialize_int32",
              "deserialize_dbl", "serialize_dbl"),
    }, []),
    "lib_compute.serialization": ({
        "number_codec": NUMBER_CODEC, "text_scanner": TEXT_SCANNER, "serialize_data": FUNCTION,
    }, []),
    "lib_compute.deserialization": ({
        "number_codec": NUMBER_CODEC, "text_scanner": TEXT_SCANNER, "deserialize_data": FUNCTION,
    }, []),
    "lib_compute.fan_out": ({
        "threading": "threading", "temp_worker": CLASS, "map_reduce": FUNCTION,
    }, []),
    "lib_compute.pilot.pilot": ({"p1": FUNCTION}, []),
    "lib_compute.web_harvest": ({
        "time": "time", "requests": "requests", "BeautifulSoup": "bs4.BeautifulSoup",
        "blob_ledger": BLOB_LEDGER, "webdriver": "selenium.webdriver",
        "Options": "selenium.webdriver.firefox.options.Options", "duckduckgo_search": "duckduckgo_search",
        **own(FUNCTION, "get_search_links_ddg", "get_search_links", "read_website", "scrape_L1",
              "read_iter", "scrape_write", "scrape_write_L1", "fwrite_L1", "select_links", "vba_write",
              "eval_html_srcs"),
    }, []),
    BLOB_LEDGER: ({
        "os": "os", "number_codec": NUMBER_CODEC, "threading": "threading",
        "make_vba": FUNCTION, "variable_bytes_array": CLASS,
    }, ["lib_compute.blob_ledger"]),
    "lib_dsa.blob_ledger_solo": ({
        "os": "os", "number_codec": NUMBER_CODEC, "threading": "threading",
        "make_vba": FUNCTION, "variable_bytes_array": CLASS,
    }, []),
    "lib_dsa.chunk_stream": ({
        "number_codec": NUMBER_CODEC, "read_bytes": FUNCTION, "forward_reader": CLASS,
    }, []),
    "lib_dsa.pair_store": ({
        "plyvel": "plyvel", "number_codec": NUMBER_CODEC, "blob_ledger": BLOB_LEDGER,
        **own(CLASS, "kv_iterator_vba", "kv_iterator_no_vba", "kv_store"),
    }, []),
    "lib_dsa.link_store": ({
        "os": "os", "pair_store": "lib_dsa.pair_store", "number_codec": NUMBER_CODEC,
        **own(CLASS, "graph_edge_iterator", "graph_store"),
    }, []),
    "lib_dsa.guarded_boxes": ({
        "threading": "threading", **own(CLASS, "threadable_queue", "threadable_hmap", "threadable_vec"),
    }, []),
}

# native module -> its plain-Python oracle
ORACLES = {
    TEXT_SCANNER: "oracles.text_scanner_oracle",
    KIND_RELATOR: "oracles.kind_relator_oracle",
    SIGNATURE_READER: "oracles.signature_reader_oracle",
    SIGNATURE_SERVICE: "oracles.signature_service_oracle",
}


@pytest.fixture(scope="module")
def names_on_import():
    """Each module's names in order, as a fresh interpreter's import binds them (in
    this one, a test that removed a binding and put it back has moved it to the end)."""
    code = ("import importlib, json, sys\n"
            "print(json.dumps({m: [n for n in vars(importlib.import_module(m)) if not n.startswith('__')]"
            " for m in sys.argv[1:]}))")
    run = subprocess.run([sys.executable, "-c", code, *MODULES, *ORACLES.values()], capture_output=True,
                         text=True, cwd=pathlib.Path(__file__).parents[1], timeout=120)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


def resolve(dotted):
    """The module or object that `dotted` names: the longest importable module
    prefix, then attributes."""
    parts = dotted.split(".")
    for cut in range(len(parts), 0, -1):
        try:
            obj = importlib.import_module(".".join(parts[:cut]))
        except ImportError:
            continue
        for attr in parts[cut:]:
            obj = getattr(obj, attr)
        return obj
    raise ImportError(dotted)


@pytest.mark.parametrize("dotted", MODULES)
def test_module_binds_its_names_in_order(names_on_import, dotted):
    expected, second_names = MODULES[dotted]
    assert names_on_import[dotted] == list(expected)
    module = importlib.import_module(dotted)
    for name, what in expected.items():
        value = getattr(module, name)
        if what == FUNCTION:
            assert callable(value) and not isinstance(value, type), name
        elif what in (CLASS, ERROR):
            assert isinstance(value, type) and issubclass(value, Exception) == (what == ERROR), name
        else:
            assert value is resolve(what), name
            continue
        assert (value.__module__, value.__name__) == (dotted, name)
    for second in second_names:
        assert importlib.import_module(second) is module, second


@pytest.mark.parametrize("dotted", ORACLES)
def test_oracle_binds_the_same_names_in_order(names_on_import, dotted):
    expected, _ = MODULES[dotted]
    assert names_on_import[ORACLES[dotted]] == list(expected)
    oracle = importlib.import_module(ORACLES[dotted])
    assert all(callable(getattr(oracle, name)) for name, what in expected.items() if what == FUNCTION)
