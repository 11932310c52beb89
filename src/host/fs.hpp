// Files of our own: system calls made without the GIL, errors raised with it.
//
// A record-file operation prepares everything that needs the host first, then
// releases the GIL once for all of its system calls. Those calls cannot raise
// a Python error while the GIL is released, so each helper here reports a
// failure as an errno in a `Failure`, together with the path it concerns; the
// operation raises it as the host's OSError subclass (FileNotFoundError,
// PermissionError, ...) once it holds the GIL again. Interrupted calls are
// retried and short writes continued.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "host/errors.hpp"

namespace zrv::host::fs {

// The first failure of an operation's system calls: its errno and the host
// str naming the file (borrowed: the operation keeps it alive).
struct Failure {
    int err = 0;
    PyObject* filename = nullptr;

    explicit operator bool() const { return err != 0; }
    void set(int e, PyObject* name) {
        if (!err) {
            err = e;
            filename = name;
        }
    }
};

// Raises the host's OSError subclass for `err`, carrying `filename`.
[[noreturn]] void raise_errno(int err, PyObject* filename);
inline void raise_if(const Failure& f) {
    if (f) raise_errno(f.err, f.filename);
}

// A path for the system calls, encoded as the host's `open` encodes it
// (os.fsencode: the file-system encoding with surrogateescape); a NUL is the
// host's ValueError, a value that is no path its TypeError.
class Path {
public:
    Path() = default;
    explicit Path(PyObject* text);
    const char* c_str() const { return chars_; }
    PyObject* text() const { return text_.ptr(); }

private:
    nb::object text_;
    nb::object bytes_;  // the encoded form, unless the str's own ASCII data serves
    const char* chars_ = nullptr;
};

// An open file descriptor, closed when it goes out of scope. Everything
// below runs without the GIL.
class File {
public:
    File() = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { close(); }

    // open(2) with O_CLOEXEC added; new files get mode 0666 less the umask.
    bool open(const Path& path, int flags, Failure& f);
    // Closes now; an error is reported into `f` when one is given (the
    // operations that wrote the file), otherwise ignored.
    bool close(Failure* f = nullptr);
    int fd() const { return fd_; }

    // The file's length.
    bool size(long long& out, Failure& f) const;
    // Reads up to n bytes at `offset`; fewer only at the end of the file.
    bool pread(void* buf, size_t n, long long offset, size_t& got, Failure& f) const;
    // Writes all n bytes at `offset`.
    bool pwrite(const void* buf, size_t n, long long offset, Failure& f) const;
    // Writes all the buffers, back to back, from `offset`; `iov` is consumed.
    bool pwritev(struct iovec* iov, size_t count, long long offset, Failure& f) const;
    // Sets the file's length.
    bool truncate(long long length, Failure& f) const;

private:
    int fd_ = -1;
    PyObject* name_ = nullptr;
};

// Whether anything exists at `path` (as os.path.exists answers: any error is "no").
bool exists(const Path& path);

}  // namespace zrv::host::fs
