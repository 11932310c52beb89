import threading as threading
from typing import Any, Callable, Iterable, Sequence

class temp_worker(threading.Thread):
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
    ) -> None: ...
    def run(self) -> None: ...

def map_reduce(
    reduce_fxn: Callable[[dict[int, Any]], object],
    map_fxn_L1: Sequence[Callable[..., Any]],
    map_args_L1: Sequence[Iterable[Any]],
) -> None: ...
