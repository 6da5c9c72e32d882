"""The event log: one JSON object a line, appended and flushed line by line so a test can read
it while the simulator runs. Every line has "event" first and "time" (seconds since the epoch)."""

import json
import threading
import time


class EventLog:
    def __init__(self, path=None):
        self._lock = threading.Lock()
        self._file = open(path, "a", encoding="utf-8") if path else None

    def write(self, event, **fields):
        if self._file is None:
            return
        line = json.dumps(dict(event=event, time=round(time.time(), 6), **fields))
        with self._lock:
            self._file.write(line + "\n")
            self._file.flush()

    def close(self):
        with self._lock:
            if self._file is not None:
                self._file.close()
                self._file = None
