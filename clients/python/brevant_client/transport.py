"""A byte stream over a TCP or TLS socket, read by one thread while others
write.

The socket is non-blocking and every wait is a poll, so reads and writes
have deadlines of their own, and close() wakes a waiting reader or writer
through a socket pair. An SSL object must not be used by two threads at
once, so with TLS each read and write call holds a lock, released while
waiting.
"""

import contextlib
import select
import socket
import ssl
import threading
import time

from .errors import ConnectionLost


class Closed(Exception):
    """close() was called while waiting."""


class Transport:
    _RECV_CHUNK = 256 * 1024
    _RECV_MAX = 1 << 20
    _SEND_CHUNK = 256 * 1024

    def __init__(self, sock):
        self._sock = sock
        self._tls = isinstance(sock, ssl.SSLSocket)
        self._ssl_lock = threading.Lock() if self._tls else contextlib.nullcontext()
        self._send_lock = threading.Lock()
        self._wake_r, self._wake_w = socket.socketpair()
        self._wake_r.setblocking(False)
        self._wake_w.setblocking(False)
        sock.setblocking(False)
        self._buf = bytearray()
        self._pos = 0
        self._closed = False

    # -- waiting

    def _wait(self, events, deadline):
        if self._closed:
            raise Closed()
        poller = select.poll()
        poller.register(self._sock.fileno(), events)
        poller.register(self._wake_r.fileno(), select.POLLIN)
        while True:
            if deadline is None:
                wait_ms = None
            else:
                wait_ms = (deadline - time.monotonic()) * 1000
                if wait_ms <= 0:
                    raise TimeoutError()
            try:
                ready = poller.poll(wait_ms)
            except InterruptedError:
                continue
            if any(fd == self._wake_r.fileno() for fd, _ in ready):
                raise Closed()
            if ready:
                return

    # -- reading (one thread at a time)

    def _fill(self, deadline, want):
        while True:
            try:
                with self._ssl_lock:
                    data = self._sock.recv(min(max(want, self._RECV_CHUNK), self._RECV_MAX))
            except (BlockingIOError, ssl.SSLWantReadError):
                self._wait(select.POLLIN, deadline)
                continue
            except ssl.SSLWantWriteError:
                self._wait(select.POLLOUT, deadline)
                continue
            except OSError as e:
                if self._closed:
                    raise Closed() from None
                raise ConnectionLost(f"reading from the server failed: {e}") from None
            if not data:
                raise ConnectionLost("the server closed the connection")
            if self._pos and self._pos == len(self._buf):
                self._buf.clear()
                self._pos = 0
            self._buf += data
            return

    def read_exact(self, n, deadline):
        """n bytes; waits until deadline (monotonic time, None: for ever).
        Raises TimeoutError, ConnectionLost or Closed."""
        while len(self._buf) - self._pos < n:
            self._fill(deadline, n - (len(self._buf) - self._pos))
        with memoryview(self._buf) as view:
            out = bytes(view[self._pos:self._pos + n])
        self._pos += n
        if self._pos == len(self._buf):
            self._buf.clear()
            self._pos = 0
        elif self._pos > self._RECV_MAX:
            del self._buf[:self._pos]
            self._pos = 0
        return out

    # -- writing (any thread; whole frames take turns)

    def send_all(self, data, deadline):
        """Writes all of data. Raises TimeoutError (part of data may have gone
        out), ConnectionLost or Closed."""
        view = memoryview(data)
        with self._send_lock:
            sent = 0
            while sent < len(view):
                chunk = view[sent:sent + self._SEND_CHUNK]
                try:
                    with self._ssl_lock:
                        if self._closed:
                            raise Closed()
                        # After a want-write, TLS needs the same bytes again: the
                        # chunk is cut from the same place until it goes.
                        n = self._sock.send(chunk)
                except (BlockingIOError, ssl.SSLWantWriteError):
                    self._wait(select.POLLOUT, deadline)
                    continue
                except ssl.SSLWantReadError:
                    self._wait(select.POLLIN | select.POLLOUT, deadline)
                    continue
                except OSError as e:
                    if self._closed:
                        raise Closed() from None
                    raise ConnectionLost(f"writing to the server failed: {e}") from None
                sent += n

    # -- ending

    def wake(self):
        """Makes every wait, now and later, raise Closed."""
        self._closed = True
        with contextlib.suppress(OSError):
            self._wake_w.send(b"\0")

    def close(self):
        """Wakes any waiter and closes the socket; only the reading thread, or
        any thread when there is no reader, may call it."""
        self.wake()
        with self._send_lock:
            with contextlib.suppress(OSError):
                self._sock.shutdown(socket.SHUT_RDWR)
            with self._ssl_lock:
                self._sock.close()
            self._wake_r.close()
            self._wake_w.close()
