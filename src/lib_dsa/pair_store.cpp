// pair_store: a key-value store over one LevelDB directory, driven through the
// `plyvel` binding, with each value kept either in the database itself (inline
// mode) or as a record of a record array beside it, the database holding the
// record's id (record mode).
//
// The three classes keep no C++ state: every field is an ordinary attribute in
// the instance's dict, read when an operation runs, so host code may read or
// replace any of them. `plyvel`, `number_codec` and `blob_ledger` are found in
// this module's namespace at call time, and the iterator classes too when
// `kv_store.iterator` opens a scan; number_codec's functions run their C++
// bodies directly while they are unpatched. A method that calls another of its
// class (`get` calls `engine_get`, `get_next` calls `has_next`) finds it on the
// instance, as the host would, and runs our body directly while it is ours.
//
// Record mode checks a write's keys, then appends its values, then writes the
// keys, each naming the id that the append itself returned: a failed append
// leaves at worst a record that no key names, never a key that names the id
// the next append hands to another value, and a key the database would refuse
// is refused before anything is appended. No id is predicted from
// `item_count`, so another writer appending meanwhile cannot shift them.
//
// `get` and the inline scan's has_next and get_next (called once each per
// item) are the host's own method descriptors (host/methods.hpp), cheaper to
// call than the binding library's dispatch; the other methods are ordinary
// bindings. Both kinds enter the recursion guard on every call, so a patched
// method that calls back into ours raises RecursionError instead of
// recursing in C++ until the stack runs out.
#include <vector>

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
#include "host/protocol.hpp"
#include "host/unpack.hpp"
#include "pair_store_doc.hpp"

namespace nb = nanobind;
using namespace zrv;
using host::arg;
namespace num = zrv::core::number_codec;

namespace {

// ---- names --------------------------------------------------------------------------

// This module's namespace and the late-bound names found in it.
host::Module ns{"lib_dsa.pair_store"};
host::Key g_plyvel{"plyvel"};
host::Key g_number_codec{"number_codec"};
host::Key g_blob_ledger{"blob_ledger"};
host::Key g_kv_iterator_vba{"kv_iterator_vba"};
host::Key g_kv_iterator_no_vba{"kv_iterator_no_vba"};

host::Callee c_serialize_int{num::kModuleName, "serialize_int"};
host::Callee c_deserialize_int{num::kModuleName, "deserialize_int"};

// The fields of the three classes: ordinary instance attributes (see
// host/fields.hpp), and the methods their own code calls on an instance.
host::Fields kv_iterator_vba_fields;
host::Fields kv_iterator_no_vba_fields;
host::Fields kv_store_fields;

// Interned attribute and method names and the op codes; created at module
// init and never released.
namespace key {
host::Key DB{"DB"};
host::Key make_vba{"make_vba"};
host::Key get{"get"};
host::Key put{"put"};
host::Key delete_{"delete"};
host::Key write_batch{"write_batch"};
host::Key write{"write"};
host::Key iterator{"iterator"};
host::Key close{"close"};
host::Key insert_bytes{"insert_bytes"};
host::Key batch_insert_bytes{"batch_insert_bytes"};
host::Key select_id{"select_id"};
host::Key op_set{"set"};
host::Key op_remove{"remove"};
host::Key db_path{"db_path"};
host::Key db{"db"};
host::Key vba_engine{"vba_engine"};
host::Key vba{"vba"};
host::Key lvl_db_iter{"lvl_db_iter"};
host::Key kvs_ref{"kvs_ref"};
host::Key cur_kv{"cur_kv"};
host::Key iter_finish{"iter_finish"};
host::Key include_key{"include_key"};
host::Key include_value{"include_value"};
host::Key has_next{"has_next"};
host::Key engine_get{"engine_get"};
host::Key engine_set{"engine_set"};
host::Key engine_remove{"engine_remove"};
}  // namespace key

// The keyword names of the database calls.
host::KwNames kw_create{"create_if_missing"};
host::KwNames kw_transaction{"transaction"};
host::KwNames kw_scan{"start",        "stop",        "prefix",        "include_start",
                      "include_stop", "include_key", "include_value", "reverse"};

// ---- helpers ------------------------------------------------------------------------

// number_codec.serialize_int(v) and number_codec.deserialize_int(v), at call time.
nb::object serialize_int(nb::handle v) {
    return host::call_late(ns, g_number_codec, c_serialize_int, num::serialize_int, v);
}

nb::object deserialize_int(nb::handle v) {
    return host::call_late(ns, g_number_codec, c_deserialize_int, num::deserialize_int, v);
}

// op[i], read by position as the host's subscript reads it: an exact list or
// tuple by its sequence index, anything else through its __getitem__.
nb::object op_item(nb::handle op, Py_ssize_t i) {
    if (PyList_CheckExact(op.ptr()) || PyTuple_CheckExact(op.ptr())) return op[i];
    return host::getitem(op, nb::int_(i));
}

// A key in record mode: exactly bytes, as the binding demands of every key,
// refused in its words before a value is appended that the key could not
// name. (A subclass of bytes, a bytearray or a str would all be refused by the
// database's put, after the append.)
void check_record_key(nb::handle key) {
    if (PyBytes_CheckExact(key.ptr())) return;
    PyErr_Format(PyExc_TypeError, "Argument 'key' has incorrect type (expected %.200s, got %.200s)",
                 PyBytes_Type.tp_name, Py_TYPE(key.ptr())->tp_name);
    host::raise_pending();
}

// ---- the iterators ------------------------------------------------------------------

// Stores the fields the two iterator classes share, in their order.
void init_iterator(host::Fields& fields, nb::handle self, nb::handle lvl_db_iter,
                   nb::handle kvs_ref) {
    fields.set(self, key::lvl_db_iter, lvl_db_iter);
    fields.set(self, key::kvs_ref, kvs_ref);
    fields.set(self, key::cur_kv, Py_None);
    fields.set(self, key::iter_finish, Py_False);
}

// has_next of both classes, answering with the entry it holds: fetches one
// entry ahead when nothing is held; at the end closes the binding's iterator,
// once, and answers null for good. `hold` false serves get_next, which hands a
// fetched entry out at once: holding it in `cur_kv` only to release it again,
// with no host code run in between, would change nothing.
nb::object held_entry(host::Fields& fields, nb::handle self, bool hold = true) {
    if (host::truth(fields.get(self, key::iter_finish))) return nb::object();
    nb::object held = fields.get(self, key::cur_kv);
    if (!held.is_none()) {
        if (!hold) fields.set(self, key::cur_kv, Py_None);
        return held;
    }
    // next(it, None), in its words for an object that is no iterator, and
    // the end of the iteration counting as None. (Once per item of a scan.)
    nb::object it = fields.get(self, key::lvl_db_iter);
    if (!PyIter_Check(it.ptr())) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator",
                     Py_TYPE(it.ptr())->tp_name);
        host::raise_pending();
    }
    if (nb::object entry = host::next(it)) {  // plyvel's read
        if (hold || !entry.is_none()) {
            if (hold) fields.set(self, key::cur_kv, entry);
            if (!entry.is_none()) return entry;
        }
    }
    fields.set(self, key::cur_kv, Py_None);
    host::call_method(fields.get(self, key::lvl_db_iter).ptr(), key::close);
    fields.set(self, key::iter_finish, Py_True);
    return nb::object();
}

nb::object vba_iter_has_next(nb::handle self) {
    return nb::bool_(held_entry(kv_iterator_vba_fields, self).is_valid());
}

nb::object no_vba_iter_has_next(nb::handle self) {
    return nb::bool_(held_entry(kv_iterator_no_vba_fields, self).is_valid());
}

// Takes the held entry and releases it, so that the next has_next fetches the
// following one; null at the end. The iterator's own has_next decides.
nb::object take_entry(host::Fields& fields, nb::handle self) {
    if (fields.own_method(self, key::has_next)) return held_entry(fields, self, false);
    if (!host::truth(host::call_method(self.ptr(), key::has_next))) return nb::object();
    nb::object entry = fields.get(self, key::cur_kv);
    fields.set(self, key::cur_kv, Py_None);
    return entry;
}

// A record item: [key] and/or [the record the stored id names], as the flags ask.
nb::object vba_iter_get_next(nb::handle self) {
    host::Fields& fields = kv_iterator_vba_fields;
    nb::object entry = take_entry(fields, self);
    if (!entry) return nb::none();
    auto [key, stored] = host::unpack<2>(entry);
    nb::list item;
    if (host::truth(fields.get(self, key::include_key))) item.append(key);
    if (host::truth(fields.get(self, key::include_value))) {
        nb::object item_id = deserialize_int(stored);
        nb::object vba = kv_store_fields.get(fields.get(self, key::kvs_ref), key::vba);
        item.append(host::call_method(vba.ptr(), key::select_id, {item_id.ptr()}));
    }
    return item;
}

nb::object no_vba_iter_get_next(nb::handle self) {
    nb::object entry = take_entry(kv_iterator_no_vba_fields, self);
    return entry ? entry : nb::none();
}

// ---- the store ----------------------------------------------------------------------

bool record_mode(nb::handle self) {
    return host::truth(kv_store_fields.get(self, key::vba_engine));
}

nb::object engine_get(nb::handle self, nb::handle key) {
    bool record = record_mode(self);
    // The database calls of get, set and remove go through host::call_method:
    // one each per call of the store's inline benchmarks.
    nb::object stored =
        host::call_method(kv_store_fields.get(self, key::db).ptr(), key::get, {key.ptr()});
    if (!record || stored.is_none()) return stored;
    nb::object item_id = deserialize_int(stored);
    return host::call_method(kv_store_fields.get(self, key::vba).ptr(), key::select_id,
                             {item_id.ptr()});
}

nb::object engine_set(nb::handle self, nb::handle key, nb::handle value) {
    if (!record_mode(self))
        return host::call_method(kv_store_fields.get(self, key::db).ptr(), key::put,
                                 {key.ptr(), value.ptr()});
    // The record first, then the key that names it by the id the append gave.
    check_record_key(key);
    host::require_bytes_like(value.ptr());
    nb::object item_id = host::call_method(kv_store_fields.get(self, key::vba).ptr(),
                                           key::insert_bytes, {value.ptr()});
    nb::object db = kv_store_fields.get(self, key::db);
    nb::object id_bytes = serialize_int(item_id);
    nb::object put = host::call_method(db.ptr(), key::put, {key.ptr(), id_bytes.ptr()});
    nb::list out;
    out.append(put);
    out.append(item_id);
    return out;
}

nb::object engine_remove(nb::handle self, nb::handle key) {
    return host::call_method(kv_store_fields.get(self, key::db).ptr(), key::delete_, {key.ptr()});
}

nb::object text_get(nb::handle self, nb::handle key, nb::handle key_encoding) {
    nb::object k = host::encode_if_text(key.ptr(), key_encoding.ptr());
    if (kv_store_fields.own_method(self, key::engine_get)) return engine_get(self, k);
    return host::call_method(self.ptr(), key::engine_get, {k.ptr()});
}

nb::object text_set(nb::handle self, nb::handle key, nb::handle value, nb::handle key_encoding,
                    nb::handle value_encoding) {
    nb::object k = host::encode_if_text(key.ptr(), key_encoding.ptr());
    nb::object v = host::encode_if_text(value.ptr(), value_encoding.ptr());
    if (kv_store_fields.own_method(self, key::engine_set)) return engine_set(self, k, v);
    return host::call_method(self.ptr(), key::engine_set, {k.ptr(), v.ptr()});
}

nb::object text_remove(nb::handle self, nb::handle key, nb::handle key_encoding) {
    nb::object k = host::encode_if_text(key.ptr(), key_encoding.ptr());
    if (kv_store_fields.own_method(self, key::engine_remove)) return engine_remove(self, k);
    return host::call_method(self.ptr(), key::engine_remove, {k.ptr()});
}

// Puts and deletes every op into the write batch `wb`, as inline mode stores
// them. The batch's methods are called through host::call_method: this loop is
// what the batch_write benchmark times.
void collect_inline(nb::handle wb, nb::handle op_args_L1) {
    host::for_each(op_args_L1, [&](nb::handle op) {
        nb::object code = op_item(op, 0);
        if (host::equals(code.ptr(), key::op_set)) {
            nb::object key = op_item(op, 1);
            nb::object value = op_item(op, 2);
            host::call_method(wb.ptr(), key::put, {key.ptr(), value.ptr()});
        } else if (host::equals(code.ptr(), key::op_remove)) {
            nb::object key = op_item(op, 1);
            host::call_method(wb.ptr(), key::delete_, {key.ptr()});
        }
    });
}

// One recognised op of a record-mode batch, read and checked: its key, and
// whether it is a "set" (whose value then waits in the batch's value list).
struct RecordOp {
    nb::object key;
    bool set;
};

// Reads every op and checks every key, touching neither the database nor the
// record array; the values of the "set" ops join `values` in their order.
std::vector<RecordOp> collect_record(nb::handle op_args_L1, nb::list& values) {
    std::vector<RecordOp> ops;
    host::for_each(op_args_L1, [&](nb::handle op) {
        nb::object code = op_item(op, 0);
        bool set = host::equals(code.ptr(), key::op_set);
        if (!set && !host::equals(code.ptr(), key::op_remove)) return;
        nb::object key = op_item(op, 1);
        nb::object value = set ? op_item(op, 2) : nb::object();
        check_record_key(key);
        if (set) values.append(value);
        ops.push_back({std::move(key), set});
    });
    return ops;
}

nb::object batch_write(nb::handle self, nb::handle op_args_L1, nb::handle transaction) {
    bool record = record_mode(self);
    nb::object wb = host::call_method(kv_store_fields.get(self, key::db).ptr(), key::write_batch,
                                      {transaction.ptr()}, kw_transaction);
    if (!record) {
        collect_inline(wb, op_args_L1);
        return host::call_method(wb.ptr(), key::write);
    }
    // Every op is read and every key checked before anything is appended; the
    // values go in one batch append, which keeps them consecutive under the
    // record array's lock, so the k-th "set" holds id last_id - n + 1 + k by
    // that append's own answer; only then are the keys put, in the ops' order.
    nb::list values;
    std::vector<RecordOp> ops = collect_record(op_args_L1, values);
    // Counted before the record array, or a patched one, can see the list.
    const size_t n = values.size();
    nb::object last_id = host::call_method(kv_store_fields.get(self, key::vba).ptr(),
                                           key::batch_insert_bytes, {values.ptr()});
    nb::object first_id;
    if (n > 0) {
        nb::object before = host::py(PyNumber_Subtract, last_id.ptr(), nb::int_(n).ptr());
        first_id = host::add(before, nb::int_(1));
    }
    size_t k = 0;
    for (const RecordOp& op : ops) {
        if (op.set) {
            nb::object id = host::add(first_id, nb::int_(k++));
            host::call_method(wb.ptr(), key::put, {op.key.ptr(), serialize_int(id).ptr()});
        } else {
            host::call_method(wb.ptr(), key::delete_, {op.key.ptr()});
        }
    }
    nb::object written = host::call_method(wb.ptr(), key::write);
    nb::list out;
    out.append(written);
    out.append(last_id);
    return out;
}

nb::object iterator(nb::handle self, nb::handle start, nb::handle stop, nb::handle prefix,
                    nb::handle include_start, nb::handle include_stop, nb::handle include_key,
                    nb::handle include_value, nb::handle reverse) {
    bool record = record_mode(self);
    nb::object cls = host::global(ns, record ? g_kv_iterator_vba : g_kv_iterator_no_vba);
    // A record scan always reads keys and values: its items take their shape here.
    nb::object it = host::call_method(kv_store_fields.get(self, key::db).ptr(), key::iterator,
                                      {start.ptr(), stop.ptr(), prefix.ptr(), include_start.ptr(),
                                       include_stop.ptr(), record ? Py_True : include_key.ptr(),
                                       record ? Py_True : include_value.ptr(), reverse.ptr()},
                                      kw_scan);
    if (record)
        return host::call(cls.ptr(),
                          {it.ptr(), self.ptr(), include_key.ptr(), include_value.ptr()});
    return host::call(cls.ptr(), {it.ptr(), self.ptr()});
}

// The classes hold nothing in C++; their fields live in the instance dict.
struct VbaIter {};
struct NoVbaIter {};
struct KvStore {};

void vba_iter_init(nb::handle self, nb::handle lvl_db_iter, nb::handle kvs_ref,
                   nb::handle include_key, nb::handle include_value) {
    init_iterator(kv_iterator_vba_fields, self, lvl_db_iter, kvs_ref);
    kv_iterator_vba_fields.set(self, key::include_key, include_key);
    kv_iterator_vba_fields.set(self, key::include_value, include_value);
}

void no_vba_iter_init(nb::handle self, nb::handle lvl_db_iter, nb::handle kvs_ref) {
    init_iterator(kv_iterator_no_vba_fields, self, lvl_db_iter, kvs_ref);
}

void kv_store_init(nb::handle self, nb::handle db_path, nb::handle vba_engine) {
    kv_store_fields.set(self, key::db_path, db_path);
    nb::object db = host::call_method(host::global(ns, g_plyvel).ptr(), key::DB,
                                      {db_path.ptr(), Py_True}, kw_create);
    kv_store_fields.set(self, key::db, db);
    kv_store_fields.set(self, key::vba_engine, vba_engine);
    if (!host::truth(vba_engine)) return;
    nb::object vba =
        host::call_method(host::global(ns, g_blob_ledger).ptr(), key::make_vba, {db_path.ptr()});
    kv_store_fields.set(self, key::vba, vba);
}

}  // namespace

ZRV_MODULE(pair_store, m) {
    m.attr("plyvel") = host::import("plyvel");
    m.attr("number_codec") = host::import("lib_compute.number_codec");
    m.attr("blob_ledger") = host::import("lib_dsa.blob_ledger");
    ns.bind(m);
    nb::object latin1 = nb::str("latin-1");

    m.doc() = doc::module;
    namespace v = doc::kv_iterator_vba;
    nb::class_<VbaIter> vba_iter(m, "kv_iterator_vba", v::doc, nb::dynamic_attr());
    host::def(vba_iter, v::dunder_init, &vba_iter_init, arg("lvl_db_iter"), arg("kvs_ref"),
              arg("include_key"), arg("include_value"));
    host::def(vba_iter, v::has_next, &vba_iter_has_next);
    host::def(vba_iter, v::get_next, &vba_iter_get_next);
    kv_iterator_vba_fields.names({key::lvl_db_iter, key::kvs_ref, key::cur_kv, key::iter_finish,
                                  key::include_key, key::include_value});
    kv_iterator_vba_fields.methods({host::own_method(vba_iter, key::has_next)});

    namespace nv = doc::kv_iterator_no_vba;
    nb::class_<NoVbaIter> no_vba_iter(m, "kv_iterator_no_vba", nv::doc, nb::dynamic_attr());
    host::def(no_vba_iter, nv::dunder_init, &no_vba_iter_init, arg("lvl_db_iter"), arg("kvs_ref"));
    host::def_method<no_vba_iter_has_next>(no_vba_iter, nv::has_next);
    host::def_method<no_vba_iter_get_next>(no_vba_iter, nv::get_next);
    kv_iterator_no_vba_fields.names(
        {key::lvl_db_iter, key::kvs_ref, key::cur_kv, key::iter_finish});
    kv_iterator_no_vba_fields.methods({host::own_method(no_vba_iter, key::has_next)});

    namespace s = doc::kv_store;
    nb::class_<KvStore> store(m, "kv_store", s::doc, nb::dynamic_attr());
    host::def(store, s::dunder_init, &kv_store_init, arg("db_path"), arg("vba_engine") = false);
    host::def(store, s::engine_get, &engine_get, arg("key"));
    host::def(store, s::engine_set, &engine_set, arg("key"), arg("value"));
    host::def(store, s::engine_remove, &engine_remove, arg("key"));
    host::def_method<text_get>(store, s::get, {"key", "key_encoding"}, {latin1});
    host::def(store, s::set, &text_set, arg("key"), arg("value"), arg("key_encoding") = latin1,
              arg("value_encoding") = latin1);
    host::def(store, s::remove, &text_remove, arg("key"), arg("key_encoding") = latin1);
    host::def(store, s::batch_write, &batch_write, arg("op_args_L1"), arg("transaction") = false);
    host::def(store, s::iterator, &iterator, arg("start") = nb::none(), arg("stop") = nb::none(),
              arg("prefix") = nb::none(), arg("include_start") = true, arg("include_stop") = false,
              arg("include_key") = true, arg("include_value") = true, arg("reverse") = false);
    kv_store_fields.names({key::db_path, key::db, key::vba_engine, key::vba});
    kv_store_fields.methods({host::own_method(store, key::engine_get),
                             host::own_method(store, key::engine_set),
                             host::own_method(store, key::engine_remove)});
}
