"""A list of functions mapped over a list of argument lists, one thread per item.

`map_reduce` makes one `temp_worker` thread per item, starts them all, joins
them all (in item order each time, with no time-out), then hands the results,
keyed by item index, to a reduce function on the calling thread. It finds
`temp_worker` in this module's namespace at each call, so a subclass bound
there is used. No lock is taken and nothing caps the number of threads; the
workers share only the result dict, each storing one key.
"""
import threading as threading
from typing import Any, Callable, Iterable, Sequence

class temp_worker(threading.Thread):
    """A thread that stores `map_fxn(*args)` under `thread_id` in `map_result_L1`.

    A real `threading.Thread` subclass: `start`, `join`, names and the thread
    exception hook are the base class's own. The four fields are ordinary
    instance attributes, read by `run` when it runs.
    """

    map_result_L1: dict[Any, Any]
    thread_id: Any
    map_fxn: Callable[..., Any]
    args: Iterable[Any]
    def __init__(
        self,
        map_result_L1: dict[Any, Any],
        thread_id: Any,
        map_fxn: Callable[..., Any],
        args: Iterable[Any],
    ) -> None:
        """Initialises the base `Thread` with its defaults (no target, no name), then sets the four fields in order.

        The thread is not started.
        """
    def run(self) -> None:
        """On the worker's thread: `map_result_L1[thread_id] = map_fxn(*args)`.

        Returns None. An exception ends the thread with nothing stored and goes
        to `threading.excepthook` (which prints it to standard error by default).
        """

def map_reduce(
    reduce_fxn: Callable[[dict[int, Any]], object],
    map_fxn_L1: Sequence[Callable[..., Any]],
    map_args_L1: Sequence[Iterable[Any]],
) -> None:
    """Runs `map_fxn_L1[i](*map_args_L1[i])` for every index i, each on a thread of its own, then `reduce_fxn(results)`.

    `results` is a new dict from index to the value returned (None included),
    in the order the calls returned; an index whose call raised is missing (the
    error goes to `threading.excepthook`, and the call goes on). `reduce_fxn`
    is called once, after every thread has been joined. Returns None whatever
    `reduce_fxn` returns. A `map_args_L1` shorter than `map_fxn_L1` raises
    IndexError before any thread starts; an error of `reduce_fxn` raises after
    every thread has finished. A map function that never returns blocks the
    call for good.
    """
