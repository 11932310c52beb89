"""Plain-Python version of lib_compute.fan_out.

The reference for the differential tests and the plain-Python peer of the
concurrency benchmark; `temp_worker` is found in the module globals when
map_reduce runs, as in the native module.
"""
import threading


class temp_worker(threading.Thread):
    def __init__(self, map_result_L1, thread_id, map_fxn, args):
        super().__init__()
        self.map_result_L1 = map_result_L1
        self.thread_id = thread_id
        self.map_fxn = map_fxn
        self.args = args

    def run(self):
        self.map_result_L1[self.thread_id] = self.map_fxn(*self.args)


def map_reduce(reduce_fxn, map_fxn_L1, map_args_L1):
    map_result_L1 = {}
    workers = []
    for i in range(len(map_fxn_L1)):
        workers.append(temp_worker(map_result_L1, i, map_fxn_L1[i], map_args_L1[i]))
    for i in range(len(map_fxn_L1)):
        workers[i].start()
    for i in range(len(map_fxn_L1)):
        workers[i].join()
    reduce_fxn(map_result_L1)
