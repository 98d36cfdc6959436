"""Fatal errors from the real server: a connection over its caps, and a frame
over its limit. Both end the connection and close the client."""

import os
import time
import unittest

from brevant_client import Client, ConnectionLost, FatalError, ServerBusy
from support import BrevantServer

FRAME_LIMIT = 65536


def setUpModule():
    global server
    server = BrevantServer(f"MaxConnectionsPerAddress=1\nMaxFrameBytes={FRAME_LIMIT}")


def tearDownModule():
    server.stop()


def connect():
    """A connection as soon as the server has let go of the previous one."""
    end = time.monotonic() + 5
    while True:
        try:
            return Client("127.0.0.1", server.port, connect_timeout=5, timeout=30)
        except ServerBusy:
            if time.monotonic() > end:
                raise
            time.sleep(0.02)


class Fatal(unittest.TestCase):
    def test_a_connection_over_the_cap_gets_server_busy(self):
        with connect() as first:
            for _ in range(3):
                with self.assertRaises(ServerBusy) as caught:
                    Client("127.0.0.1", server.port, connect_timeout=5)
                self.assertEqual(caught.exception.error_class, "EServerBusy")
                self.assertIn("at most 1", caught.exception.message)
            self.assertEqual(first.echo_string("unaffected"), "unaffected")
        with connect() as again:
            self.assertEqual(again.echo_string("served"), "served")

    def test_a_frame_over_the_limit_closes_the_client(self):
        client = connect()
        self.addCleanup(client.close)
        client.register_callback("py-fatal", "new_announce")
        # Random text: its compressed frame stays over the limit.
        with self.assertRaises(FatalError) as caught:
            client.echo_string(os.urandom(FRAME_LIMIT).hex())
        error = caught.exception
        self.assertNotIsInstance(error, ServerBusy)
        self.assertEqual(error.error_class, "EProtocolError")
        self.assertIn(f"exceeds the limit of {FRAME_LIMIT} bytes", error.message)
        self.assertTrue(client.closed)
        # Everything after it fails the same way, without touching the wire.
        for later in [lambda: client.echo_string("later"), lambda: client.next_push(1)]:
            with self.assertRaises(FatalError) as again:
                later()
            self.assertEqual(again.exception.message, error.message)
        client.close()
        self.assertIsInstance(client.failure, FatalError)

    def test_a_closed_client_refuses_calls(self):
        client = connect()
        client.close()
        with self.assertRaisesRegex(ConnectionLost, "closed by the client"):
            client.echo_string("x")


if __name__ == "__main__":
    unittest.main()
