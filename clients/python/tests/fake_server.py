"""A stand-in server on loopback for what the real one cannot be made to do
on demand: answer late, never answer the hello, or speak TLS.

It answers the hello, echoes TServerMethods1.EchoString and answers
"Test.Sleep" (params: seconds) after sleeping, one request at a time in
order, as the real server does.
"""

import socket
import struct
import threading
import time

from brevant_client import framing


class FakeServer:
    def __init__(self, *, answer_hello=True, tls_context=None):
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._answer_hello = answer_hello
        self._tls = tls_context
        self._connections = []
        self._stopping = False
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._thread.start()

    def _accept_loop(self):
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            self._connections.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    @staticmethod
    def _read_exact(conn, n):
        data = bytearray()
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise EOFError()
            data += chunk
        return bytes(data)

    def _read(self, conn):
        header = self._read_exact(conn, 5)
        _, length = struct.unpack(">BI", header)
        return framing.decode_frame(header + self._read_exact(conn, length))

    @staticmethod
    def _write(conn, message):
        conn.sendall(framing.encode_frame(framing.dump_message(message), 1024))

    def _serve(self, conn):
        try:
            if self._tls is not None:
                conn = self._tls.wrap_socket(conn, server_side=True)
                self._connections.append(conn)
            self._read(conn)
            if not self._answer_hello:
                while conn.recv(65536):
                    pass
                return
            self._write(conn, {"hello": "Brevant", "protocol": 1, "session": 1,
                               "server": "fake", "compressMoreThan": 1024, "stream": False})
            while True:
                request = self._read(conn)
                if request["method"] == "Test.Sleep":
                    time.sleep(request["params"][0])
                self._write(conn, {"id": request["id"], "result": request["params"][0]})
        except (EOFError, OSError):
            pass
        finally:
            conn.close()

    def close(self):
        self._listener.close()
        for conn in self._connections:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()
