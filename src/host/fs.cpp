#include "host/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "host/thread_exit.hpp"

namespace zrv::host::fs {

void raise_errno(int err, PyObject* filename) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename);
    raise_pending();
}

Path::Path(PyObject* text) : text_(nb::borrow(text)) {
    // The file-system encoding is ASCII-compatible on every POSIX host, so an
    // ASCII str without NUL encodes to its own bytes: no copy needed.
    if (PyUnicode_CheckExact(text) && PyUnicode_IS_ASCII(text)) {
        const char* data = static_cast<const char*>(PyUnicode_DATA(text));
        const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(text));
        if (std::memchr(data, 0, n) == nullptr) {
            chars_ = data;
            return;
        }
    }
    PyObject* encoded = nullptr;
    // The converter calls a path object's own __fspath__.
    if (!or_park([&] { return PyUnicode_FSConverter(text, &encoded); })) raise_pending();
    bytes_ = nb::steal(encoded);
    chars_ = PyBytes_AS_STRING(encoded);
}

namespace {

int open_retrying(const char* path, int flags) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

bool File::open(const Path& path, int flags, Failure& f) {
    close();
    name_ = path.text();
    // Opening with O_CREAT takes the directory's lock even when the file
    // exists, as it almost always does: try the plain open first.
    if ((flags & O_CREAT) && !(flags & (O_EXCL | O_TRUNC))) {
        fd_ = open_retrying(path.c_str(), flags & ~O_CREAT);
        if (fd_ >= 0 || errno != ENOENT) {
            if (fd_ < 0) f.set(errno, name_);
            return fd_ >= 0;
        }
    }
    fd_ = open_retrying(path.c_str(), flags);
    if (fd_ < 0) f.set(errno, name_);
    return fd_ >= 0;
}

bool File::close(Failure* f) {
    if (fd_ < 0) return true;
    // Linux releases the descriptor even when close reports EINTR: never retry.
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc < 0 && errno != EINTR && f) {
        f->set(errno, name_);
        return false;
    }
    return true;
}

bool File::size(long long& out, Failure& f) const {
    struct stat st;
    if (::fstat(fd_, &st) < 0) {
        f.set(errno, name_);
        return false;
    }
    out = st.st_size;
    return true;
}

bool File::pread(void* buf, size_t n, long long offset, size_t& got, Failure& f) const {
    got = 0;
    auto* p = static_cast<char*>(buf);
    while (got < n) {
        size_t chunk = std::min<size_t>(n - got, SSIZE_MAX);
        ssize_t r = ::pread(fd_, p + got, chunk, static_cast<off_t>(offset + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            f.set(errno, name_);
            return false;
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return true;
}

bool File::pwrite(const void* buf, size_t n, long long offset, Failure& f) const {
    struct iovec one = {const_cast<void*>(buf), n};
    return pwritev(&one, 1, offset, f);
}

bool File::pwritev(struct iovec* iov, size_t count, long long offset, Failure& f) const {
    while (count > 0 && iov->iov_len == 0) ++iov, --count;
    while (count > 0) {
        int batch = static_cast<int>(std::min<size_t>(count, IOV_MAX));
        ssize_t r = ::pwritev(fd_, iov, batch, static_cast<off_t>(offset));
        if (r < 0) {
            if (errno == EINTR) continue;
            f.set(errno, name_);
            return false;
        }
        if (r == 0) {  // no progress on a non-empty write: never spin
            f.set(EIO, name_);
            return false;
        }
        offset += r;
        // Step past what was written, which may end inside a buffer.
        size_t left = static_cast<size_t>(r);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov, --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
        while (count > 0 && iov->iov_len == 0) ++iov, --count;
    }
    return true;
}

bool File::truncate(long long length, Failure& f) const {
    int rc;
    do {
        rc = ::ftruncate(fd_, static_cast<off_t>(length));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) f.set(errno, name_);
    return rc == 0;
}

bool exists(const Path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace zrv::host::fs
