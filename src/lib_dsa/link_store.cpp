// link_store: a directed graph of byte-string nodes in two key-value stores
// under one directory, a node store and an edge store holding one key per edge.
//
// An edge key is the source bytes, the target bytes, then the source's length
// as 4 bytes (two's complement, little-endian); the value is the byte 0x01. The
// targets of a source are listed by one prefix scan of the edge store, which
// skips the keys of other sources that begin with the same bytes by their
// stored length. This format is stored on disk: it must not change.
//
// As in pair_store, the classes keep their fields as ordinary instance
// attributes, and `os`, `pair_store` and `number_codec` are found in this
// module's namespace at call time (number_codec's functions running their C++
// bodies directly while unpatched). The stores are driven through their own
// methods, found on the store objects as the host finds them.
#include "core/number_codec.hpp"
#include "host/bind.hpp"
#include "host/calls.hpp"
#include "host/compare.hpp"
#include "host/doc.hpp"
#include "host/fields.hpp"
#include "host/keys.hpp"
#include "host/late_binding.hpp"
#include "host/methods.hpp"
#include "host/objects.hpp"
#include "host/unpack.hpp"
#include "link_store_doc.hpp"

namespace nb = nanobind;
using namespace zrv;
using host::arg;
namespace num = zrv::core::number_codec;

namespace {

constexpr const char* kModule = "lib_dsa.link_store";

// ---- names --------------------------------------------------------------------------

// This module's namespace and the late-bound names found in it.
host::Module ns{kModule};
host::Key g_os{"os"};
host::Key g_pair_store{"pair_store"};
host::Key g_number_codec{"number_codec"};
host::Key g_graph_edge_iterator{"graph_edge_iterator"};

host::Callee c_serialize_int32{num::kModuleName, "serialize_int32"};
host::Callee c_deserialize_int32{num::kModuleName, "deserialize_int32"};
host::Key g_kv_store{"kv_store"};

// The fields of the two classes: ordinary instance attributes (see
// host/fields.hpp), and the methods the listing calls on an iterator.
host::Fields edge_iter_fields;
host::Fields graph_fields;

// Interned attribute names and literals.
namespace key {
host::Key path{"path"};
host::Key isdir{"isdir"};
host::Key mkdir{"mkdir"};
host::Key suffix_n{"/n"};
host::Key suffix_e{"/e"};
host::Key set{"set"};
host::Key get{"get"};
host::Key remove{"remove"};
host::Key batch_write{"batch_write"};
host::Key iterator{"iterator"};
host::Key has_next{"has_next"};
host::Key get_next{"get_next"};
host::Key node_store{"node_store"};
host::Key edge_store{"edge_store"};
host::Key gs_ref{"gs_ref"};
host::Key src_node_bytes{"src_node_bytes"};
host::Key edge_it{"edge_it"};
host::Key tgt_node_bytes{"tgt_node_bytes"};
host::Key val_set{"val_set"};
}  // namespace key

// The edge value, the empty byte string and the keyword-name tuples; made at
// module init and never released.
PyObject* edge_repr = nullptr;
PyObject* empty = nullptr;
PyObject* kw_vba_engine = nullptr;
PyObject* kw_transaction = nullptr;
PyObject* kw_encodings = nullptr;
PyObject* kw_key_encoding = nullptr;
PyObject* kw_scan = nullptr;

void init_names() {
    edge_repr = host::check(PyBytes_FromStringAndSize("\x01", 1));
    empty = host::check(PyBytes_FromStringAndSize("", 0));
    kw_vba_engine = host::names_tuple({"vba_engine"});
    kw_transaction = host::names_tuple({"transaction"});
    kw_encodings = host::names_tuple({"key_encoding", "value_encoding"});
    kw_key_encoding = host::names_tuple({"key_encoding"});
    kw_scan = host::names_tuple({"prefix", "include_key", "include_value", "reverse"});
}

// ---- helpers ------------------------------------------------------------------------

// The number_codec function that this module's `number_codec` names now.
nb::object codec_fn(host::Callee& fn) { return ns.attr(g_number_codec, fn); }

// The node as bytes: a str encoded with its encoding, anything else unchanged.
nb::object node_bytes(nb::handle node, nb::handle encoding) {
    return host::encode_if_text(node.ptr(), encoding.ptr());
}

// source bytes + target bytes + the source's length as 4 bytes.
nb::object edge_key(nb::handle src_node, nb::handle tgt_node, nb::handle src_encoding,
                    nb::handle tgt_encoding) {
    nb::object src = node_bytes(src_node, src_encoding);
    nb::object tgt = node_bytes(tgt_node, tgt_encoding);
    Py_ssize_t src_len = PyObject_Size(src.ptr());
    if (src_len < 0) host::raise_pending();
    nb::object len_obj = host::steal(PyLong_FromSsize_t(src_len));
    nb::object len_enc = host::dispatch(c_serialize_int32, codec_fn(c_serialize_int32),
                                        num::serialize_int32, nb::handle(len_obj));
    if (PyBytes_CheckExact(src.ptr()) && PyBytes_CheckExact(tgt.ptr()) &&
        PyBytes_CheckExact(len_enc.ptr())) {
        Py_ssize_t t = PyBytes_GET_SIZE(tgt.ptr()), l = PyBytes_GET_SIZE(len_enc.ptr());
        if (t > PY_SSIZE_T_MAX - src_len - l) return host::steal(PyErr_NoMemory());
        nb::object key = host::steal(PyBytes_FromStringAndSize(nullptr, src_len + t + l));
        char* p = PyBytes_AS_STRING(key.ptr());
        std::memcpy(p, PyBytes_AS_STRING(src.ptr()), static_cast<size_t>(src_len));
        std::memcpy(p + src_len, PyBytes_AS_STRING(tgt.ptr()), static_cast<size_t>(t));
        std::memcpy(p + src_len + t, PyBytes_AS_STRING(len_enc.ptr()), static_cast<size_t>(l));
        return key;
    }
    nb::object head = host::steal(PyNumber_Add(src.ptr(), tgt.ptr()));
    return host::steal(PyNumber_Add(head.ptr(), len_enc.ptr()));
}

// ---- graph_edge_iterator ----------------------------------------------------------

struct EdgeIter {};
struct GraphStore {};

void edge_iter_init(nb::pointer_and_handle<EdgeIter> self, nb::handle gs_ref,
                    nb::handle src_node_bytes) {
    new (self.p) EdgeIter();
    edge_iter_fields.set(self.h, key::gs_ref, gs_ref);
    edge_iter_fields.set(self.h, key::src_node_bytes, src_node_bytes);
    nb::object edge_store = graph_fields.get(gs_ref, key::edge_store);
    nb::object edge_it =
        host::call_method(edge_store.ptr(), key::iterator,
                          {src_node_bytes.ptr(), Py_True, Py_True, Py_False}, kw_scan);
    edge_iter_fields.set(self.h, key::edge_it, edge_it);
    edge_iter_fields.set(self.h, key::tgt_node_bytes, empty);
    edge_iter_fields.set(self.h, key::val_set, Py_False);
}

// The target of `edge` when its source is `src`, else null. An edge key that
// host code wrote in another shape is read by the host's slicing rules: the
// length is whatever the last (up to) 4 bytes say, and every cut is clamped
// to the key.
nb::object match_target(PyObject* edge, PyObject* src, PyObject* deserialize_int32) {
    if (PyBytes_CheckExact(edge) && c_deserialize_int32.is_native(deserialize_int32)) {
        const auto* p = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(edge));
        const Py_ssize_t len = PyBytes_GET_SIZE(edge);
        auto [lb, le] = host::slice_bounds(len, len - 4, len);
        const Py_ssize_t src_len =
            static_cast<Py_ssize_t>(num::get_signed_le(p + lb, static_cast<size_t>(le - lb)));
        auto [sb, se] = host::slice_bounds(len, 0, src_len);
        bool same;
        if (PyBytes_CheckExact(src)) {
            same = PyBytes_GET_SIZE(src) == se - sb &&
                   std::memcmp(PyBytes_AS_STRING(src), p + sb, static_cast<size_t>(se - sb)) == 0;
        } else {
            nb::object pt_src = host::steal(
                PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p + sb), se - sb));
            same = host::equals(pt_src.ptr(), src);
        }
        if (!same) return nb::object();
        auto [tb, te] = host::slice_bounds(len, src_len, len - 4);
        return host::steal(
            PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p + tb), te - tb));
    }
    // Anything else: the same steps, each through the host.
    Py_ssize_t len = PyObject_Size(edge);
    if (len < 0) host::raise_pending();
    nb::object len_tail = host::steal(PyLong_FromSsize_t(len - 4));
    nb::object tail_slice = host::steal(PySlice_New(len_tail.ptr(), nullptr, nullptr));
    nb::object tail = host::steal(PyObject_GetItem(edge, tail_slice.ptr()));
    nb::object src_len = host::dispatch(c_deserialize_int32, deserialize_int32,
                                        num::deserialize_int, nb::handle(tail));
    nb::object zero = host::steal(PyLong_FromLong(0));
    nb::object head_slice = host::steal(PySlice_New(zero.ptr(), src_len.ptr(), nullptr));
    nb::object pt_src = host::steal(PyObject_GetItem(edge, head_slice.ptr()));
    if (!host::equals(pt_src.ptr(), src)) return nb::object();
    nb::object target_slice = host::steal(PySlice_New(src_len.ptr(), len_tail.ptr(), nullptr));
    return host::steal(PyObject_GetItem(edge, target_slice.ptr()));
}

// `self.name()` of a listing: the body directly while it is the class's own.
nb::object own_call(nb::handle self, PyObject* name, nb::object (*body)(nb::handle)) {
    if (edge_iter_fields.own_method(self, name)) return body(self);
    return host::call_method(self.ptr(), name, {});
}

// Reads on through the edge store's scan until an edge of this source is
// found (and held) or the scan ends.
nb::object edge_iter_has_next(nb::handle self) {
    if (host::truth(edge_iter_fields.get(self, key::val_set).ptr())) return host::bool_obj(true);
    for (;;) {
        nb::object more =
            host::call_method(edge_iter_fields.get(self, key::edge_it).ptr(), key::has_next, {});
        if (!host::truth(more.ptr())) return host::bool_obj(false);
        nb::object entry =
            host::call_method(edge_iter_fields.get(self, key::edge_it).ptr(), key::get_next, {});
        auto [edge, evalue] = host::unpack<2>(entry);
        nb::object deserialize_int32 = codec_fn(c_deserialize_int32);
        nb::object src = edge_iter_fields.get(self, key::src_node_bytes);
        nb::object target = match_target(edge.ptr(), src.ptr(), deserialize_int32.ptr());
        if (!target) continue;
        edge_iter_fields.set(self, key::tgt_node_bytes, target);
        edge_iter_fields.set(self, key::val_set, Py_True);
        return host::bool_obj(true);
    }
}

nb::object edge_iter_get_next(nb::handle self) {
    nb::object more = own_call(self, key::has_next, edge_iter_has_next);
    if (!host::truth(more.ptr())) return nb::borrow(empty);
    edge_iter_fields.set(self, key::val_set, Py_False);
    return edge_iter_fields.get(self, key::tgt_node_bytes);
}

// ---- graph_store --------------------------------------------------------------------

nb::object open_store(PyObject* path, PyObject* vba_engine) {
    nb::object kv_store = ns.attr(g_pair_store, g_kv_store);
    return host::call_kw(kv_store.ptr(), {path, vba_engine}, kw_vba_engine);
}

void graph_store_init(nb::pointer_and_handle<GraphStore> self, nb::handle db_base,
                      nb::handle vba_engine) {
    new (self.p) GraphStore();
    nb::object os = host::global(ns, g_os);
    nb::object os_path = host::getattr(os.ptr(), key::path);
    nb::object exists = host::call_method(os_path.ptr(), key::isdir, {db_base.ptr()});
    if (!host::truth(exists.ptr())) host::call_method(os.ptr(), key::mkdir, {db_base.ptr()});
    nb::object node_table = host::steal(PyNumber_Add(db_base.ptr(), key::suffix_n));
    nb::object edge_table = host::steal(PyNumber_Add(db_base.ptr(), key::suffix_e));
    graph_fields.set(self.h, key::node_store, open_store(node_table.ptr(), vba_engine.ptr()));
    graph_fields.set(self.h, key::edge_store, open_store(edge_table.ptr(), Py_False));
}

nb::object node_batch_write(nb::handle self, nb::handle op_args_L1, nb::handle transaction) {
    return host::call_method(graph_fields.get(self, key::node_store).ptr(), key::batch_write,
                             {op_args_L1.ptr(), transaction.ptr()}, kw_transaction);
}

nb::object set_node(nb::handle self, nb::handle node_key, nb::handle node_value,
                    nb::handle key_encoding, nb::handle value_encoding) {
    return host::call_method(
        graph_fields.get(self, key::node_store).ptr(), key::set,
        {node_key.ptr(), node_value.ptr(), key_encoding.ptr(), value_encoding.ptr()}, kw_encodings);
}

nb::object get_node(nb::handle self, nb::handle node_key, nb::handle key_encoding) {
    return host::call_method(graph_fields.get(self, key::node_store).ptr(), key::get,
                             {node_key.ptr(), key_encoding.ptr()}, kw_key_encoding);
}

nb::object remove_node(nb::handle self, nb::handle node_key, nb::handle key_encoding) {
    return host::call_method(graph_fields.get(self, key::node_store).ptr(), key::remove,
                             {node_key.ptr(), key_encoding.ptr()}, kw_key_encoding);
}

nb::object set_edge(nb::handle self, nb::handle src_node, nb::handle tgt_node,
                    nb::handle src_encoding, nb::handle tgt_encoding) {
    nb::object key = edge_key(src_node, tgt_node, src_encoding, tgt_encoding);
    return host::call_method(graph_fields.get(self, key::edge_store).ptr(), key::set,
                             {key.ptr(), edge_repr});
}

nb::object remove_edge(nb::handle self, nb::handle src_node, nb::handle tgt_node,
                       nb::handle src_encoding, nb::handle tgt_encoding) {
    nb::object key = edge_key(src_node, tgt_node, src_encoding, tgt_encoding);
    return host::call_method(graph_fields.get(self, key::edge_store).ptr(), key::remove,
                             {key.ptr()});
}

// graph_edge_iterator(self, source bytes), the class found in the namespace now.
nb::object open_listing(nb::handle self, nb::handle src_node, nb::handle src_encoding) {
    nb::object src = node_bytes(src_node, src_encoding);
    nb::object cls = host::global(ns, g_graph_edge_iterator);
    return host::call(cls.ptr(), {self.ptr(), src.ptr()});
}

nb::object edge_iterator(nb::handle self, nb::handle src_node, nb::handle src_encoding) {
    return open_listing(self, src_node, src_encoding);
}

nb::object iterate_edges(nb::handle self, nb::handle src_node, nb::handle src_encoding) {
    nb::object edge_it = open_listing(self, src_node, src_encoding);
    nb::object result = host::steal(PyList_New(0));
    nb::handle it = edge_it;
    for (;;) {
        nb::object more = own_call(it, key::has_next, edge_iter_has_next);
        if (!host::truth(more.ptr())) return result;
        nb::object target = own_call(it, key::get_next, edge_iter_get_next);
        host::check(PyList_Append(result.ptr(), target.ptr()));
    }
}

}  // namespace

ZRV_MODULE(link_store, m) {
    m.attr("os") = host::import("os");
    m.attr("pair_store") = host::import("lib_dsa.pair_store");
    m.attr("number_codec") = host::import("lib_compute.number_codec");
    ns.bind(m);
    init_names();
    nb::object latin1 = nb::str("latin-1");

    m.doc() = doc::module;
    namespace e = doc::graph_edge_iterator;
    nb::class_<EdgeIter> edge_iter(m, "graph_edge_iterator", e::doc, nb::dynamic_attr());
    host::def(edge_iter, e::dunder_init, &edge_iter_init, arg("gs_ref"), arg("src_node_bytes"));
    host::def_method<edge_iter_has_next>(edge_iter, e::has_next);
    host::def_method<edge_iter_get_next>(edge_iter, e::get_next);
    edge_iter_fields.names(
        {key::gs_ref, key::src_node_bytes, key::edge_it, key::tgt_node_bytes, key::val_set});
    edge_iter_fields.methods(
        {host::own_method(edge_iter, key::has_next), host::own_method(edge_iter, key::get_next)});

    namespace g = doc::graph_store;
    nb::class_<GraphStore> graph(m, "graph_store", g::doc, nb::dynamic_attr());
    host::def(graph, g::dunder_init, &graph_store_init, arg("db_base"), arg("vba_engine") = false);
    nb::handle no = Py_False;
    host::def_method<node_batch_write>(graph, g::node_batch_write, {"op_args_L1", "transaction"},
                                       {no});
    host::def_method<set_node>(graph, g::set_node,
                               {"node_key", "node_value", "key_encoding", "value_encoding"},
                               {latin1, latin1});
    host::def_method<get_node>(graph, g::get_node, {"node_key", "key_encoding"}, {latin1});
    host::def_method<remove_node>(graph, g::remove_node, {"node_key", "key_encoding"}, {latin1});
    host::def_method<set_edge>(graph, g::set_edge,
                               {"src_node", "tgt_node", "src_encoding", "tgt_encoding"},
                               {latin1, latin1});
    host::def_method<remove_edge>(graph, g::remove_edge,
                                  {"src_node", "tgt_node", "src_encoding", "tgt_encoding"},
                                  {latin1, latin1});
    host::def_method<edge_iterator>(graph, g::edge_iterator, {"src_node", "src_encoding"},
                                    {latin1});
    host::def_method<iterate_edges>(graph, g::iterate_edges, {"src_node", "src_encoding"},
                                    {latin1});
    graph_fields.names({key::node_store, key::edge_store});
}
