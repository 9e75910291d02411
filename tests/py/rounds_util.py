"""A piece of work repeated on a thread of its own, that can be held between two rounds."""
import threading


class Rounds:
    """Calls `one_round` again and again on a thread of its own, so that other work can be
    done while it runs. pause() holds the thread between two rounds, where whatever a round
    opens is closed again on both sides; resume() lets it go on. An exception ends the thread
    and is kept in `failures`."""

    def __init__(self, one_round):
        self._one_round = one_round
        self._cv = threading.Condition()
        self._hold = self._stop = self._between = False
        self.started = self.done = 0
        self.failures = []
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        try:
            while True:
                with self._cv:
                    self._between = True
                    self._cv.notify_all()
                    if not self._cv.wait_for(lambda: self._stop or not self._hold, 600):
                        raise AssertionError("held for ten minutes")
                    self._between = False
                    if self._stop:
                        return
                    self.started += 1
                    self._cv.notify_all()
                self._one_round()
                with self._cv:
                    self.done += 1
        except Exception as e:
            with self._cv:
                self.failures.append(repr(e))
                self._cv.notify_all()

    def _wait(self, what, ready, timeout):
        with self._cv:
            ok = self._cv.wait_for(lambda: ready() or self.failures, timeout)
            assert not self.failures, self.failures
            assert ok, f"no {what} within {timeout} s"

    def pause(self, rounds=0, timeout=120):
        """Returns once `rounds` rounds are done in all and the thread waits between two."""
        self._wait(f"{rounds} rounds", lambda: self.done >= rounds, timeout)
        with self._cv:
            self._hold = True
        self._wait("pause", lambda: self._between, timeout)

    def resume(self, timeout=120):
        """Returns once the next round has begun."""
        with self._cv:
            self._hold = False
            begun = self.started
            self._cv.notify_all()
        self._wait("new round", lambda: self.started > begun, timeout)

    def stop(self, timeout=120):
        with self._cv:
            self._stop = True
            self._cv.notify_all()
        self._thread.join(timeout)
        assert not self._thread.is_alive(), "the round in progress did not end"
