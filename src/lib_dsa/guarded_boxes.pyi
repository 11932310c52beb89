"""Containers that threads share: a FIFO queue, a hash map and a vector of slots.

Each operation is indivisible under the instance's own lock, the
`threading.Lock` in its `mutex` attribute (host code holding `with box.mutex:`
keeps every operation out). The state lives in ordinary instance attributes,
read when each operation runs, so host code may replace any of them.
"""
import threading as threading
from typing import Any, Hashable

class threadable_queue:
    """A first-in, first-out queue: `push` appends to `out_buf`, `poll` takes from `in_buf`."""

    mutex: threading.Lock
    in_buf: list[Any]
    out_buf: list[Any]
    def __init__(self) -> None:
        """Sets `mutex` to a new lock and both buffers to new empty lists."""
    def size(self) -> int:
        """The number of values queued (both buffers)."""
    def push(self, value: Any) -> bool:
        """Queues `value` last; returns True."""
    def poll(self) -> Any:
        """Takes the oldest value off the queue and returns it; None when the queue is empty."""

class threadable_hmap:
    """A dict under a lock: `data_map` holds the entries."""

    mutex: threading.Lock
    data_map: dict[Any, Any]
    def __init__(self) -> None:
        """Sets `mutex` to a new lock and `data_map` to a new empty dict."""
    def size(self) -> int:
        """The number of entries."""
    def get(self, key: Hashable) -> Any:
        """The value stored under `key`; None when there is none."""
    def set(self, key: Hashable, value: Any) -> bool:
        """Stores `value` under `key`; returns True. Raises TypeError for an unhashable key."""
    def remove(self, key: Hashable) -> bool:
        """Deletes the entry of `key`: True when there was one, False otherwise."""
    def keys(self) -> list[Any]:
        """A new list of the keys, in the dict's order."""

class threadable_vec:
    """A list of slots under a lock: `data_map` holds them; indices outside it are misses."""

    mutex: threading.Lock
    data_map: list[Any]
    def __init__(self) -> None:
        """Sets `mutex` to a new lock and `data_map` to a new empty list."""
    def size(self) -> int:
        """The number of slots."""
    def get(self, key: int) -> Any:
        """The value in slot `key`; None when `key` is negative or past the end."""
    def set(self, key: int, value: Any) -> bool | None:
        """Puts `value` in slot `key`: True, or None (nothing stored) when `key` is out of range."""
    def remove(self, key: int) -> bool | None:
        """Empties slot `key` (stores None there): True, or None when `key` is out of range."""
    def keys(self) -> list[Any]:
        """A new list of the slots' values."""
