"""Plain-Python transcription of the typed value codecs, used as an oracle.

Three namespaces mirror the three modules: number codec functions at module
level, `serialize_data` and `deserialize_data`. The decoder looks constructors
up in `constructors` (a dict standing in for the decoder module's namespace),
then among the built-ins.
"""
import builtins
import struct

from oracles import text_scanner_oracle as text_scanner

# ---- number codec ------------------------------------------------------------------


def deserialize_int(int_val_repr):
    return int.from_bytes(int_val_repr, byteorder="little", signed=True)


deserialize_int32 = deserialize_int


def serialize_int(int_val_arg):
    return int_val_arg.to_bytes(8, byteorder="little", signed=True)


def serialize_int32(int_val_arg):
    return int_val_arg.to_bytes(4, byteorder="little", signed=True)


def deserialize_dbl(dbl_val_repr):
    return struct.unpack("<d", dbl_val_repr)[0]


def serialize_dbl(dbl_val_arg):
    return struct.pack("<d", dbl_val_arg)


# ---- encoder -----------------------------------------------------------------------


def serialize_data(target_value, target_type, classes):
    target_type = target_type.replace(" ", "")
    if target_type == "bool":
        return b"\x01" if target_value else b"\x00"
    if target_type == "char":
        form = str(target_value)
        if len(form) != 1:
            return b"\x00"
        return form.encode("latin-1")  # above U+00FF: refused with UnicodeEncodeError
    if target_type == "int":
        return serialize_int(target_value)
    if target_type == "dbl":
        return serialize_dbl(target_value)
    if target_type == "str":
        if isinstance(target_value, bytes):
            payload = target_value
        else:
            try:
                payload = target_value.encode("latin-1")
            except UnicodeEncodeError:
                payload = target_value.encode("utf-8")
        return serialize_int(len(payload)) + payload
    if target_type[:4] == "vec[":
        item_type = target_type[4:-1]
        n = len(target_value)
        result = serialize_int(n)
        for i in range(n):
            result += serialize_data(target_value[i], item_type, classes)
        return result
    if target_type[:5] in ("hmap[", "smap["):
        key_type, value_type = text_scanner.read_delimited_types(target_type[5:-1])
        result = serialize_int(len(target_value))
        for key in target_value:
            result += serialize_data(key, key_type, classes)
            result += serialize_data(target_value[key], value_type, classes)
        return result
    if target_type[:5] == "tupl[":
        zorva_tuple_types = text_scanner.read_delimited_types(target_type[5:-1])
        result = b""
        for i in range(len(zorva_tuple_types)):
            result += serialize_data(target_value[i], zorva_tuple_types[i], classes)
        return result
    if target_type in classes:
        class_items = classes[target_type]
        result = b""
        for attr_name in class_items:
            attr_type = class_items[attr_name]
            result += serialize_data(getattr(target_value, attr_name), attr_type, classes)
        return result
    raise Exception("unverified type in fxn serialize_data: " + target_type)


# ---- decoder -----------------------------------------------------------------------

MAX_EMPTY_ELEMENTS = 1 << 20
constructors = {}
# The decode under way: zero-width elements it may still make, and the
# tuples and objects made so far that read no bytes. None between decodes.
_budget = None


def occupies_no_bytes(target_type, classes):
    target_type = target_type.replace(" ", "")
    if target_type in ("bool", "char", "int", "dbl", "str"):
        return False
    if target_type[:4] == "vec[" or target_type[:5] in ("hmap[", "smap["):
        return False
    if target_type[:5] == "tupl[":
        return all(occupies_no_bytes(t, classes)
                   for t in text_scanner.read_delimited_types(target_type[5:-1]))
    if target_type in classes:
        items = classes[target_type]
        return all(occupies_no_bytes(items[name], classes) for name in items)
    raise Exception("unverified type in fxn deserialize_data: " + target_type)


def deserialize_data(target_buffer, target_type, buffer_index, classes):
    """One budget of zero-width elements serves the outermost call and every call it makes."""
    global _budget
    if _budget is not None:
        return _decode(target_buffer, target_type, buffer_index, classes)
    _budget = {"left": MAX_EMPTY_ELEMENTS, "made": 0}
    try:
        return _decode(target_buffer, target_type, buffer_index, classes)
    finally:
        _budget = None


def _charge_empty(start, end, made_before):
    """False once the elements that read no bytes have spent the budget."""
    if end > start:
        return True
    _budget["left"] -= max(1, _budget["made"] - made_before)
    return _budget["left"] >= 0


def _decode(target_buffer, target_type, buffer_index, classes):
    if buffer_index < 0 or buffer_index + 1 > len(target_buffer):
        return [None, -1]
    target_type = target_type.replace(" ", "")
    if target_type == "bool":
        return [target_buffer[buffer_index] == 1, buffer_index + 1]
    if target_type == "char":
        return [target_buffer[buffer_index], buffer_index + 1]
    if target_type == "int":
        if buffer_index + 8 > len(target_buffer):
            return [None, -1]
        return [deserialize_int(target_buffer[buffer_index:buffer_index + 8]), buffer_index + 8]
    if target_type == "dbl":
        if buffer_index + 8 > len(target_buffer):
            return [None, -1]
        return [deserialize_dbl(target_buffer[buffer_index:buffer_index + 8]), buffer_index + 8]
    if target_type == "str":
        if buffer_index + 8 > len(target_buffer):
            return [None, -1]
        str_len = deserialize_int(target_buffer[buffer_index:buffer_index + 8])
        if str_len < 0 or buffer_index + 8 + str_len > len(target_buffer):
            return [None, -1]
        start = buffer_index + 8
        return [target_buffer[start:start + str_len], start + str_len]
    if target_type[:4] == "vec[":
        if buffer_index + 8 > len(target_buffer):
            return [None, -1]
        item_type = target_type[4:-1]
        vec_len = deserialize_int(target_buffer[buffer_index:buffer_index + 8])
        result = []
        buffer_index_vec = buffer_index + 8
        if (vec_len > _budget["left"] and buffer_index_vec < len(target_buffer)
                and occupies_no_bytes(item_type, classes)):
            return [None, -1]
        for _ in range(vec_len):
            start, made = buffer_index_vec, _budget["made"]
            value, buffer_index_vec = deserialize_data(target_buffer, item_type, buffer_index_vec, classes)
            if buffer_index_vec == -1 or not _charge_empty(start, buffer_index_vec, made):
                return [None, -1]
            result.append(value)
        return [result, buffer_index_vec]
    if target_type[:5] in ("hmap[", "smap["):
        if buffer_index + 8 > len(target_buffer):
            return [None, -1]
        key_type, value_type = text_scanner.read_delimited_types(target_type[5:-1])
        map_len = deserialize_int(target_buffer[buffer_index:buffer_index + 8])
        result = {}
        buffer_index_map = buffer_index + 8
        if (map_len > _budget["left"] and buffer_index_map < len(target_buffer)
                and occupies_no_bytes(key_type, classes) and occupies_no_bytes(value_type, classes)):
            return [None, -1]
        for _ in range(map_len):
            start, made = buffer_index_map, _budget["made"]
            key, buffer_index_map = deserialize_data(target_buffer, key_type, buffer_index_map, classes)
            if buffer_index_map == -1:
                return [None, -1]
            value, buffer_index_map = deserialize_data(target_buffer, value_type, buffer_index_map, classes)
            if buffer_index_map == -1 or not _charge_empty(start, buffer_index_map, made):
                return [None, -1]
            result[key] = value
        return [result, buffer_index_map]
    if target_type[:5] == "tupl[":
        zorva_tuple_types = text_scanner.read_delimited_types(target_type[5:-1])
        result = []
        buffer_index_tupl = buffer_index
        for member_type in zorva_tuple_types:
            value, buffer_index_tupl = deserialize_data(target_buffer, member_type, buffer_index_tupl, classes)
            if buffer_index_tupl == -1:
                return [None, -1]
            result.append(value)
        if buffer_index_tupl == buffer_index:
            _budget["made"] += 1
        return [result, buffer_index_tupl]
    if target_type in classes:
        class_items = classes[target_type]
        buffer_index_class = buffer_index
        constructor_args = []
        for attr_name in class_items:
            attr_type = class_items[attr_name]
            value, buffer_index_class = deserialize_data(target_buffer, attr_type, buffer_index_class, classes)
            if buffer_index_class == -1:
                return [None, -1]
            constructor_args.append(value)
        if target_type in constructors:
            constructor = constructors[target_type]
        else:
            constructor = getattr(builtins, target_type)
        if buffer_index_class == buffer_index:
            _budget["made"] += 1
        return [constructor(*constructor_args), buffer_index_class]
    raise Exception("unverified type in fxn deserialize_data: " + target_type)
