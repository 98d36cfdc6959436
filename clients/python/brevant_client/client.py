"""The Brevant client: one TCP (or TLS) connection, which is one session.

Threads: after the handshake a reader thread takes every message, hands
answers to their callers by id and pushes to the callback handlers (run one
at a time on a dispatcher thread of their own, so a handler may call the
client) or to the queue that next_push reads. Any thread may call; calls
from several threads go out in turn, and the server answers them in the
order they were sent.
"""

import itertools
import logging
import queue
import socket
import ssl
import threading
import time

from . import framing
from .errors import (BrevantError, CallTimeout, ConnectionLost, FatalError, FrameError,
                     RemoteError, ServerBusy)
from .packet import ApplyResult, BatchResult, CallResult, Field, Packet, Push, parse_datetime
from .transport import Closed, Transport

log = logging.getLogger("brevant_client")

DEFAULT_PORT = 211
PROTOCOL = 1
_SERVER_CLASS = "TServerMethods1"

# Markers in the queues: the connection ended; the dispatcher is to stop.
_ENDED = object()
_STOP = object()


def _fresh(error):
    # One stored failure, raised to several threads: each gets its own instance.
    return type(error)(*error.args)


def _remote_error(message):
    error = message.get("error")
    if not isinstance(error, dict):
        return RemoteError("Exception", repr(error))
    return RemoteError(error.get("class", "Exception"), error.get("message", ""))


def _fatal_error(message):
    error = message.get("error")
    if not isinstance(error, dict):
        error = {}
    error_class = error.get("class", "EProtocolError")
    kind = ServerBusy if error_class == "EServerBusy" else FatalError
    return kind(error_class, error.get("message", ""))


def _is_fatal(message):
    return message.get("fatal") is True or ("error" in message and message.get("id", 0) is None)


class _Pending:
    __slots__ = ("id", "messages")

    def __init__(self, request_id):
        self.id = request_id
        self.messages = queue.SimpleQueue()


class Client:
    """A session on a Brevant server.

    host, port: where the server listens. tls: wrap the connection in TLS,
    checking the server's certificate against ca_file (or the system's
    authorities) and its name against server_hostname (default: host);
    ssl_context: a ready context instead (implies tls); client_cert and
    client_key: a certificate to present. connect_timeout: seconds for the
    connection, TLS and the handshake. timeout: seconds to wait for an answer,
    or for each further message of a streamed answer, None for ever (a call
    may pass its own). stream: have every read of the session answered in
    pieces.
    max_frame_bytes, max_message_bytes: the largest frame and message taken
    from the server. compress_level: zlib level for messages sent compressed.
    frame_timeout: seconds for the rest of a frame once its first byte came.
    """

    def __init__(self, host="127.0.0.1", port=DEFAULT_PORT, *, tls=False, ca_file=None,
                 ssl_context=None, client_cert=None, client_key=None, server_hostname=None,
                 connect_timeout=10.0, timeout=120.0, stream=False,
                 max_frame_bytes=framing.Limits.max_frame_bytes,
                 max_message_bytes=framing.Limits.max_message_bytes, compress_level=1,
                 frame_timeout=60.0):
        self._options = dict(host=host, port=port, tls=tls, ca_file=ca_file,
                             ssl_context=ssl_context, client_cert=client_cert,
                             client_key=client_key, server_hostname=server_hostname,
                             connect_timeout=connect_timeout, timeout=timeout, stream=stream,
                             max_frame_bytes=max_frame_bytes,
                             max_message_bytes=max_message_bytes,
                             compress_level=compress_level, frame_timeout=frame_timeout)
        self.host = host
        self.port = port
        self.timeout = timeout
        self._limits = framing.Limits(max_frame_bytes, max_message_bytes)
        self._compress_level = compress_level
        self._frame_timeout = frame_timeout
        self._lock = threading.Lock()
        self._ids = itertools.count(1)
        self._pending = {}       # id -> _Pending, GUARDED_BY(_lock)
        self._abandoned = set()  # ids whose answers are dropped, GUARDED_BY(_lock)
        self._handlers = {}      # callback id -> handler, GUARDED_BY(_lock)
        self._failure = None     # why the connection ended, GUARDED_BY(_lock)
        self._closing = False
        self._pushes = queue.Queue()
        self._dispatch = None    # queue of (handler, push) for the dispatcher
        self._dispatcher = None
        self._reader = None
        self.session_id = None
        self.server_version = None
        self.compress_more_than = None
        self.stream = False

        deadline = time.monotonic() + connect_timeout
        sock = self._connect(host, port, connect_timeout)
        try:
            if tls or ssl_context is not None:
                sock = self._wrap_tls(sock, host, ssl_context, ca_file, client_cert, client_key,
                                      server_hostname, deadline)
        except BaseException:
            sock.close()
            raise
        self._transport = Transport(sock)
        try:
            self._handshake(stream, deadline)
        except BaseException:
            self._transport.close()
            raise
        self._reader = threading.Thread(target=self._read_loop, daemon=True,
                                        name=f"brevant-reader-{self.session_id}")
        self._reader.start()

    # -- connecting

    @staticmethod
    def _connect(host, port, timeout):
        try:
            sock = socket.create_connection((host, port), timeout=timeout)
        except socket.timeout:
            raise ConnectionLost(f"no connection to {host}:{port} within {timeout} s") from None
        except OSError as e:
            raise ConnectionLost(f"cannot connect to {host}:{port}: {e}") from None
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return sock

    @staticmethod
    def _wrap_tls(sock, host, context, ca_file, client_cert, client_key, server_hostname,
                  deadline):
        if context is None:
            context = ssl.create_default_context(ssl.Purpose.SERVER_AUTH, cafile=ca_file)
            if client_cert:
                context.load_cert_chain(client_cert, client_key)
        sock.settimeout(max(0.001, deadline - time.monotonic()))
        try:
            return context.wrap_socket(sock, server_hostname=server_hostname or host)
        except socket.timeout:
            raise ConnectionLost(f"no TLS handshake with {host} in time") from None
        except ssl.SSLError:
            raise
        except OSError as e:
            raise ConnectionLost(f"TLS handshake with {host} failed: {e}") from None

    def _handshake(self, stream, deadline):
        hello = {"hello": "Brevant", "protocol": PROTOCOL}
        if stream:
            hello["stream"] = True
        send_error = None
        try:
            self._transport.send_all(framing.encode_frame(framing.dump_message(hello)), deadline)
        except TimeoutError:
            raise ConnectionLost("the hello could not be sent in time") from None
        except ConnectionLost as e:
            # A server over its caps may have answered and closed already: read
            # what it said before giving up.
            send_error = e
        try:
            answer = self._read_message(deadline)
        except TimeoutError:
            raise ConnectionLost("no answer to the hello in time") from None
        except ConnectionLost:
            if send_error is not None:
                raise send_error from None
            raise
        if _is_fatal(answer):
            raise _fatal_error(answer)
        if "error" in answer:
            raise FatalError(*_remote_error(answer).args)
        if answer.get("hello") != "Brevant" or answer.get("protocol") != PROTOCOL:
            raise FrameError(f"unexpected answer to the hello: {answer!r}"[:300])
        self.session_id = answer.get("session")
        self.server_version = answer.get("server")
        threshold = answer.get("compressMoreThan")
        self.compress_more_than = threshold if isinstance(threshold, int) else None
        self.stream = answer.get("stream") is True

    # -- reading

    def _read_message(self, first_deadline):
        """The next message; waits for its first byte until first_deadline
        (None: for ever) and for the rest up to frame_timeout."""
        t = self._transport
        first = t.read_exact(1, first_deadline)
        rest = time.monotonic() + self._frame_timeout
        try:
            header = first + t.read_exact(framing.HEADER_SIZE - 1, rest)
            flags, length = framing.check_header(header, self._limits)
            payload = t.read_exact(length, time.monotonic() + self._frame_timeout)
        except TimeoutError:
            raise ConnectionLost("a frame from the server stalled part way") from None
        return framing.parse_message(framing.decode_payload(flags, payload, self._limits))

    def _read_loop(self):
        try:
            while True:
                self._route(self._read_message(None))
        except Closed:
            failure = ConnectionLost("closed by the client")
        except BrevantError as e:
            failure = e
        except Exception as e:  # a fault here must still release every waiter
            log.exception("reader failed")
            failure = ConnectionLost(f"the reader failed: {e!r}")
        self._end(failure)

    def _route(self, message):
        if "push" in message and "id" not in message:
            self._on_push(message["push"])
            return
        if _is_fatal(message):
            raise _fatal_error(message)
        request_id = message.get("id")
        final = message.get("partial") is not True
        with self._lock:
            pending = self._pending.get(request_id)
            if pending is not None:
                if final:
                    del self._pending[request_id]
                pending.messages.put(message)
            elif request_id in self._abandoned:
                if final:
                    self._abandoned.discard(request_id)
            else:
                log.warning("dropped a message for unknown request id %r", request_id)

    def _on_push(self, body):
        if not isinstance(body, dict):
            log.warning("dropped a malformed push %r", body)
            return
        push = Push.from_json(body)
        with self._lock:
            handler = self._handlers.get(push.callback_id)
            if push.dropped:
                self._handlers.pop(push.callback_id, None)
        if handler is None:
            self._pushes.put(push)
            return
        if self._dispatcher is None:
            self._dispatch = queue.SimpleQueue()
            self._dispatcher = threading.Thread(target=self._dispatch_loop, daemon=True,
                                                name=f"brevant-pushes-{self.session_id}")
            self._dispatcher.start()
        self._dispatch.put((handler, push))

    def _dispatch_loop(self):
        while True:
            item = self._dispatch.get()
            if item is _STOP:
                return
            handler, push = item
            try:
                handler(push)
            except Exception:
                log.exception("callback handler for %r failed", push.callback_id)

    def _end(self, failure):
        """The connection is over: fails every waiter and closes the socket."""
        with self._lock:
            if self._failure is None:
                self._failure = failure
            pending = list(self._pending.values())
            self._pending.clear()
        for p in pending:
            p.messages.put(_ENDED)
        self._pushes.put(_ENDED)
        if self._dispatch is not None:
            self._dispatch.put(_STOP)
        self._transport.close()

    def _raise_failure(self):
        with self._lock:
            failure = self._failure
        raise _fresh(failure)

    # -- requests

    def _send(self, request, timeout):
        """Sends a request (its id added) and returns its _Pending."""
        with self._lock:
            if self._failure is not None:
                failure = self._failure
            else:
                failure = None
                request_id = next(self._ids)
                pending = _Pending(request_id)
                self._pending[request_id] = pending
        if failure is not None:
            raise _fresh(failure)
        try:
            members = {"id": request_id}
            members.update((k, v) for k, v in request.items() if k != "id")
            data = framing.encode_frame(framing.dump_message(members), self.compress_more_than,
                                        self._compress_level)
        except BaseException:
            with self._lock:
                self._pending.pop(request_id, None)
            raise
        try:
            self._transport.send_all(data, None if timeout is None else time.monotonic() + timeout)
        except TimeoutError:
            # Part of the frame may be out: the stream cannot go on.
            self._abort(ConnectionLost(f"a request could not be sent within {timeout} s"))
        except (ConnectionLost, Closed):
            # The reader sees why (a fatal error may be waiting to be read) and
            # fails the request; give it a moment before closing.
            if self._reader is not None:
                self._reader.join(5.0 if timeout is None else min(timeout, 5.0))
            self._abort(ConnectionLost("the connection broke while sending a request"))
        return pending

    def _abort(self, failure):
        with self._lock:
            if self._failure is None:
                self._failure = failure
        self._transport.wake()

    def _next(self, pending, timeout):
        """The next message of a request's answer."""
        try:
            message = pending.messages.get(timeout=timeout)
        except queue.Empty:
            self._abandon(pending.id)
            raise CallTimeout(f"no answer to request {pending.id} within {timeout} s") from None
        if message is _ENDED:
            self._raise_failure()
        return message

    def _abandon(self, request_id):
        with self._lock:
            if self._pending.pop(request_id, None) is not None:
                self._abandoned.add(request_id)

    def _timeout(self, timeout):
        return self.timeout if timeout is None else timeout

    def request(self, request, *, timeout=None):
        """Sends a request object (an id is added) and returns the answer; the
        pieces of a streamed answer come back joined into one. Raises
        RemoteError for an error answer."""
        timeout = self._timeout(timeout)
        pending = self._send(request, timeout)
        message = self._next(pending, timeout)
        if message.get("partial") is True and "error" not in message:
            first = message
            rows = list(first["result"].get("rows") or [])
            while message.get("partial") is True and "error" not in message:
                message = self._next(pending, timeout)
                if "error" not in message:
                    rows.extend(message["result"].get("rows") or [])
            if "error" not in message:
                result = dict(first["result"], rows=rows)
                if "more" in message["result"]:
                    result["more"] = message["result"]["more"]
                message = {"id": first["id"], "result": result}
        if "error" in message:
            raise _remote_error(message)
        return message

    # -- server methods

    def call_with_refs(self, method, *params, timeout=None):
        """A server method ("TServerMethods1.EchoString", or "EchoString" for a
        method of TServerMethods1) with its parameters in call order; returns
        the result and the new values of by-reference parameters."""
        if "." not in method:
            method = f"{_SERVER_CLASS}.{method}"
        message = self.request({"method": method, "params": list(params)}, timeout=timeout)
        return CallResult(message.get("result"), message.get("byRef"))

    def call(self, method, *params, timeout=None):
        """A server method's result; see call_with_refs."""
        return self.call_with_refs(method, *params, timeout=timeout).result

    def echo_string(self, value):
        return self.call("TServerMethods1.EchoString", value)

    def reverse_string(self, value):
        return self.call("TServerMethods1.ReverseString", value)

    def get_server_time(self):
        """The database server's time, as a datetime."""
        return parse_datetime(self.call("TServerMethods1.GetServerTime"))

    def get_db_list(self):
        """The names of the term databases ("2014-2015学年第2学期", ...)."""
        return self.call("TServerMethods1.GetDBList")

    def set_db(self, connection, term):
        """Opens the term database named term on connection "DBCon" or "DBCon2"."""
        self.call("TServerMethods1.SetDB", connection, term)

    def set_db_close(self, connection):
        self.call("TServerMethods1.SetDBClose", connection)

    def set_client_id(self, client_id):
        """The callback id under which this session pushes database events."""
        self.call("TServerMethods1.SetClientId", client_id)

    def set_sql(self, dataset, sql, key_fields="", update_table=""):
        self.call("TServerMethods1.SetSQL", dataset, sql, key_fields, update_table)

    def set_conditions(self, dataset, condition, order_by=""):
        self.call("TServerMethods1.SetConditions", dataset, condition, order_by)

    def batch(self, deltas, *, timeout=None):
        """Applies several providers' deltas in one transaction
        (CDSApplyUpdates). deltas: (provider, delta) pairs, a delta being a
        Delta, its JSON object or None."""
        pairs = list(deltas)
        providers = [provider for provider, _ in pairs]
        sent = [d.to_json() if hasattr(d, "to_json") else d for _, d in pairs]
        refs = self.call_with_refs("TServerMethods1.CDSApplyUpdates", sent, providers,
                                   timeout=timeout).by_ref or {}
        returned = refs.get("vDeltaArray")
        if not isinstance(returned, list):
            raise FrameError(f"CDSApplyUpdates gave no vDeltaArray: {refs!r}"[:300])
        return BatchResult(providers, returned)

    # -- built-in requests

    def list_methods(self):
        return self.call("Session.ListMethods")

    def list_providers(self):
        return self.call("Session.ListProviders")

    def register_callback(self, callback_id, channels, handler=None):
        """Listens on channels (a name or a list of names) under callback_id on
        this connection. Its pushes go to handler(push), called on a thread of
        the client's own, or, without a handler, to next_push. Registering an
        id again replaces its channels and handler."""
        if isinstance(channels, str):
            channels = [channels]
        channels = list(channels)
        with self._lock:
            previous = self._handlers.get(callback_id)
            if handler is None:
                self._handlers.pop(callback_id, None)
            else:
                self._handlers[callback_id] = handler
        try:
            return self.call("Session.RegisterCallback", callback_id, channels)
        except BrevantError:
            with self._lock:
                if previous is None:
                    self._handlers.pop(callback_id, None)
                else:
                    self._handlers[callback_id] = previous
            raise

    def unregister_callback(self, callback_id):
        """Removes this connection's registration of callback_id; whether
        there was one."""
        removed = self.call("Session.UnregisterCallback", callback_id)
        with self._lock:
            self._handlers.pop(callback_id, None)
        return removed

    def next_push(self, timeout=None):
        """The next push of a callback registered without a handler, or None
        when none came within timeout seconds (None: wait for ever). Raises
        the connection's failure once it has ended and every push before that
        was taken."""
        try:
            push = self._pushes.get(timeout=timeout)
        except queue.Empty:
            return None
        if push is _ENDED:
            self._pushes.put(_ENDED)  # for the next caller
            self._raise_failure()
        return push

    def iter_pushes(self):
        """Pushes as they come, until the client is closed."""
        while True:
            try:
                yield self.next_push()
            except ConnectionLost:
                if self._closing:
                    return
                raise

    def callback_connection(self):
        """A new connection with the same settings, a session of its own, for
        callbacks only (or anything else)."""
        return Client(**self._options)

    # -- providers

    def read(self, provider, params=None, *, command_text=None, rows=-1, stream=True,
             timeout=None):
        """Reads a provider's data packet: all rows (rows=-1) or a portion of
        rows (then more says whether the dataset holds more, and the next read
        goes on after them). params: parameter values by name, kept by the
        session. stream asks for the answer in pieces, which are joined here."""
        with self.iter_read(provider, params, command_text=command_text, rows=rows,
                            stream=stream, timeout=timeout) as reading:
            collected = list(reading)
            return Packet(reading.fields, collected, reading.read_only, reading.more,
                          reading.pieces)

    def iter_read(self, provider, params=None, *, command_text=None, rows=-1, stream=True,
                  timeout=None):
        """Reads like read, but returns a RowStream over the rows as the pieces
        arrive; its fields are known once it is returned. Close it (or use it
        in a with statement) to drop what it did not take."""
        request = {"provider": provider, "op": "read", "params": params or {}, "rows": rows}
        if command_text is not None:
            request["commandText"] = command_text
        if stream:
            request["stream"] = True
        timeout = self._timeout(timeout)
        return RowStream(self, self._send(request, timeout), timeout)

    def apply(self, provider, delta, *, max_errors=-1, timeout=None):
        """Applies a delta (a Delta or its JSON object); max_errors -1 for no
        limit, 0 to stop at the first failure."""
        if hasattr(delta, "to_json"):
            delta = delta.to_json()
        answer = self.request({"provider": provider, "op": "apply", "delta": delta,
                               "maxErrors": max_errors}, timeout=timeout)
        return ApplyResult.from_json(answer.get("result") or {})

    def execute(self, provider, command_text=None, params=None, *, timeout=None):
        """Runs a command text through a provider (FIB$COMMIT, FIB$ROLLBACK,
        FIB$GET_INTRANSACTION, or SQL); returns the output parameters by name."""
        request = {"provider": provider, "op": "execute", "params": params or {}}
        if command_text is not None:
            request["commandText"] = command_text
        return self.request(request, timeout=timeout).get("result")

    def get_params(self, provider):
        """The provider's parameters: [{"name": ..., "kind": ...}, ...]."""
        return self.request({"provider": provider, "op": "getParams"}).get("result")

    # -- ending

    @property
    def closed(self):
        with self._lock:
            return self._failure is not None

    @property
    def failure(self):
        """Why the connection ended, or None while it is up."""
        with self._lock:
            return self._failure

    def close(self):
        """Ends the session. Calls still waiting raise ConnectionLost."""
        self._closing = True
        self._abort(ConnectionLost("closed by the client"))
        current = threading.current_thread()
        if self._reader is not None and self._reader is not current:
            self._reader.join()
        if self._dispatcher is not None and self._dispatcher is not current:
            self._dispatcher.join()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        state = "closed" if self.closed else "open"
        return f"<brevant_client.Client {self.host}:{self.port} session {self.session_id} {state}>"


class RowStream:
    """The rows of a read as its pieces arrive.

    fields, names and read_only are known from the first piece; more once
    the last piece was taken; pieces counts the messages taken so far. An
    error part way (the server failed while fetching) is raised by the
    iteration after the rows of the earlier pieces; those rows are not a
    packet and should be dropped.
    """

    def __init__(self, client, pending, timeout):
        self._client = client
        self._pending = pending
        self._timeout = timeout
        self._done = False
        self.more = None
        self.pieces = 0
        try:
            first = self._take()
        except BaseException:
            self.close()
            raise
        self.fields = [Field.from_json(f) for f in first.get("fields") or []]
        self.names = [f.name for f in self.fields]
        self.read_only = first.get("readOnly", False)

    def _take(self):
        message = self._client._next(self._pending, self._timeout)
        self.pieces += 1
        if "error" in message:
            self._done = True
            raise _remote_error(message)
        result = message.get("result")
        if not isinstance(result, dict):
            self._done = True
            raise FrameError(f"a read answered without a packet: {message!r}"[:300])
        self._rows = iter(result.get("rows") or [])
        if message.get("partial") is not True:
            self._done = True
            self.more = bool(result.get("more", False))
        return result

    def __iter__(self):
        return self

    def __next__(self):
        while True:
            row = next(self._rows, _STOP)
            if row is not _STOP:
                return row
            if self._done:
                raise StopIteration
            self._take()

    def dicts(self):
        """The rows as dicts by field name."""
        for row in self:
            yield dict(zip(self.names, row))

    def close(self):
        """Drops the pieces not yet taken (the server still sends them)."""
        if not self._done:
            self._done = True
            self._rows = iter(())
            self._client._abandon(self._pending.id)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
