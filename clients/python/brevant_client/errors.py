"""Exceptions of the Brevant client.

Every exception keeps its constructor arguments in ``args`` so that a
failure shared by several waiting threads can be raised to each as a fresh
instance.
"""


class BrevantError(Exception):
    """Base of every error this package raises."""


class RemoteError(BrevantError):
    """The server failed one request; the session stays open and usable.

    ``error_class`` is the server's ``class`` ("EArgumentError",
    "EFormatError", "ERangeError", "Exception", ...), ``message`` its text.
    """

    def __init__(self, error_class, message):
        super().__init__(error_class, message)
        self.error_class = error_class
        self.message = message

    def __str__(self):
        return f"{self.error_class}: {self.message}"


class FatalError(BrevantError):
    """The server declared the connection unusable and closed it.

    The client is closed too. Requests that were still waiting for their
    answer when it came were not carried out.
    """

    def __init__(self, error_class, message):
        super().__init__(error_class, message)
        self.error_class = error_class
        self.message = message

    def __str__(self):
        return f"{self.error_class} (fatal): {self.message}"


class ServerBusy(FatalError):
    """The fatal error ``EServerBusy``: over the server's connection caps, or
    its message memory stayed full. Try again later on a new connection."""


class ConnectionLost(BrevantError):
    """The connection ended without a fatal error from the server: closed by
    either side, reset, a deadline passed, or the server sent something this
    client cannot read (then the stream position is unknown)."""

    def __init__(self, reason):
        super().__init__(reason)
        self.reason = reason


class FrameError(ConnectionLost):
    """A frame or message from the server broke the framing rules or this
    client's limits; the connection is closed."""


class CallTimeout(BrevantError, TimeoutError):
    """No answer (or no next piece of a streamed answer) came in time.

    The session stays usable: whatever still arrives for that request is
    dropped. The request may nevertheless have been carried out.
    """
