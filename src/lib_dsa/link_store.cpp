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
#include "host/objects.hpp"
#include "host/protocol.hpp"
#include "host/unpack.hpp"
#include "link_store_doc.hpp"

namespace nb = nanobind;
using namespace zrv;
using host::arg;
namespace num = zrv::core::number_codec;

namespace {

// ---- names --------------------------------------------------------------------------

// This module's namespace and the late-bound names found in it.
host::Module ns{"lib_dsa.link_store"};
host::Key g_os{"os"};
host::Key g_pair_store{"pair_store"};
host::Key g_number_codec{"number_codec"};
host::Key g_graph_edge_iterator{"graph_edge_iterator"};

host::Callee c_serialize_int32{num::kModuleName, "serialize_int32"};
host::Callee c_deserialize_int32{num::kModuleName, "deserialize_int32"};

// The fields of the two classes: ordinary instance attributes (see
// host/fields.hpp), and the methods the listing calls on an iterator.
host::Fields graph_edge_iterator_fields;
host::Fields graph_store_fields;

// Interned attribute names and literals.
namespace key {
host::Key kv_store{"kv_store"};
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

// The keyword names of the store calls.
host::KwNames kw_scan{"prefix", "include_key", "include_value", "reverse"};
host::KwNames kw_vba_engine{"vba_engine"};
host::KwNames kw_transaction{"transaction"};
host::KwNames kw_encodings{"key_encoding", "value_encoding"};
host::KwNames kw_key_encoding{"key_encoding"};

// The edge value and the empty byte string, made at module init.
host::Ref edge_repr;
host::Ref empty;

// ---- helpers ------------------------------------------------------------------------

// The node as bytes: a str encoded with its encoding, anything else unchanged.
nb::object node_bytes(nb::handle node, nb::handle encoding) {
    return host::encode_if_text(node.ptr(), encoding.ptr());
}

// source bytes + target bytes + the source's length as 4 bytes.
nb::object edge_key(nb::handle src_node, nb::handle tgt_node, nb::handle src_encoding,
                    nb::handle tgt_encoding) {
    nb::object src = node_bytes(src_node, src_encoding);
    nb::object tgt = node_bytes(tgt_node, tgt_encoding);
    nb::object src_len = nb::int_(host::len(src));
    nb::object len_enc = host::call_late(ns, g_number_codec, c_serialize_int32,
                                         num::serialize_int32, nb::handle(src_len));
    nb::object src_tgt = host::add(src, tgt);
    return host::add(src_tgt, len_enc);
}

// ---- graph_edge_iterator ----------------------------------------------------------

struct EdgeIter {};
struct GraphStore {};

void edge_iter_init(nb::handle self, nb::handle gs_ref, nb::handle src_node_bytes) {
    host::Fields& fields = graph_edge_iterator_fields;
    fields.set(self, key::gs_ref, gs_ref);
    fields.set(self, key::src_node_bytes, src_node_bytes);
    nb::object edge_store = graph_store_fields.get(gs_ref, key::edge_store);
    nb::object edge_it =
        host::call_method(edge_store.ptr(), key::iterator,
                          {src_node_bytes.ptr(), Py_True, Py_True, Py_False}, kw_scan);
    fields.set(self, key::edge_it, edge_it);
    fields.set(self, key::tgt_node_bytes, empty.live());
    fields.set(self, key::val_set, Py_False);
}

// The target of `edge` when its source is `src`, else null, read in place
// from an edge key that is a bytes object.
nb::object match_in_place(nb::handle edge, nb::handle src) {
    // Runs once per key of the listing's scan.
    const char* p = PyBytes_AS_STRING(edge.ptr());
    const Py_ssize_t len = PyBytes_GET_SIZE(edge.ptr());
    auto [lb, le] = host::slice_bounds(len, len - 4, len);
    const Py_ssize_t src_len = static_cast<Py_ssize_t>(num::get_signed_le(
        reinterpret_cast<const unsigned char*>(p + lb), static_cast<size_t>(le - lb)));
    auto [sb, se] = host::slice_bounds(len, 0, src_len);
    bool same;
    if (PyBytes_CheckExact(src.ptr())) {
        same = PyBytes_GET_SIZE(src.ptr()) == se - sb &&
               std::memcmp(PyBytes_AS_STRING(src.ptr()), p + sb, static_cast<size_t>(se - sb)) == 0;
    } else {
        nb::bytes pt_src(p + sb, static_cast<size_t>(se - sb));
        same = host::equals(pt_src.ptr(), src.ptr());
    }
    if (!same) return nb::object();
    auto [tb, te] = host::slice_bounds(len, src_len, len - 4);
    return nb::bytes(p + tb, static_cast<size_t>(te - tb));
}

// The same, each step through the host, with the length read by
// `deserialize_int32(tail)`.
template <class Deserialize>
nb::object match_steps(nb::handle edge, nb::handle src, Deserialize deserialize_int32) {
    nb::object len_tail = nb::int_(host::len(edge) - 4);
    nb::object tail = host::getitem(edge, nb::slice(len_tail, nb::none(), nb::none()));
    nb::object src_len = deserialize_int32(tail);
    nb::object pt_src = host::getitem(edge, nb::slice(nb::int_(0), src_len, nb::none()));
    if (!host::equals(pt_src.ptr(), src.ptr())) return nb::object();
    return host::getitem(edge, nb::slice(src_len, len_tail, nb::none()));
}

// The target of `edge` when its source is `src`, else null. An edge key that
// host code wrote in another shape is read by the host's slicing rules: the
// length is whatever the last (up to) 4 bytes of number_codec.deserialize_int32
// say, and every cut is clamped to the key.
nb::object match_target(nb::handle edge, nb::handle src) {
    return host::call_late(ns, g_number_codec, c_deserialize_int32,
                           host::roads(
                               [&] {
                                   if (PyBytes_CheckExact(edge.ptr()))
                                       return match_in_place(edge, src);
                                   return match_steps(edge, src, num::deserialize_int);
                               },
                               [&](nb::handle fn) {
                                   return match_steps(edge, src, [&](nb::handle tail) {
                                       return host::call(fn.ptr(), {tail.ptr()});
                                   });
                               }));
}

// `self.name()` of a listing: the body directly while it is the class's own.
nb::object own_call(nb::handle self, PyObject* name, nb::object (*body)(nb::handle)) {
    if (graph_edge_iterator_fields.own_method(self, name)) return body(self);
    return host::call_method(self.ptr(), name);
}

// Reads on through the edge store's scan until an edge of this source is
// found (and held) or the scan ends.
nb::object edge_iter_has_next(nb::handle self) {
    host::Fields& fields = graph_edge_iterator_fields;
    if (host::truth(fields.get(self, key::val_set))) return nb::bool_(true);
    for (;;) {
        // The scan's own methods through host::call_method: once per key scanned.
        nb::object more = host::call_method(fields.get(self, key::edge_it).ptr(), key::has_next);
        if (!host::truth(more)) return nb::bool_(false);
        nb::object entry = host::call_method(fields.get(self, key::edge_it).ptr(), key::get_next);
        auto [edge, evalue] = host::unpack<2>(entry);
        nb::object target = match_target(edge, fields.get(self, key::src_node_bytes));
        if (!target) continue;
        fields.set(self, key::tgt_node_bytes, target);
        fields.set(self, key::val_set, Py_True);
        return nb::bool_(true);
    }
}

nb::object edge_iter_get_next(nb::handle self) {
    host::Fields& fields = graph_edge_iterator_fields;
    if (!host::truth(own_call(self, key::has_next, edge_iter_has_next)))
        return nb::borrow(empty.live());
    fields.set(self, key::val_set, Py_False);
    return fields.get(self, key::tgt_node_bytes);
}

// ---- graph_store --------------------------------------------------------------------

// pair_store.kv_store(path, vba_engine=...), the class found now.
nb::object open_store(nb::handle path, nb::handle vba_engine) {
    nb::object kv_store = ns.attr(g_pair_store, key::kv_store);
    return host::call_kw(kv_store.ptr(), {path.ptr(), vba_engine.ptr()}, kw_vba_engine);
}

void graph_store_init(nb::handle self, nb::handle db_base, nb::handle vba_engine) {
    nb::object os = host::global(ns, g_os);
    nb::object os_path = host::getattr(os, key::path);
    if (!host::truth(host::call_method(os_path.ptr(), key::isdir, {db_base.ptr()})))
        host::call_method(os.ptr(), key::mkdir, {db_base.ptr()});
    nb::object node_table = host::add(db_base, key::suffix_n.handle());
    nb::object edge_table = host::add(db_base, key::suffix_e.handle());
    graph_store_fields.set(self, key::node_store, open_store(node_table, vba_engine));
    graph_store_fields.set(self, key::edge_store, open_store(edge_table, Py_False));
}

nb::object node_batch_write(nb::handle self, nb::handle op_args_L1, nb::handle transaction) {
    return host::call_method(graph_store_fields.get(self, key::node_store).ptr(), key::batch_write,
                             {op_args_L1.ptr(), transaction.ptr()}, kw_transaction);
}

nb::object set_node(nb::handle self, nb::handle node_key, nb::handle node_value,
                    nb::handle key_encoding, nb::handle value_encoding) {
    return host::call_method(
        graph_store_fields.get(self, key::node_store).ptr(), key::set,
        {node_key.ptr(), node_value.ptr(), key_encoding.ptr(), value_encoding.ptr()}, kw_encodings);
}

nb::object get_node(nb::handle self, nb::handle node_key, nb::handle key_encoding) {
    return host::call_method(graph_store_fields.get(self, key::node_store).ptr(), key::get,
                             {node_key.ptr(), key_encoding.ptr()}, kw_key_encoding);
}

nb::object remove_node(nb::handle self, nb::handle node_key, nb::handle key_encoding) {
    return host::call_method(graph_store_fields.get(self, key::node_store).ptr(), key::remove,
                             {node_key.ptr(), key_encoding.ptr()}, kw_key_encoding);
}

nb::object set_edge(nb::handle self, nb::handle src_node, nb::handle tgt_node,
                    nb::handle src_encoding, nb::handle tgt_encoding) {
    nb::object key = edge_key(src_node, tgt_node, src_encoding, tgt_encoding);
    return host::call_method(graph_store_fields.get(self, key::edge_store).ptr(), key::set,
                             {key.ptr(), edge_repr.live()});
}

nb::object remove_edge(nb::handle self, nb::handle src_node, nb::handle tgt_node,
                       nb::handle src_encoding, nb::handle tgt_encoding) {
    nb::object key = edge_key(src_node, tgt_node, src_encoding, tgt_encoding);
    return host::call_method(graph_store_fields.get(self, key::edge_store).ptr(), key::remove,
                             {key.ptr()});
}

// graph_edge_iterator(self, source bytes), the class found in the namespace now.
nb::object edge_iterator(nb::handle self, nb::handle src_node, nb::handle src_encoding) {
    nb::object src = node_bytes(src_node, src_encoding);
    return host::call(host::global(ns, g_graph_edge_iterator).ptr(), {self.ptr(), src.ptr()});
}

nb::object iterate_edges(nb::handle self, nb::handle src_node, nb::handle src_encoding) {
    nb::object edge_it = edge_iterator(self, src_node, src_encoding);
    nb::list result;
    while (host::truth(own_call(edge_it, key::has_next, edge_iter_has_next)))
        result.append(own_call(edge_it, key::get_next, edge_iter_get_next));
    return result;
}

}  // namespace

ZRV_MODULE(link_store, m) {
    m.attr("os") = host::import("os");
    m.attr("pair_store") = host::import("lib_dsa.pair_store");
    m.attr("number_codec") = host::import("lib_compute.number_codec");
    ns.bind(m);
    edge_repr.reset(nb::bytes("\x01", 1));
    empty.reset(nb::bytes("", 0));
    nb::object latin1 = nb::str("latin-1");

    m.doc() = doc::module;
    namespace e = doc::graph_edge_iterator;
    nb::class_<EdgeIter> edge_iter(m, "graph_edge_iterator", e::doc, nb::dynamic_attr());
    host::def(edge_iter, e::dunder_init, &edge_iter_init, arg("gs_ref"), arg("src_node_bytes"));
    host::def(edge_iter, e::has_next, &edge_iter_has_next);
    host::def(edge_iter, e::get_next, &edge_iter_get_next);
    graph_edge_iterator_fields.names(
        {key::gs_ref, key::src_node_bytes, key::edge_it, key::tgt_node_bytes, key::val_set});
    graph_edge_iterator_fields.methods(
        {host::own_method(edge_iter, key::has_next), host::own_method(edge_iter, key::get_next)});

    namespace g = doc::graph_store;
    nb::class_<GraphStore> graph(m, "graph_store", g::doc, nb::dynamic_attr());
    host::def(graph, g::dunder_init, &graph_store_init, arg("db_base"), arg("vba_engine") = false);
    host::def(graph, g::node_batch_write, &node_batch_write, arg("op_args_L1"),
              arg("transaction") = false);
    host::def(graph, g::set_node, &set_node, arg("node_key"), arg("node_value"),
              arg("key_encoding") = latin1, arg("value_encoding") = latin1);
    host::def(graph, g::get_node, &get_node, arg("node_key"), arg("key_encoding") = latin1);
    host::def(graph, g::remove_node, &remove_node, arg("node_key"), arg("key_encoding") = latin1);
    host::def(graph, g::set_edge, &set_edge, arg("src_node"), arg("tgt_node"),
              arg("src_encoding") = latin1, arg("tgt_encoding") = latin1);
    host::def(graph, g::remove_edge, &remove_edge, arg("src_node"), arg("tgt_node"),
              arg("src_encoding") = latin1, arg("tgt_encoding") = latin1);
    host::def(graph, g::edge_iterator, &edge_iterator, arg("src_node"),
              arg("src_encoding") = latin1);
    host::def(graph, g::iterate_edges, &iterate_edges, arg("src_node"),
              arg("src_encoding") = latin1);
    graph_store_fields.names({key::node_store, key::edge_store});
}
