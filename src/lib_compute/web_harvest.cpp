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
//
// Selenium 4.8 warns (DeprecationWarning) about the two settings the browser
// is started with, `headless` and `executable_path`, and puts the warnings on
// the line of the caller's code that called us. The caller wrote neither, so
// they are kept from it while those two calls run (see CallerLineQuiet).
#include <Python.h>
#include <frameobject.h>  // PyFrame_GetLineNumber, before 3.11
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "host/bind.hpp"
#include "host/calls.hpp"
#include "host/doc.hpp"
#include "host/errors.hpp"
#include "host/exceptions.hpp"
#include "host/keys.hpp"
#include "host/late_binding.hpp"
#include "host/lists.hpp"
#include "host/objects.hpp"
#include "host/protocol.hpp"
#include "host/text.hpp"
#include "host/with_open.hpp"
#include "web_harvest_doc.hpp"

namespace nb = nanobind;
using namespace zrv;
using host::arg;

namespace {

constexpr const char* kModuleName = "lib_compute.web_harvest";

// ---- the module namespace, its globals and its callees ---------------------------------

host::Module ns{kModuleName};

// The packages bound at load, and the built-ins the functions call: all read
// from the namespace at each call.
host::Key g_time{"time"};
host::Key g_requests{"requests"};
host::Key g_BeautifulSoup{"BeautifulSoup"};
host::Key g_blob_ledger{"blob_ledger"};
host::Key g_webdriver{"webdriver"};
host::Key g_Options{"Options"};
host::Key g_duckduckgo_search{"duckduckgo_search"};
host::Key g_print{"print"};
host::Key g_open{"open"};
host::Key g_zip{"zip"};

// The sibling functions the others call.
host::Callee c_get_search_links_ddg{kModuleName, "get_search_links_ddg"};
host::Callee c_read_website{kModuleName, "read_website"};
host::Callee c_scrape_write{kModuleName, "scrape_write"};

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

// Interned attribute names and literals.
namespace key {
host::Key ddg{"ddg"};
host::Key us_en{"us-en"};
host::Key Moderate{"Moderate"};
host::Key href{"href"};
host::Key get{"get"};
host::Key content{"content"};
host::Key read{"read"};
host::Key write{"write"};
host::Key wb{"wb"};
host::Key w{"w"};
host::Key html_parser{"html.parser"};
host::Key find_all{"find_all"};
host::Key a{"a"};
host::Key attrs{"attrs"};
host::Key make_vba{"make_vba"};
host::Key batch_insert_bytes{"batch_insert_bytes"};
host::Key encode{"encode"};
host::Key latin_1{"latin-1"};
host::Key utf_8{"utf-8"};
host::Key headless{"headless"};
host::Key Firefox{"Firefox"};
host::Key sleep{"sleep"};
host::Key page_source{"page_source"};
host::Key quit{"quit"};
host::Key file_scheme{"file://"};
host::Key empty{""};
host::Key file{"__file__"};
host::Key executable{"executable"};
host::Key open{"open"};
host::Key fsencode{"fsencode"};
host::Key getpid{"getpid"};
host::Key chmod{"chmod"};
host::Key dirname{"dirname"};
host::Key join{"join"};
host::Key isabs{"isabs"};
host::Key abspath{"abspath"};
host::Key quote_from_bytes{"quote_from_bytes"};
host::Key mkdtemp{"mkdtemp"};
host::Key rmtree{"rmtree"};
host::Key maker_tag{"maker_tag"};
host::Key drivers{"drivers"};
host::Key driver_script{"zorva_firefox_driver.py"};
host::Key launcher_name{"zorva-firefox-driver"};
host::Key filters{"filters"};
host::Key dunder_name{"__name__"};
host::Key compile{"compile"};
host::Key escape{"escape"};
host::Key end_of_text{"\\Z"};
host::Key ignore{"ignore"};
host::Key lstat{"lstat"};
host::Key st_mode{"st_mode"};
host::Key remove{"remove"};
}  // namespace key

// The keyword names of the calls into the packages.
host::KwNames kw_ddg{"region", "safesearch", "time", "max_results", "output"};
host::KwNames kw_timeout{"timeout"};
host::KwNames kw_prefix{"prefix"};
host::KwNames kw_ignore_errors{"ignore_errors"};
host::KwNames kw_firefox{"options", "executable_path"};

// ---- small pieces of host semantics ------------------------------------------------------

// The host's `print(value)`, found now.
void print_line(nb::handle value) {
    host::call(host::global(ns, g_print).ptr(), {value.ptr()});
}

// `with open_fn(path, mode) as f: f.write(content)`.
void write_file(nb::handle open_fn, nb::handle path, nb::handle mode, nb::handle content) {
    host::with_open(open_fn, path, mode, [&](nb::handle file) {
        return host::call_method(file.ptr(), key::write, {content.ptr()});
    });
}

// The mode's letters, or an empty string when `mode` is no text: the host's
// `open` then reports the wrong type itself. Read through the C API, which
// keeps a NUL inside the mode (that `open` refuses) from cutting it short.
std::string mode_letters(nb::handle mode) {
    if (!nb::isinstance<nb::str>(mode)) return {};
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
    host::Ref os, os_path, sys, io, tempfile, shutil, warnings, re, parse;
};

Helpers helper_modules;

const Helpers& helpers() {
    Helpers& h = helper_modules;
    if (!h.parse) {  // the last one imported
        std::pair<host::Ref*, const char*> wanted[] = {{&h.os, "os"},
                                                       {&h.os_path, "os.path"},
                                                       {&h.sys, "sys"},
                                                       {&h.io, "io"},
                                                       {&h.tempfile, "tempfile"},
                                                       {&h.shutil, "shutil"},
                                                       {&h.warnings, "warnings"},
                                                       {&h.re, "re"},
                                                       {&h.parse, "urllib.parse"}};
        for (auto [ref, name] : wanted) ref->reset(host::import(name));
    }
    return h;
}

// ---- search --------------------------------------------------------------------------

nb::object get_search_links_ddg(nb::handle query) {
    nb::object ddg = ns.attr(g_duckduckgo_search, key::ddg);
    nb::object max_results = nb::int_(10);
    nb::object answer = host::call_kw(
        ddg.ptr(), {query.ptr(), key::us_en, key::Moderate, Py_None, max_results.ptr(), Py_None},
        kw_ddg);
    return host::map_items(
        answer, [](nb::handle result) -> nb::object { return host::getitem(result, key::href); });
}

nb::object get_search_links(nb::handle query) {
    return host::call_late(ns, c_get_search_links_ddg, get_search_links_ddg, query);
}

// ---- downloads and files -------------------------------------------------------------------

nb::object read_website(nb::handle url) {
    nb::object get = ns.attr(g_requests, key::get);
    nb::object timeout = nb::int_(kDownloadTimeout);
    nb::object response = host::call_kw(get.ptr(), {url.ptr(), timeout.ptr()}, kw_timeout);
    return host::getattr(response, key::content);
}

nb::object scrape_L1(nb::handle links) {
    return host::map_items(links, [](nb::handle url) {
        return host::call_late(ns, c_read_website, read_website, url);
    });
}

nb::object read_iter(nb::handle file_names, nb::handle mode) {
    // A mode that writes would empty or create files before failing to read them.
    std::string letters = mode_letters(mode);
    if (letters.find_first_of("wax") != std::string::npos) {
        nb::object message = host::concat(
            {"read_iter reads files; mode ", host::repr(mode), " would write to them"});
        host::raise_with(PyExc_ValueError, message.ptr());
    }
    nb::list contents;
    host::for_each(file_names, [&](nb::handle path) {
        // Appended inside the `with`, as a loop body would: a manager that
        // swallows the read's error leaves nothing behind for that path.
        host::with_open(host::global(ns, g_open), path, mode, [&](nb::handle file) {
            contents.append(host::call_method(file.ptr(), key::read));
            return nb::none();
        });
    });
    return contents;
}

nb::object scrape_write(nb::handle link, nb::handle file_name) {
    // The download comes first: when it fails, no file has been touched.
    nb::object body = host::call_late(ns, c_read_website, read_website, link);
    write_file(host::global(ns, g_open), file_name, key::wb.handle(), body);
    return nb::none();
}

nb::object scrape_write_L1(nb::handle links, nb::handle out_files) {
    size_t count = host::len(links);
    for (size_t i = 0; i < count; ++i) {
        nb::int_ index(i);
        print_line(index);
        // Held: the item lookups below may rebind the name.
        nb::object fn = host::global(ns, c_scrape_write.name());
        nb::object link = host::getitem(links, index);
        nb::object out_file = host::getitem(out_files, index);
        host::dispatch(c_scrape_write, fn, scrape_write, link, out_file);
    }
    return nb::none();
}

// The content's type is checked against a writing mode before the file is
// opened: opening for writing empties the file, and a write that then fails
// would leave it empty. The errors are the ones the file's own write raises
// (worded by the C API's formatting, as the host's file objects word them).
// Other modes are left to the host's `open` and `write`.
void check_content(nb::handle content, const std::string& mode) {
    if (mode.find_first_of("wax+") == std::string::npos) return;
    PyObject* c = content.ptr();
    if (mode.find('b') != std::string::npos) {
        if (PyObject_CheckBuffer(c)) return;
        PyErr_Format(PyExc_TypeError, "a bytes-like object is required, not '%.200s'",
                     Py_TYPE(c)->tp_name);
    } else {
        if (nb::isinstance<nb::str>(content)) return;
        PyErr_Format(PyExc_TypeError, "write() argument must be str, not %.200s",
                     Py_TYPE(c)->tp_name);
    }
    host::raise_pending();
}

nb::object fwrite_L1(nb::handle file_name_L1, nb::handle file_repr_L1, nb::handle mode) {
    std::string letters = mode_letters(mode);
    size_t i = 0;
    nb::object pairs =
        host::call(host::global(ns, g_zip).ptr(), {file_name_L1.ptr(), file_repr_L1.ptr()});
    host::for_each(pairs, [&](nb::handle pair) {
        nb::object path = host::getitem(pair, nb::int_(0));
        nb::object content = host::getitem(pair, nb::int_(1));
        print_line(nb::int_(i++));
        check_content(content, letters);
        write_file(host::global(ns, g_open), path, mode, content);
    });
    return nb::none();
}

// ---- links -----------------------------------------------------------------------------

nb::object select_links(nb::handle html_raw) {
    nb::object soup =
        host::call(host::global(ns, g_BeautifulSoup).ptr(), {html_raw.ptr(), key::html_parser});
    nb::object anchors = host::call_method(soup.ptr(), key::find_all, {key::a});
    nb::list links;
    host::for_each(anchors, [&](nb::handle anchor) {
        nb::object attrs = host::getattr(anchor, key::attrs);
        if (host::contains(attrs, key::href)) links.append(host::getitem(attrs, key::href));
    });
    return links;
}

// ---- records ---------------------------------------------------------------------------

// `[s.encode(codec) for s in texts]`.
nb::object encode_all(nb::handle texts, host::Key& codec) {
    return host::map_items(texts, [&](nb::handle text) {
        return host::call_method(text.ptr(), key::encode, {codec});
    });
}

nb::object vba_write(nb::handle base_path, nb::handle str_L1, nb::handle is_bytes) {
    // Opening comes first, so the record files exist after any call that got this far.
    nb::object make_vba = ns.attr(g_blob_ledger, key::make_vba);
    nb::object vba = host::call(make_vba.ptr(), {base_path.ptr()});
    if (host::truth(is_bytes)) {
        host::call_method(vba.ptr(), key::batch_insert_bytes, {str_L1.ptr()});
        return nb::none();
    }
    // One encoding for the whole batch: Latin-1 when every text fits it, else UTF-8.
    nb::object target;
    try {
        target = encode_all(str_L1, key::latin_1);
    } catch (nb::python_error& first) {
        if (!first.matches(PyExc_Exception)) throw;
        target = host::while_handling(first, [&] { return encode_all(str_L1, key::utf_8); });
    }
    host::call_method(vba.ptr(), key::batch_insert_bytes, {target.ptr()});
    return nb::none();
}

// ---- rendering ---------------------------------------------------------------------------

// `'...'` for /bin/sh: the bytes inside single quotes, each quote written as '\''.
std::string shell_quote(nb::handle path) {
    nb::handle os = helpers().os;
    nb::object encoded = host::call_method(os.ptr(), key::fsencode, {path.ptr()});
    nb::bytes raw = nb::borrow<nb::bytes>(host::py(PyBytes_FromObject, encoded.ptr()));
    std::string quoted = "'";
    for (char c : std::string_view(raw.c_str(), raw.size())) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// How the names of the launcher's folder and the driver's session folders
// start. The launcher hands it to the driver, which sweeps folders by it.
constexpr const char* kFolderPrefix = "zorva-firefox-driver-";

// The bundled driver program, imported as a module of this package: its
// `maker_tag` is the one spelling of a folder's maker (process id and start
// time) that both the launcher and the driver's sweep go by.
constexpr const char* kDriverModule = "lib_compute.drivers.zorva_firefox_driver";

// A throwaway folder holding a launcher of the bundled driver program: a
// shell script that runs the driver with this interpreter and tells it the
// folder prefix and this folder. The folder's name carries our process id and
// start time, like the driver's own session folders, so a driver start
// removes the folders of processes that are gone; and the driver removes this
// one itself when its standard input closes, that is when we die mid-call.
//
// The caller removes the folder as the cleanup of a host::finally, never in a
// destructor: a destructor would run too when the host ends a daemon thread
// by unwinding it, with no thread state to call `shutil.rmtree` with.
class Launcher {
public:
    Launcher() = default;
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    // Makes the folder and writes the launcher into it. A failure after the
    // folder exists leaves it to remove().
    void make() {
        const Helpers& h = helpers();
        nb::handle os = h.os, os_path = h.os_path;
        nb::object python = host::getattr(h.sys, key::executable);
        if (!nb::isinstance<nb::str>(python) || PyUnicode_GET_LENGTH(python.ptr()) == 0)
            host::raise(PyExc_RuntimeError,
                        "cannot start the bundled browser driver: sys.executable is not set");
        nb::object here =
            host::call_method(os_path.ptr(), key::dirname, {host::global(ns, key::file).ptr()});
        nb::object driver = host::call_method(os_path.ptr(), key::join,
                                              {here.ptr(), key::drivers, key::driver_script});

        nb::object driver_program = host::import(kDriverModule);
        nb::object prefix = nb::str(kFolderPrefix);
        nb::object pid = host::call_method(os.ptr(), key::getpid);
        nb::object tag =
            host::call_method(driver_program.ptr(), key::maker_tag, {prefix.ptr(), pid.ptr()});
        folder_ = host::call_method(h.tempfile, key::mkdtemp, {tag.ptr()}, kw_prefix);
        path_ = host::call_method(os_path.ptr(), key::join, {folder_.ptr(), key::launcher_name});
        std::string script = "#!/bin/sh\nexec " + shell_quote(python) + " " + shell_quote(driver) +
                             " --folder-prefix " + shell_quote(prefix) + " --launcher-folder " +
                             shell_quote(folder_) + " \"$@\"\n";
        write_file(host::getattr(h.io, key::open), path_, key::wb.handle(),
                   nb::bytes(script.data(), script.size()));
        nb::object mode = nb::int_(0700);
        host::call_method(os.ptr(), key::chmod, {path_.ptr(), mode.ptr()});
    }

    nb::handle path() const { return path_; }

    // Removes the folder, if made; never raises (it runs on the way out of
    // errors too).
    void remove() {
        if (!folder_) return;
        PyObject* pending = host::fetch_exception();
        try {
            host::call_method(helpers().shutil, key::rmtree, {folder_.ptr(), Py_True},
                              kw_ignore_errors);
        } catch (nb::python_error&) {
        }
        if (pending) host::restore_exception(pending);
        folder_ = nb::object();
    }

private:
    nb::object folder_;
    nb::object path_;
};

// While one lives, the DeprecationWarnings that land on the line of the
// caller's code now running (its module and line number, as the host's
// warnings machinery names them) are ignored, and nothing else changes.
//
// One entry is put at the head of the host's filter list and taken out again
// by identity, from that list and from the list in place at the end if
// another took its place meanwhile. warnings.catch_warnings would swap the
// whole list for the span and put the old one back: that drops any filter
// another thread adds meanwhile, and with a blanket "ignore" it hides every
// thread's warnings while the browser starts. The filters are not marked
// changed (warnings._filters_mutated), so the registries of warnings already
// shown stay as they were: an ignored warning never enters one.
class CallerLineQuiet {
public:
    CallerLineQuiet() {
        const Helpers& h = helpers();
        nb::object filters = host::getattr(h.warnings, key::filters);
        if (!PyList_Check(filters.ptr())) return;  // the host cannot warn through it either
        // Where the host puts a warning that climbs past the calls now running:
        // the caller's frame, or the `sys` module at any line when there is none.
        PyFrameObject* frame = PyEval_GetFrame();
        nb::object module = nb::str("sys");
        int line = 0;
        if (frame) {
            line = PyFrame_GetLineNumber(frame);
            PyObject* name = PyDict_GetItemWithError(PyEval_GetGlobals(), key::dunder_name);
            if (!name && PyErr_Occurred()) host::raise_pending();
            if (name == Py_None)
                module = nb::object();  // the host matches no pattern against None: any
            else if (name && PyUnicode_Check(name))
                module = nb::borrow(name);
            else
                module = nb::str("<string>");
        }
        nb::handle re = h.re;
        nb::object pattern = nb::none();
        if (module) {
            nb::object escaped = host::call_method(re.ptr(), key::escape, {module.ptr()});
            nb::object anchored = host::add(escaped, key::end_of_text.handle());
            pattern = host::call_method(re.ptr(), key::compile, {anchored.ptr()});
        }
        entry_ = nb::make_tuple(key::ignore.handle(), nb::none(),
                                nb::handle(PyExc_DeprecationWarning), pattern, line);
        host::check(PyList_Insert(filters.ptr(), 0, entry_.ptr()));
        list_ = filters;
    }
    ~CallerLineQuiet() {
        if (!list_) return;
        PyObject* pending = host::fetch_exception();
        take_out(list_);
        PyObject* now = PyObject_GetAttr(nb::handle(helpers().warnings).ptr(), key::filters);
        if (now && now != list_.ptr()) take_out(now);
        Py_XDECREF(now);
        PyErr_Clear();
        if (pending) host::restore_exception(pending);
    }
    CallerLineQuiet(const CallerLineQuiet&) = delete;
    CallerLineQuiet& operator=(const CallerLineQuiet&) = delete;

private:
    void take_out(nb::handle list) {
        if (!PyList_Check(list.ptr())) return;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
            if (PyList_GET_ITEM(list.ptr(), i) != entry_.ptr()) continue;
            if (PyList_SetSlice(list.ptr(), i, i + 1, nullptr) < 0) PyErr_Clear();
            return;
        }
    }

    nb::object list_, entry_;
};

// "file://" and the source path made absolute, percent-escaped as a file URL.
// An absolute path with nothing to escape comes out unchanged after the
// scheme, so "file:///" starts the URL.
nb::object page_url(nb::handle source) {
    // format(source, ""), the value itself when it is a str already.
    nb::object text = nb::isinstance<nb::str>(source)
                          ? nb::borrow(source)
                          : host::py(PyObject_Format, source.ptr(), key::empty.ptr());
    const Helpers& h = helpers();
    nb::handle os_path = h.os_path;
    nb::object path = text;
    if (!host::truth(host::call_method(os_path.ptr(), key::isabs, {text.ptr()})))
        path = host::call_method(os_path.ptr(), key::abspath, {text.ptr()});
    nb::object raw = host::call_method(h.os, key::fsencode, {path.ptr()});
    nb::object quoted = host::call_method(h.parse, key::quote_from_bytes, {raw.ptr()});
    return host::add(key::file_scheme.handle(), quoted);
}

// The page source with each lone surrogate replaced by one U+FFFD. A document
// can hold one (a script that cut a text through an emoji), and no encoding
// writes it. In a str every surrogate is a lone one: a pair the page held
// came through as the one character it encodes. Any other value goes to the
// write as it is.
nb::object without_lone_surrogates(nb::handle page) {
    PyObject* text = page.ptr();
    if (!PyUnicode_Check(text)) return nb::borrow(page);
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(text) < 0) host::raise_pending();
#endif
    const int kind = PyUnicode_KIND(text);
    if (kind == PyUnicode_1BYTE_KIND) return nb::borrow(page);
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t size = PyUnicode_GET_LENGTH(text);
    auto lone = [&](Py_ssize_t i) {
        return Py_UNICODE_IS_SURROGATE(PyUnicode_READ(kind, data, i));
    };
    Py_ssize_t at = 0;
    while (at < size && !lone(at)) ++at;
    if (at == size) return nb::borrow(page);
    // Same kind as the source: U+FFFD needs two bytes, as a surrogate does.
    nb::object out = host::steal(PyUnicode_New(size, PyUnicode_MAX_CHAR_VALUE(text)));
    if (PyUnicode_CopyCharacters(out.ptr(), 0, text, 0, size) < 0) host::raise_pending();
    void* out_data = PyUnicode_DATA(out.ptr());
    for (; at < size; ++at)
        if (lone(at)) PyUnicode_WRITE(kind, out_data, at, 0xFFFD);
    return out;
}

// Removes a regular file, quietly: the clean-up of a write that failed.
void remove_regular_file(nb::handle path) {
    try {
        nb::handle os = helpers().os;
        nb::object stat = host::call_method(os.ptr(), key::lstat, {path.ptr()});
        nb::object mode = host::getattr(stat, key::st_mode);
        const unsigned long bits = PyLong_AsUnsignedLong(mode.ptr());
        if (bits == static_cast<unsigned long>(-1) && PyErr_Occurred()) host::raise_pending();
        if (S_ISREG(bits)) host::call_method(os.ptr(), key::remove, {path.ptr()});
    } catch (nb::python_error&) {
    }
}

// `open(out_file, "w")` and the write of the page source. When the write or
// the close fails once the file is open, the file goes again: an empty or
// cut-short file would pass for a rendered page. The error goes on to the
// caller. The removal is a cleanup of `finally`, which runs it outside any
// C++ handler (host/exceptions.hpp).
void write_page(nb::handle out_file, nb::handle page) {
    bool opened = false;
    bool written = false;
    host::finally(
        [&] {
            host::with_open(host::global(ns, g_open), out_file, key::w.handle(),
                            [&](nb::handle file) {
                                opened = true;
                                return host::call_method(file.ptr(), key::write, {page.ptr()});
                            });
            written = true;
        },
        [&] {
            if (opened && !written) remove_regular_file(out_file);
        });
}

// One pair: print the URL, then load, wait and read (errors of the host's
// `Exception` kind skip the pair), then write the page source.
void render_one(nb::handle driver, nb::handle source, nb::handle out_file, nb::handle time_sleep) {
    nb::object url = page_url(source);
    print_line(url);
    nb::object page;
    try {
        host::call_method(driver.ptr(), key::get, {url.ptr()});
        host::call(ns.attr(g_time, key::sleep).ptr(), {time_sleep.ptr()});
        page = host::getattr(driver, key::page_source);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_Exception)) return;
        throw;
    }
    write_page(out_file, without_lone_surrogates(page));
}

nb::object eval_html_srcs(nb::handle file_name_L1, nb::handle out_file_L1, nb::handle time_sleep,
                          nb::handle executable_path) {
    nb::object options = host::call(host::global(ns, g_Options).ptr(), {});
    {
        CallerLineQuiet quiet;
        host::setattr(options, key::headless, Py_True);
    }

    // An empty path means the driver that ships with this package; any other
    // path goes to Selenium unchanged. The launcher's folder goes on leaving
    // this function, errors included, so before the caller sees the outcome.
    Launcher launcher;
    host::finally(
        [&] {
            nb::handle path = executable_path;
            if (nb::isinstance<nb::str>(path) && PyUnicode_GET_LENGTH(path.ptr()) == 0) {
                launcher.make();
                path = launcher.path();
            }
            nb::object driver;
            {
                CallerLineQuiet quiet;
                nb::object firefox = ns.attr(g_webdriver, key::Firefox);
                driver = host::call_kw(firefox.ptr(), {options.ptr(), path.ptr()}, kw_firefox);
            }
            // The browser is closed on every way out, errors and interrupts included.
            host::finally(
                [&] {
                    nb::object zip = host::global(ns, g_zip);
                    nb::object pairs =
                        host::call(zip.ptr(), {file_name_L1.ptr(), out_file_L1.ptr()});
                    host::for_each(pairs, [&](nb::handle pair) {
                        nb::object source = host::getitem(pair, nb::int_(0));
                        nb::object out_file = host::getitem(pair, nb::int_(1));
                        render_one(driver, source, out_file, time_sleep);
                    });
                },
                [&] { host::call_method(driver.ptr(), key::quit); });
        },
        [&] { launcher.remove(); });
    return nb::none();
}

// `from <module> import <name>`, failing as that statement does: its
// ImportError's wording and attributes are the import system's, so this is
// spelled with the C API that builds them.
nb::object import_from(const char* module, const char* name) {
    // A fromlist makes the import system load `name` too when it is a submodule.
    nb::object fromlist = nb::make_tuple(name);
    nb::object mod =
        host::py(PyImport_ImportModuleLevel, module, nullptr, nullptr, fromlist.ptr(), 0);
    PyObject* found = host::or_park([&] { return PyObject_GetAttrString(mod.ptr(), name); });
    if (found) return nb::steal(found);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) host::raise_pending();
    PyErr_Clear();
    // The statement's ImportError, which names the module and its file.
    nb::str module_name(module);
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
    ns.bind(m);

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
