// web_harvest: the steps of a harvesting pipeline, each one call: web search,
// downloads, page files, link extraction, rendering in a headless Firefox and
// records appended to a record array.
//
// The work itself belongs to the packages this module binds when it loads
// (`requests`, bs4's `BeautifulSoup`, Selenium's `webdriver` and `Options`,
// the search client `duckduckgo_search`, `blob_ledger` and `time`). Every
// function finds them, and the sibling functions it calls, among this
// module's attributes at the moment of the call, so a host program or a test
// can replace any of them; `print`, `open` and `zip` are found the way a
// global name of Python code is (this namespace, then the built-ins).
//
// Rendering with an empty driver path starts the driver program that ships
// in this package (drivers/zorva_firefox_driver.py) through a launcher
// written for the call: the launcher names this interpreter, so the driver
// runs with the same packages whether or not a virtual environment is active.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "host/bind.hpp"
#include "host/calls.hpp"
#include "host/exceptions.hpp"
#include "host/ints.hpp"
#include "host/keys.hpp"
#include "host/late_binding.hpp"
#include "host/lists.hpp"
#include "host/objects.hpp"
#include "host/with_open.hpp"
#include "web_harvest_doc.hpp"

namespace nb = nanobind;
using namespace zrv;
using host::arg;

namespace {

constexpr const char* kModuleName = "lib_compute.web_harvest";

// ---- the module namespace and its callees ------------------------------------------

host::Module self{kModuleName};

host::Callee c_time{kModuleName, "time"};
host::Callee c_requests{kModuleName, "requests"};
host::Callee c_BeautifulSoup{kModuleName, "BeautifulSoup"};
host::Callee c_blob_ledger{kModuleName, "blob_ledger"};
host::Callee c_webdriver{kModuleName, "webdriver"};
host::Callee c_Options{kModuleName, "Options"};
host::Callee c_duckduckgo_search{kModuleName, "duckduckgo_search"};
host::Callee c_get_search_links_ddg{kModuleName, "get_search_links_ddg"};
host::Callee c_read_website{kModuleName, "read_website"};
host::Callee c_scrape_write{kModuleName, "scrape_write"};
host::Callee c_print{kModuleName, "print"};
host::Callee c_open{kModuleName, "open"};
host::Callee c_zip{kModuleName, "zip"};

// What each step waits for, and for how long:
// - A download (read_website, and through it scrape_L1, scrape_write and
//   scrape_write_L1) hands `requests` this many seconds. They bound the
//   connect and each wait for the server's next bytes, not the whole
//   download: a server silent that long raises requests' Timeout, one that
//   keeps sending slowly can take longer.
// - A web search waits as long as the search client does; this module adds
//   no limit (the client gives some of its requests none).
// - Rendering: each `driver.get` waits for the page's load, at most the
//   browser session's page-load timeout (300 s, as no other is set; the
//   bundled driver then answers a timeout error and the page is skipped);
//   `time.sleep(time_sleep)` then waits as long as asked; reading the page
//   source waits for the driver (the bundled one gives up after the session's
//   script timeout, 30 s). Selenium's own HTTP client sets no socket timeout,
//   so with a driver of the caller's each step waits as long as that driver
//   does. Starting the browser waits up to Selenium's 30 s for the driver's
//   port, then the bundled driver's 60 s per start-up step of Firefox;
//   quitting waits up to the bundled driver's 10 s per step of closing
//   Firefox, then Selenium's 30 s for the port to close and 60 s for the
//   driver to exit.
constexpr long kDownloadTimeout = 60;

// Interned keys and literals.
host::Key k_ddg{"ddg"};
host::Key k_region{"region"};
host::Key k_safesearch{"safesearch"};
host::Key k_time{"time"};
host::Key k_max_results{"max_results"};
host::Key k_output{"output"};
host::Key k_us_en{"us-en"};
host::Key k_moderate{"Moderate"};
host::Key k_href{"href"};
host::Key k_get{"get"};
host::Key k_timeout{"timeout"};
host::Key k_content{"content"};
host::Key k_read{"read"};
host::Key k_write{"write"};
host::Key k_wb{"wb"};
host::Key k_w{"w"};
host::Key k_html_parser{"html.parser"};
host::Key k_find_all{"find_all"};
host::Key k_a{"a"};
host::Key k_attrs{"attrs"};
host::Key k_make_vba{"make_vba"};
host::Key k_batch_insert_bytes{"batch_insert_bytes"};
host::Key k_encode{"encode"};
host::Key k_latin_1{"latin-1"};
host::Key k_utf_8{"utf-8"};
host::Key k_headless{"headless"};
host::Key k_Firefox{"Firefox"};
host::Key k_options{"options"};
host::Key k_executable_path{"executable_path"};
host::Key k_sleep{"sleep"};
host::Key k_page_source{"page_source"};
host::Key k_quit{"quit"};
host::Key k_file_scheme{"file://"};
host::Key k_empty{""};
host::Key k_file_attr{"__file__"};
host::Key k_executable{"executable"};
host::Key k_open{"open"};
host::Key k_fsencode{"fsencode"};
host::Key k_getpid{"getpid"};
host::Key k_chmod{"chmod"};
host::Key k_dirname{"dirname"};
host::Key k_join{"join"};
host::Key k_isabs{"isabs"};
host::Key k_abspath{"abspath"};
host::Key k_quote_from_bytes{"quote_from_bytes"};
host::Key k_mkdtemp{"mkdtemp"};
host::Key k_prefix{"prefix"};
host::Key k_rmtree{"rmtree"};
host::Key k_ignore_errors{"ignore_errors"};
host::Key k_drivers{"drivers"};
host::Key k_driver_script{"zorva_firefox_driver.py"};
host::Key k_launcher_name{"zorva-firefox-driver"};

PyObject* lookup(host::Callee& callee) { return self.lookup(callee); }

// A sibling function: run its body when it is still our own, else call it.
template <class Body, class... Args>
nb::object late(host::Callee& callee, Body body, Args... args) {
    return host::call_late(self, callee, body, args...);
}

// ---- small pieces of host semantics ------------------------------------------------------

nb::object call(nb::handle fn, std::initializer_list<PyObject*> args) {
    return host::call(fn.ptr(), args);
}

// `fn(*args, **kwargs)` with the keywords in the order given.
nb::object call_kw(nb::handle fn, std::initializer_list<PyObject*> args,
                   std::initializer_list<std::pair<PyObject*, PyObject*>> kwargs) {
    nb::object pos = host::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
    Py_ssize_t i = 0;
    for (PyObject* a : args) {
        Py_INCREF(a);
        PyTuple_SET_ITEM(pos.ptr(), i++, a);
    }
    nb::object kw = host::steal(PyDict_New());
    for (auto [key, value] : kwargs) host::check(PyDict_SetItem(kw.ptr(), key, value));
    return host::steal(PyObject_Call(fn.ptr(), pos.ptr(), kw.ptr()));
}

nb::object new_list() { return host::steal(PyList_New(0)); }

// The next item of a host iterator, or an empty object at its end.
nb::object next(nb::handle iterator) {
    if (PyObject* item = PyIter_Next(iterator.ptr())) return nb::steal(item);
    if (PyErr_Occurred()) host::raise_pending();
    return nb::object();
}

nb::object iterate(nb::handle obj) { return host::steal(PyObject_GetIter(obj.ptr())); }

// The host's `print(value)`, found now.
void print_line(nb::handle value) { call(lookup(c_print), {value.ptr()}); }

// `with open_fn(path, mode) as f: f.write(content)`.
void write_file(nb::handle open_fn, nb::handle path, nb::handle mode, nb::handle content) {
    host::with_open(open_fn, path, mode, [&](nb::handle file) {
        return host::call_method(file.ptr(), k_write, {content.ptr()});
    });
}

// The mode's letters, or an empty string when `mode` is no text: the host's
// `open` then reports the wrong type itself.
std::string mode_letters(nb::handle mode) {
    if (!PyUnicode_Check(mode.ptr())) return {};
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(mode.ptr(), &size);
    if (!utf8) {
        PyErr_Clear();  // lone surrogates: `open` will refuse the mode
        return {};
    }
    return std::string(utf8, static_cast<size_t>(size));
}

// Modules the rendering set-up uses for itself (not attributes of this
// module, so not replaceable): imported on first use, held by the module.
struct Helpers {
    host::Ref os, os_path, sys, io, tempfile, shutil, parse;
};

Helpers g_helpers;

const Helpers& helpers() {
    Helpers& h = g_helpers;
    if (!h.parse) {  // the last one imported
        std::pair<host::Ref*, const char*> wanted[] = {
            {&h.os, "os"}, {&h.os_path, "os.path"},   {&h.sys, "sys"},
            {&h.io, "io"}, {&h.tempfile, "tempfile"}, {&h.shutil, "shutil"},
            {&h.parse, "urllib.parse"}};
        for (auto [ref, name] : wanted) ref->reset(host::import(name));
    }
    return h;
}

// `module.name(*args)`.
nb::object call_in(PyObject* module, PyObject* name, std::initializer_list<PyObject*> args) {
    return call(host::getattr(module, name), args);
}

// ---- search --------------------------------------------------------------------------

nb::object get_search_links_ddg(nb::handle query) {
    nb::object ddg = host::getattr(lookup(c_duckduckgo_search), k_ddg);
    nb::object answer = call_kw(ddg, {query.ptr()},
                                {{k_region, k_us_en},
                                 {k_safesearch, k_moderate},
                                 {k_time, Py_None},
                                 {k_max_results, host::int_obj(10).ptr()},
                                 {k_output, Py_None}});
    nb::object links = new_list();
    nb::object results = iterate(answer);
    while (nb::object result = next(results))
        host::append(links, host::steal(PyObject_GetItem(result.ptr(), k_href)));
    return links;
}

nb::object get_search_links(nb::handle query) {
    return late(c_get_search_links_ddg, get_search_links_ddg, query);
}

// ---- downloads and files -------------------------------------------------------------------

nb::object read_website(nb::handle url) {
    nb::object get = host::getattr(lookup(c_requests), k_get);
    nb::object response =
        call_kw(get, {url.ptr()}, {{k_timeout, host::int_obj(kDownloadTimeout).ptr()}});
    return host::getattr(response, k_content);
}

nb::object scrape_L1(nb::handle links) {
    nb::object bodies = new_list();
    nb::object urls = iterate(links);
    while (nb::object url = next(urls))
        host::append(bodies, late(c_read_website, read_website, url));
    return bodies;
}

nb::object read_iter(nb::handle file_names, nb::handle mode) {
    // A mode that writes would empty or create files before failing to read them.
    std::string letters = mode_letters(mode);
    if (letters.find_first_of("wax") != std::string::npos) {
        PyErr_Format(PyExc_ValueError, "read_iter reads files; mode %R would write to them",
                     mode.ptr());
        host::raise_pending();
    }
    nb::object contents = new_list();
    nb::object paths = iterate(file_names);
    while (nb::object path = next(paths)) {
        // Appended inside the `with`, as a loop body would: a manager that
        // swallows the read's error leaves nothing behind for that path.
        host::with_open(lookup(c_open), path, mode, [&](nb::handle file) {
            host::append(contents, host::call_method(file.ptr(), k_read, {}));
            return nb::none();
        });
    }
    return contents;
}

nb::object scrape_write(nb::handle link, nb::handle file_name) {
    // The download comes first: when it fails, no file has been touched.
    nb::object body = late(c_read_website, read_website, link);
    write_file(lookup(c_open), file_name, k_wb.handle(), body);
    return nb::none();
}

nb::object scrape_write_L1(nb::handle links, nb::handle out_files) {
    Py_ssize_t count = host::length(links);
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::object index = host::int_obj(i);
        print_line(index);
        PyObject* fn = lookup(c_scrape_write);
        nb::object keep_fn = nb::borrow(fn);  // the item lookups below may rebind the name
        nb::object link = host::steal(PyObject_GetItem(links.ptr(), index.ptr()));
        nb::object out_file = host::steal(PyObject_GetItem(out_files.ptr(), index.ptr()));
        host::dispatch(c_scrape_write, fn, scrape_write, link, out_file);
    }
    return nb::none();
}

// The content's type is checked against a writing mode before the file is
// opened: opening for writing empties the file, and a write that then fails
// would leave it empty. The errors are the ones the file's own write raises.
// Other modes are left to the host's `open` and `write`.
void check_content(nb::handle content, const std::string& mode) {
    if (mode.find_first_of("wax+") == std::string::npos) return;
    PyObject* c = content.ptr();
    if (mode.find('b') != std::string::npos) {
        if (PyObject_CheckBuffer(c)) return;
        PyErr_Format(PyExc_TypeError, "a bytes-like object is required, not '%.200s'",
                     Py_TYPE(c)->tp_name);
    } else {
        if (PyUnicode_Check(c)) return;
        PyErr_Format(PyExc_TypeError, "write() argument must be str, not %.200s",
                     Py_TYPE(c)->tp_name);
    }
    host::raise_pending();
}

nb::object fwrite_L1(nb::handle file_name_L1, nb::handle file_repr_L1, nb::handle mode) {
    std::string letters = mode_letters(mode);
    nb::object pairs = iterate(call(lookup(c_zip), {file_name_L1.ptr(), file_repr_L1.ptr()}));
    Py_ssize_t i = 0;
    while (nb::object pair = next(pairs)) {
        nb::object path = host::steal(PySequence_GetItem(pair.ptr(), 0));
        nb::object content = host::steal(PySequence_GetItem(pair.ptr(), 1));
        print_line(host::int_obj(i++));
        check_content(content, letters);
        write_file(lookup(c_open), path, mode, content);
    }
    return nb::none();
}

// ---- links -----------------------------------------------------------------------------

nb::object select_links(nb::handle html_raw) {
    nb::object soup = call(lookup(c_BeautifulSoup), {html_raw.ptr(), k_html_parser});
    nb::object anchors = iterate(host::call_method(soup.ptr(), k_find_all, {k_a}));
    nb::object links = new_list();
    while (nb::object anchor = next(anchors)) {
        nb::object attrs = host::getattr(anchor, k_attrs);
        if (host::check(PySequence_Contains(attrs.ptr(), k_href)))
            host::append(links, host::steal(PyObject_GetItem(attrs.ptr(), k_href)));
    }
    return links;
}

// ---- records ---------------------------------------------------------------------------

// `[s.encode(codec) for s in texts]`.
nb::object encode_all(nb::handle texts, PyObject* codec) {
    nb::object encoded = new_list();
    nb::object items = iterate(texts);
    while (nb::object text = next(items))
        host::append(encoded, host::call_method(text.ptr(), k_encode, {codec}));
    return encoded;
}

nb::object vba_write(nb::handle base_path, nb::handle str_L1, nb::handle is_bytes) {
    // Opening comes first, so the record files exist after any call that got this far.
    nb::object vba = host::call_method(lookup(c_blob_ledger), k_make_vba, {base_path.ptr()});
    if (host::check(PyObject_IsTrue(is_bytes.ptr()))) {
        host::call_method(vba.ptr(), k_batch_insert_bytes, {str_L1.ptr()});
        return nb::none();
    }
    // One encoding for the whole batch: Latin-1 when every text fits it, else UTF-8.
    nb::object target;
    try {
        target = encode_all(str_L1, k_latin_1);
    } catch (nb::python_error& first) {
        if (!first.matches(PyExc_Exception)) throw;
        target = host::while_handling(first, [&] { return encode_all(str_L1, k_utf_8); });
    }
    host::call_method(vba.ptr(), k_batch_insert_bytes, {target.ptr()});
    return nb::none();
}

// ---- rendering ---------------------------------------------------------------------------

// `'...'` for /bin/sh: the bytes inside single quotes, each quote written as '\''.
std::string shell_quote(nb::handle path) {
    nb::object raw = call_in(helpers().os, k_fsencode, {path.ptr()});
    std::string quoted = "'";
    const char* data = PyBytes_AS_STRING(raw.ptr());
    for (Py_ssize_t i = 0; i < PyBytes_GET_SIZE(raw.ptr()); ++i) {
        if (data[i] == '\'')
            quoted += "'\\''";
        else
            quoted += data[i];
    }
    return quoted + "'";
}

// How the names of the launcher's folder and the driver's session folders
// start. The launcher hands it to the driver, which sweeps folders by it.
constexpr const char* kFolderPrefix = "zorva-firefox-driver-";

// When this process started, in clock ticks after boot (field 22 of
// /proc/self/stat), or 0 where that cannot be read. With the process id it
// names the folder's maker: an id alone may belong to another process later.
unsigned long long process_start_time() {
    std::ifstream file("/proc/self/stat");
    std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // The command name (field 2) may hold spaces and parentheses: count the
    // fields after its closing parenthesis, where field 3 starts.
    size_t name_end = text.rfind(')');
    if (name_end == std::string::npos) return 0;
    std::istringstream fields(text.substr(name_end + 1));
    std::string field;
    for (int i = 3; i <= 22; ++i)
        if (!(fields >> field)) return 0;
    return std::strtoull(field.c_str(), nullptr, 10);
}

// A throwaway folder holding a launcher of the bundled driver program: a
// shell script that runs the driver with this interpreter and tells it the
// folder prefix and this folder. The folder's name carries our process id and
// start time, like the driver's own session folders, so a driver start
// removes the folders of processes that are gone; and the driver removes this
// one itself when its standard input closes, that is when we die mid-call.
class Launcher {
public:
    Launcher() {
        const Helpers& h = helpers();
        nb::object python = host::getattr(h.sys, k_executable);
        if (!PyUnicode_Check(python.ptr()) || PyUnicode_GET_LENGTH(python.ptr()) == 0)
            host::raise(PyExc_RuntimeError,
                        "cannot start the bundled browser driver: sys.executable is not set");
        nb::object here = call_in(h.os_path, k_dirname, {self.lookup(k_file_attr)});
        nb::object driver = call_in(h.os_path, k_join, {here.ptr(), k_drivers, k_driver_script});

        nb::object pid = call_in(h.os, k_getpid, {});
        nb::object prefix = host::steal(PyUnicode_FromFormat("%s%S-%llu-", kFolderPrefix, pid.ptr(),
                                                             process_start_time()));
        folder_ = call_kw(host::getattr(h.tempfile, k_mkdtemp), {}, {{k_prefix, prefix.ptr()}});
        path_ = call_in(h.os_path, k_join, {folder_.ptr(), k_launcher_name});
        try {
            nb::object folder_prefix = host::steal(PyUnicode_FromString(kFolderPrefix));
            std::string script = "#!/bin/sh\nexec " + shell_quote(python) + " " +
                                 shell_quote(driver) + " --folder-prefix " +
                                 shell_quote(folder_prefix) + " --launcher-folder " +
                                 shell_quote(folder_) + " \"$@\"\n";
            nb::object bytes = host::steal(
                PyBytes_FromStringAndSize(script.data(), static_cast<Py_ssize_t>(script.size())));
            write_file(host::getattr(h.io, k_open), path_, k_wb.handle(), bytes);
            call_in(h.os, k_chmod, {path_.ptr(), host::int_obj(0700).ptr()});
        } catch (...) {
            remove();
            throw;
        }
    }
    ~Launcher() { remove(); }
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    nb::handle path() const { return path_; }

    // Removes the folder; never raises (it runs on the way out of errors too).
    void remove() {
        if (!folder_) return;
        PyObject* pending = host::fetch_exception();
        try {
            call_kw(host::getattr(helpers().shutil, k_rmtree), {folder_.ptr()},
                    {{k_ignore_errors, Py_True}});
        } catch (nb::python_error&) {
        }
        if (pending) host::restore_exception(pending);
        folder_ = nb::object();
    }

private:
    nb::object folder_;
    nb::object path_;
};

// "file://" and the source path made absolute, percent-escaped as a file URL.
// An absolute path with nothing to escape comes out unchanged after the
// scheme, so "file:///" starts the URL.
nb::object page_url(nb::handle source) {
    nb::object text = PyUnicode_Check(source.ptr())
                          ? nb::borrow(source)
                          : host::steal(PyObject_Format(source.ptr(), k_empty));
    const Helpers& h = helpers();
    nb::object path = text;
    if (!host::check(PyObject_IsTrue(call_in(h.os_path, k_isabs, {text.ptr()}).ptr())))
        path = call_in(h.os_path, k_abspath, {text.ptr()});
    nb::object raw = call_in(h.os, k_fsencode, {path.ptr()});
    nb::object quoted = call_in(h.parse, k_quote_from_bytes, {raw.ptr()});
    return host::steal(PyUnicode_Concat(k_file_scheme, quoted.ptr()));
}

// One pair: print the URL, then load, wait and read (errors of the host's
// `Exception` kind skip the pair), then write the page source.
void render_one(nb::handle driver, nb::handle source, nb::handle out_file, nb::handle time_sleep) {
    nb::object url = page_url(source);
    print_line(url);
    nb::object page;
    try {
        host::call_method(driver.ptr(), k_get, {url.ptr()});
        host::call_method(lookup(c_time), k_sleep, {time_sleep.ptr()});
        page = host::getattr(driver, k_page_source);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_Exception)) return;
        throw;
    }
    write_file(lookup(c_open), out_file, k_w.handle(), page);
}

nb::object eval_html_srcs(nb::handle file_name_L1, nb::handle out_file_L1, nb::handle time_sleep,
                          nb::handle executable_path) {
    nb::object options = call(lookup(c_Options), {});
    host::check(PyObject_SetAttr(options.ptr(), k_headless, Py_True));

    // An empty path means the driver that ships with this package; any other
    // path goes to Selenium unchanged. The launcher's folder goes when
    // `launcher` does: on leaving this function, errors included, so before
    // the caller sees the outcome.
    std::unique_ptr<Launcher> launcher;
    nb::handle path = executable_path;
    if (PyUnicode_Check(path.ptr()) && PyUnicode_GET_LENGTH(path.ptr()) == 0) {
        launcher = std::make_unique<Launcher>();
        path = launcher->path();
    }
    nb::object driver;
    {
        nb::object firefox = host::getattr(lookup(c_webdriver), k_Firefox);
        driver =
            call_kw(firefox, {}, {{k_options, options.ptr()}, {k_executable_path, path.ptr()}});
    }

    // The browser is closed on every way out, errors and interrupts included.
    host::finally(
        [&] {
            nb::object pairs =
                iterate(call(lookup(c_zip), {file_name_L1.ptr(), out_file_L1.ptr()}));
            while (nb::object pair = next(pairs)) {
                nb::object source = host::steal(PySequence_GetItem(pair.ptr(), 0));
                nb::object out_file = host::steal(PySequence_GetItem(pair.ptr(), 1));
                render_one(driver, source, out_file, time_sleep);
            }
        },
        [&] { host::call_method(driver.ptr(), k_quit, {}); });
    return nb::none();
}

// `from <module> import <name>`, failing as that statement does.
nb::object import_from(const char* module, const char* name) {
    // A fromlist makes the import system load `name` too when it is a submodule.
    nb::object fromlist = host::steal(Py_BuildValue("(s)", name));
    nb::object mod =
        host::steal(PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.ptr(), 0));
    if (PyObject* found = PyObject_GetAttrString(mod.ptr(), name)) return nb::steal(found);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) host::raise_pending();
    PyErr_Clear();
    // The statement's ImportError, which names the module and its file.
    nb::object module_name = host::steal(PyUnicode_FromString(module));
    nb::object path = nb::steal(PyModule_GetFilenameObject(mod.ptr()));
    if (!path) PyErr_Clear();
    nb::object message = host::steal(
        path ? PyUnicode_FromFormat("cannot import name '%s' from %R (%S)", name, module_name.ptr(),
                                    path.ptr())
             : PyUnicode_FromFormat("cannot import name '%s' from %R (unknown location)", name,
                                    module_name.ptr()));
    PyErr_SetImportError(message.ptr(), module_name.ptr(), path.ptr());
    host::raise_pending();
}

}  // namespace

ZRV_MODULE(web_harvest, m) {
    m.attr("time") = host::import("time");
    m.attr("requests") = host::import("requests");
    m.attr("BeautifulSoup") = import_from("bs4", "BeautifulSoup");
    m.attr("blob_ledger") = host::import("lib_compute.blob_ledger");
    m.attr("webdriver") = import_from("selenium", "webdriver");
    m.attr("Options") = import_from("selenium.webdriver.firefox.options", "Options");
    m.attr("duckduckgo_search") = host::import("duckduckgo_search");
    self.bind(m);

    m.doc() = doc::module;
    host::def(m, doc::get_search_links_ddg, &get_search_links_ddg, arg("query"));
    host::def(m, doc::get_search_links, &get_search_links, arg("query"));
    host::def(m, doc::read_website, &read_website, arg("url"));
    host::def(m, doc::scrape_L1, &scrape_L1, arg("links"));
    host::def(m, doc::read_iter, &read_iter, arg("file_names"), arg("mode") = "rb");
    host::def(m, doc::scrape_write, &scrape_write, arg("link"), arg("file_name"));
    host::def(m, doc::scrape_write_L1, &scrape_write_L1, arg("links"), arg("out_files"));
    host::def(m, doc::fwrite_L1, &fwrite_L1, arg("file_name_L1"), arg("file_repr_L1"),
              arg("mode") = "wb");
    host::def(m, doc::select_links, &select_links, arg("html_raw"));
    host::def(m, doc::vba_write, &vba_write, arg("base_path"), arg("str_L1"),
              arg("is_bytes") = false);
    host::def(m, doc::eval_html_srcs, &eval_html_srcs, arg("file_name_L1"), arg("out_file_L1"),
              arg("time_sleep") = 1, arg("executable_path") = "");
}
