"""Plain-Python transcription of the record files, used as an oracle and as a benchmark peer.

`variable_bytes_array` (and `variable_bytes_array_solo`, which takes no lock)
and `make_vba` mirror the record array; `read_bytes` and `forward_reader` the
entry reader. Every operation opens and closes its files itself, as the
modules do, and behaves as they do after the repairs to the plain design:
payloads are written before the index entries that commit them, at
`total_bytes` and 16 * `item_count`; a failed append cuts both files back;
reads never ask for more than a file holds; a cut refuses a corrupt entry;
the entry reader ends on a negative length or a hopeless request.
"""
import errno
import operator
import os
import stat
import threading
from contextlib import nullcontext

from oracles import codecs_oracle as number_codec

_CREATE = os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC


# ---- file helpers -------------------------------------------------------------------


def _check_path_type(name, value):
    if type(value) is not str and value is not None:
        raise TypeError(
            f"Argument '{name}' has incorrect type (expected str, got {type(value).__name__})"
        )


def _span(fd, offset, size, path):
    """The part of [offset, offset + size) the file holds (size < 0: to the end)."""
    if offset < 0:
        raise OSError(errno.EINVAL, os.strerror(errno.EINVAL), path)
    avail = max(0, os.fstat(fd).st_size - offset)
    return avail if size < 0 else min(size, avail)


def _pread(fd, n, offset):
    chunks = []
    while n > 0:
        chunk = os.pread(fd, n, offset)
        if not chunk:
            break
        chunks.append(chunk)
        n -= len(chunk)
        offset += len(chunk)
    return b"".join(chunks)


def _read(path, offset, size):
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        n = _span(fd, offset, size, path)
        return _pread(fd, n, offset) if n else b""
    finally:
        os.close(fd)


def _pwrite(fd, data, offset):
    view = memoryview(data)
    while view:
        written = os.pwrite(fd, view, offset)
        view = view[written:]
        offset += written


def _payload(item):
    view = memoryview(item)
    if not view.c_contiguous:
        raise BufferError("memoryview: underlying buffer is not C-contiguous")
    return view.cast("B") if view.ndim != 1 or view.format != "B" else view


def _create(index_path, data_path):
    os.close(os.open(index_path, _CREATE, 0o666))
    os.close(os.open(data_path, _CREATE, 0o666))


def _append(index_path, data_path, payload, entries, index_at, data_at):
    """Payload first, entries last; on failure both files are cut back."""
    ix = os.open(index_path, _CREATE, 0o666)
    try:
        dt = os.open(data_path, _CREATE, 0o666)
        try:
            try:
                _pwrite(dt, payload, data_at)
                _pwrite(ix, entries, index_at)
            except BaseException:
                os.ftruncate(dt, data_at)
                os.ftruncate(ix, index_at)
                raise
        finally:
            os.close(dt)
    finally:
        os.close(ix)


# ---- the record array --------------------------------------------------------------------


class variable_bytes_array:
    _locked = True

    def __init__(self, index_fspath, data_fspath, clear_fspath):
        _check_path_type("index_fspath", index_fspath)
        _check_path_type("data_fspath", data_fspath)
        self.index_fspath = index_fspath
        self.data_fspath = data_fspath
        self.item_count = 0
        self.total_bytes = 0
        self.size_fxn = os.path.getsize
        self.mutex = threading.Lock()
        clear = bool(clear_fspath)
        for path in (index_fspath, data_fspath):
            if clear or not os.path.exists(path):
                open(path, "wb").close()
        if clear:
            return
        self.item_count = self.size_fxn(index_fspath) // 16
        self.total_bytes = self.size_fxn(data_fspath)

    def _held(self):
        return self.mutex if self._locked else nullcontext()

    def _path(self, name):
        value = getattr(self, name)
        _check_path_type(name, value)
        return value

    def index_size(self):
        with self._held():
            return self.size_fxn(self.index_fspath)

    def data_size(self):
        with self._held():
            return self.size_fxn(self.data_fspath)

    def insert_bytes(self, target_bytes):
        with self._held():
            view = _payload(target_bytes)
            size_bytes = number_codec.serialize_int(view.nbytes)
            total = self.total_bytes
            offset_bytes = number_codec.serialize_int(total)
            count = operator.index(self.item_count)
            index_path, data_path = self._path("index_fspath"), self._path("data_fspath")
            _append(index_path, data_path, view, offset_bytes + size_bytes, 16 * count, total)
            self.total_bytes = total + view.nbytes
            self.item_count = count + 1
            return count

    def batch_insert_bytes(self, target_bytes_L1):
        with self._held():
            index_path, data_path = self._path("index_fspath"), self._path("data_fspath")
            views, entries, running = [], [], 0
            payload_refused = False
            try:
                total = operator.index(self.total_bytes)
                count = operator.index(self.item_count)
                n = len(target_bytes_L1)
                for i in range(n):
                    item = target_bytes_L1[i]
                    try:
                        view = _payload(item)
                    except Exception:
                        payload_refused = True
                        raise
                    size_bytes = number_codec.serialize_int(view.nbytes)
                    offset_bytes = number_codec.serialize_int(total + running)
                    entries.append(offset_bytes + size_bytes)
                    views.append(view)
                    running += view.nbytes
            except Exception:
                if not payload_refused:
                    _create(index_path, data_path)
                raise
            _append(index_path, data_path, b"".join(views), b"".join(entries), 16 * count, total)
            self.total_bytes = total + running
            self.item_count = count + n
            return self.item_count - 1

    def read_index_bytes(self, offset, limit):
        with self._held():
            return _read(self._path("index_fspath"), operator.index(offset), operator.index(limit))

    def read_data_bytes(self, offset, limit):
        with self._held():
            return _read(self._path("data_fspath"), operator.index(offset), operator.index(limit))

    def select_id(self, item_id):
        with self._held():
            item_id = operator.index(item_id)
            if item_id < 0 or item_id >= operator.index(self.item_count):
                return ""
            entry = _read(self._path("index_fspath"), 16 * item_id, 16)
            data_path = self._path("data_fspath")
            offset = operator.index(number_codec.deserialize_int(entry[0:8]))
            size = operator.index(number_codec.deserialize_int(entry[8:16]))
            return _read(data_path, offset, size)

    def select_id_range(self, id_lower_bound, id_upper_bound):
        with self._held():
            lo = operator.index(id_lower_bound)
            if lo < 0:
                return []
            hi = operator.index(id_upper_bound)
            if hi > operator.index(self.item_count) or lo >= hi:
                return []
            index_repr = _read(self._path("index_fspath"), 16 * lo, 16 * (hi - lo))
            data_path = self._path("data_fspath")
            fd = os.open(data_path, os.O_RDONLY | os.O_CLOEXEC)
            try:
                result = []
                for i in range(hi - lo):
                    at = 16 * i
                    offset = number_codec.deserialize_int(index_repr[at : at + 8])
                    size = number_codec.deserialize_int(index_repr[at + 8 : at + 16])
                    n = _span(fd, offset, size, data_path)
                    result.append(_pread(fd, n, offset) if n else b"")
                return result
            finally:
                os.close(fd)

    def remove_last_k(self, k):
        with self._held():
            k = operator.index(k)
            if k <= 0:
                return 0
            count = operator.index(self.item_count)
            if k > count:
                return 0
            keep = count - k
            total = operator.index(self.total_bytes)
            index_path, data_path = self._path("index_fspath"), self._path("data_fspath")
            ix = os.open(index_path, os.O_RDWR | os.O_CLOEXEC)
            try:
                entry = _pread(ix, 16, 16 * keep) if 16 * keep < 2**63 else b""
                if len(entry) < 16:
                    return 0
                offset = operator.index(number_codec.deserialize_int(entry[0:8]))
                if offset < 0 or offset > total:
                    return 0
                os.ftruncate(ix, 16 * keep)
            finally:
                os.close(ix)
            self.item_count = keep
            dt = os.open(data_path, os.O_RDWR | os.O_CLOEXEC)
            try:
                os.ftruncate(dt, offset)
            finally:
                os.close(dt)
            self.total_bytes = offset
            return keep


class variable_bytes_array_solo(variable_bytes_array):
    _locked = False


def make_vba(base_path, cls=variable_bytes_array):
    text = format(base_path, "")
    return cls(text + ".index", text + ".data", False)


# ---- the entry reader ----------------------------------------------------------------

# A request that exceeds what a regular file still holds by more than
# max(buffer_size, _HOPELESS) ends the reader without reading.
_HOPELESS = 1 << 20


def read_bytes(fp, num_bytes, buffer_size):
    return fp.read(num_bytes if num_bytes >= buffer_size else buffer_size)


def _hopeless(fp, request, buffer_size):
    """Whether `request` asks a regular file for far more than it holds."""
    if request <= max(buffer_size, _HOPELESS):
        return False
    try:
        st = os.fstat(fp.fileno())
    except Exception:
        return False
    if not stat.S_ISREG(st.st_mode):
        return False
    return request - max(0, st.st_size - fp.tell()) > max(buffer_size, _HOPELESS)


class forward_reader:
    def __init__(self, file_name, buffer_size):
        self.file_name = file_name
        self.buffer_size = buffer_size
        self.buffer_index = 0
        self.entry_size = -1
        self.fp = open(file_name, "rb")
        self.buffer = self.fp.read(buffer_size)
        self.iter_complete = False

    def _refill(self, missing):
        buffer_size = self.buffer_size
        if _hopeless(self.fp, max(missing, buffer_size), buffer_size):
            return False
        data = read_bytes(self.fp, missing, buffer_size)
        if len(data) < missing:
            return False
        if self.buffer_index > 0:
            self.buffer = self.buffer[self.buffer_index :]
            self.buffer_index = 0
        self.buffer = self.buffer + data
        return True

    def has_next(self):
        if self.iter_complete:
            return False
        if self.entry_size > -1:
            return True
        if len(self.buffer) - self.buffer_index < 8:
            if not self._refill(self.buffer_index + 8 - len(self.buffer)):
                self.iter_complete = True
                return False
        at = self.buffer_index
        length = number_codec.deserialize_int(self.buffer[at : at + 8])
        self.buffer_index = at + 8
        if length < 0:
            self.iter_complete = True
            return False
        if len(self.buffer) - self.buffer_index < length:
            if not self._refill(self.buffer_index + length - len(self.buffer)):
                self.iter_complete = True
                return False
        self.entry_size = length
        return True

    def get_next(self):
        if not self.has_next():
            return [-1, -1]
        result = [self.buffer_index, self.entry_size]
        self.buffer_index += self.entry_size
        self.entry_size = -1
        return result

    def get_next_str(self):
        start, length = self.get_next()
        if length == -1:
            return b""
        return self.buffer[start : start + length]
