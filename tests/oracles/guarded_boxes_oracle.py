"""Plain-Python version of lib_dsa.guarded_boxes.

The reference the differential tests compare the native classes against, and
the plain-Python peer of the concurrency benchmark. Same module bindings and
fields as the native module: `threading` is looked up when an instance is made,
and every operation reads its fields from the instance under the lock it finds
in `mutex`.
"""
import threading


class threadable_queue:
    def __init__(self):
        self.mutex = threading.Lock()
        self.in_buf = []
        self.out_buf = []

    def size(self):
        with self.mutex:
            return len(self.in_buf) + len(self.out_buf)

    def push(self, value):
        with self.mutex:
            self.out_buf.append(value)
            return True

    def poll(self):
        with self.mutex:
            in_buf = self.in_buf
            if not in_buf:
                out_buf = self.out_buf
                while out_buf:
                    in_buf.append(out_buf.pop())
                if not in_buf:
                    return None
            return in_buf.pop()


def _data_map_size(self):
    with self.mutex:
        return len(self.data_map)


def _data_map_list(self):
    """A dict's keys, a list's elements."""
    with self.mutex:
        return list(self.data_map)


class threadable_hmap:
    def __init__(self):
        self.mutex = threading.Lock()
        self.data_map = {}

    size = _data_map_size

    def get(self, key):
        with self.mutex:
            data_map = self.data_map
            if key not in data_map:
                return None
            return data_map[key]

    def set(self, key, value):
        with self.mutex:
            self.data_map[key] = value
            return True

    def remove(self, key):
        with self.mutex:
            data_map = self.data_map
            if key not in data_map:
                return False
            del data_map[key]
            return True

    keys = _data_map_list


class threadable_vec:
    def __init__(self):
        self.mutex = threading.Lock()
        self.data_map = []

    size = _data_map_size

    def get(self, key):
        with self.mutex:
            data_map = self.data_map
            if key >= len(data_map) or key < 0:
                return None
            return data_map[key]

    def set(self, key, value):
        with self.mutex:
            data_map = self.data_map
            if key >= len(data_map) or key < 0:
                return None
            data_map[key] = value
            return True

    def remove(self, key):
        with self.mutex:
            data_map = self.data_map
            if key >= len(data_map) or key < 0:
                return None
            data_map[key] = None
            return True

    keys = _data_map_list
