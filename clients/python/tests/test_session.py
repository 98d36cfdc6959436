"""The client against the real brevant program with a demo term database:
framing both ways, errors, server methods, streamed reads, applies,
batches and callback pushes."""

import os
import queue
import socket
import struct
import threading
import time
import unittest
import uuid

from brevant_client import Client, Delta, RemoteError
from brevant_client import framing
from support import TERM, BrevantServer
from test_framing import DOC_COMPRESSED_FRAME

ORDERS = 3000
OWNER = "张伟"  # provinces 11 and 12


def setUpModule():
    global server
    server = BrevantServer(demo_orders=ORDERS)


def tearDownModule():
    server.stop()


def connect(**options):
    return Client("127.0.0.1", server.port, connect_timeout=10, timeout=30, **options)


def on_term(**options):
    client = connect(**options)
    client.set_db("DBCon", TERM)
    return client


def unique(prefix):
    return prefix + uuid.uuid4().hex[:10].upper()


class RawConnection:
    """A connection that speaks frames by hand, to see the server's side of
    the framing rules."""

    def __init__(self):
        self.sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        self.send(framing.encode_frame(b'{"hello":"Brevant","protocol":1}'))
        self.hello = self.read()[1]

    def send(self, frame):
        self.sock.sendall(frame)

    def _exact(self, n):
        data = bytearray()
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError("closed")
            data += chunk
        return bytes(data)

    def read(self):
        """(flags, message) of the next frame."""
        header = self._exact(5)
        flags, length = struct.unpack(">BI", header)
        return flags, framing.decode_frame(header + self._exact(length))

    def close(self):
        self.sock.close()


class Framing(unittest.TestCase):
    def test_the_server_takes_either_form_and_compresses_above_the_threshold(self):
        raw = RawConnection()
        self.addCleanup(raw.close)
        self.assertEqual(raw.hello["compressMoreThan"], 1024)
        # The answer {"id":N,"result":"..."} to an echo of n characters is n + 20
        # bytes for a one-digit id: 1024 travels plain, 1025 compressed.
        cases = [  # (echoed length, send compressed, flags of the answer)
            (1004, False, framing.PLAIN),
            (1005, False, framing.ZLIB),
            (30, True, framing.PLAIN),
            (50000, False, framing.ZLIB),
            (50000, True, framing.ZLIB),
        ]
        for n, (length, compress, answer_flags) in enumerate(cases, 1):
            with self.subTest(length=length, compress=compress):
                text = framing.dump_message({"id": n, "method": "TServerMethods1.EchoString",
                                             "params": ["e" * length]})
                raw.send(framing.encode_frame(text, 0 if compress else None))
                flags, answer = raw.read()
                self.assertEqual(answer, {"id": n, "result": "e" * length})
                self.assertEqual(flags, answer_flags)

    def test_the_documented_compressed_frame_is_accepted(self):
        raw = RawConnection()
        self.addCleanup(raw.close)
        raw.send(DOC_COMPRESSED_FRAME)
        flags, answer = raw.read()
        self.assertEqual(flags, framing.ZLIB)
        self.assertEqual(answer, {"id": 2, "result": "x" * 2000})

    def test_large_messages_through_the_client(self):
        with connect() as client:
            for text in ["短" * 300_000, os.urandom(400_000).hex()]:
                self.assertEqual(client.echo_string(text), text)
            self.assertEqual(client.reverse_string("abc中文"), "文中cba")


class ServerMethods(unittest.TestCase):
    def test_terms_choosing_one_and_the_server_time(self):
        with connect() as client:
            self.assertEqual(client.get_db_list(), [TERM])
            client.set_db("DBCon", TERM)
            self.assertLess(abs(client.get_server_time().timestamp() - time.time()), 120)
            client.set_db_close("DBCon")
            self.assertIn("TServerMethods1.EchoString",
                          [m["name"] for m in client.list_methods()])
            self.assertIn("dspOrder", client.list_providers())

    def test_errors_leave_the_session_usable(self):
        delta = {"fields": [], "changes": [{"type": "bogus"}]}
        with connect() as client:
            cases = [
                ("unknown method", lambda: client.call("TServerMethods1.Nope"),
                 "EArgumentError", "unknown method"),
                ("argument count", lambda: client.call("EchoString", "a", "b"),
                 "EArgumentError", "takes 1"),
                ("argument kind", lambda: client.call("EchoString", 5),
                 "EArgumentError", "string expected"),
                ("unknown provider", lambda: client.read("dspNope"),
                 "EArgumentError", "dspNope"),
                ("malformed delta", lambda: client.apply("dspOrder", delta),
                 "EFormatError", "bogus"),
                ("command text not allowed",
                 lambda: client.read("dspOrder", command_text="SELECT 1 FROM RDB$DATABASE"),
                 "Exception", "CommandText changes are not allowed"),
                ("no such term", lambda: client.set_db("DBCon", "1999-2000学年第1学期"),
                 "Exception", "QUARTZMEADOW991"),
                ("no channels", lambda: client.register_callback("cb", []),
                 "EArgumentError", "channel"),
            ]
            for name, call, error_class, text in cases:
                with self.subTest(name):
                    with self.assertRaises(RemoteError) as caught:
                        call()
                    self.assertEqual(caught.exception.error_class, error_class)
                    self.assertIn(text, caught.exception.message)
                    self.assertEqual(client.echo_string(name), name)
            # Refused before sending: not valid Unicode.
            with self.assertRaises(ValueError):
                client.echo_string("\ud800")
            self.assertEqual(client.echo_string("still here"), "still here")

    def test_calls_from_several_threads_get_their_own_answers(self):
        with connect() as client:
            failures = []

            def run(n):
                for i in range(40):
                    text = f"{n}-{i}-" + "p" * (i * 50)
                    if client.echo_string(text) != text:
                        failures.append(text)

            threads = [threading.Thread(target=run, args=(n,)) for n in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(failures, [])


def order_count(client):
    # Other tests add and remove orders of their own; a failed one may leave some.
    count = client.read("dspComQuery", command_text="SELECT COUNT(*) FROM TBORDER")
    return int(count.rows[0][0])


class Reads(unittest.TestCase):
    ALL_ORDERS = "SELECT * FROM TBORDER"

    def test_a_streamed_read_of_every_order(self):
        with on_term() as client:
            total = order_count(client)
            self.assertGreaterEqual(total, ORDERS)
            packet = client.read("dspComQuery", command_text=self.ALL_ORDERS)
            self.assertEqual(len(packet.rows), total)
            self.assertGreater(packet.pieces, 1)
            self.assertFalse(packet.more)
            codes = {row[packet.index("ordercode")] for row in packet.rows}
            self.assertEqual(len(codes), total)
            # The same rows, one at a time as the pieces arrive, as dicts.
            with client.iter_read("dspComQuery", command_text=self.ALL_ORDERS) as rows:
                self.assertEqual(rows.names, packet.names)
                dicts = list(rows.dicts())
                self.assertEqual(rows.pieces, packet.pieces)
                self.assertFalse(rows.more)
            self.assertEqual(dicts, packet.dicts())
            first = dicts[0]
            self.assertRegex(first["TOTALPRICE"], r"^-?\d+\.\d{4}$")
            self.assertRegex(first["ORDERDATE"], r"^\d{4}-\d\d-\d\d$")

    def test_orders_of_an_operator_in_portions(self):
        with on_term() as client:
            whole = client.read("dspOrder", {"OwnerName": OWNER})
            self.assertGreater(len(whole), 500)
            self.assertTrue(all(row["WORKSTATIONCODE"][:2] in ("11", "12")
                                for row in whole.dicts()))
            # The parameter is kept by the session; each portion goes on after
            # the last one.
            portions = []
            while True:
                part = client.read("dspOrder", rows=400)
                portions.extend(part.rows)
                if not part.more:
                    break
            self.assertEqual(portions, whole.rows)

    def test_a_read_dropped_part_way_leaves_the_session_in_step(self):
        with on_term() as client:
            rows = client.iter_read("dspComQuery", command_text=self.ALL_ORDERS)
            next(rows)
            rows.close()
            self.assertEqual(client.echo_string("after"), "after")
            self.assertEqual(len(client.read("dspComQuery", command_text=self.ALL_ORDERS)),
                             order_count(client))

    def test_a_hello_with_stream_streams_every_read(self):
        with on_term(stream=True) as client:
            self.assertTrue(client.stream)
            packet = client.read("dspComQuery", command_text=self.ALL_ORDERS, stream=False)
            self.assertGreater(packet.pieces, 1)
            self.assertEqual(len(packet), order_count(client))


class Changes(unittest.TestCase):
    """Orders of 张伟 through dspOrder, announcements through dspAnnouncement."""

    @staticmethod
    def template(client):
        """An order of 张伟 not yet shipped, as a dict, and its packet."""
        packet = client.read("dspOrder", {"OwnerName": OWNER})
        for row in packet.dicts():
            if row["ORDERSTATE"] == 0:
                return packet, row
        raise AssertionError("no order in state 0")

    @staticmethod
    def orders(client):
        return {row["ORDERCODE"]: row for row in client.read("dspOrder").dicts()}

    def test_insert_modify_delete_and_read_again(self):
        with on_term() as client:
            packet, template = self.template(client)
            code = unique("PY")
            new = dict(template, ORDERCODE=code, ORDERREMARK="from python")
            answer = client.apply("dspOrder", packet.delta().insert(new))
            self.assertTrue(answer.ok, answer)
            stored = self.orders(client)[code]
            self.assertEqual(stored, new)

            changed = {"ORDERREMARK": "changed", "ORDERPRODUCTCOUNT": 77, "orderaddress": None}
            self.assertTrue(client.apply("dspOrder", Delta(packet).modify(stored, changed)).ok)
            stored = self.orders(client)[code]
            self.assertEqual((stored["ORDERREMARK"], stored["ORDERPRODUCTCOUNT"],
                              stored["ORDERADDRESS"]), ("changed", 77, None))

            # A refused row comes back with its index and the row as it stands;
            # the good change before it is applied.
            delta = (Delta(packet).modify(stored, {"ORDERREMARK": "good"})
                     .modify(stored, {"ORDERCODE": unique("PX")}))
            answer = client.apply("dspOrder", delta)
            self.assertEqual(answer.error_count, 1)
            rejected = answer.rejected[0]
            self.assertEqual((rejected["change"], rejected["type"]), (1, "modify"))
            self.assertIn("Key field ORDERCODE cannot be changed", rejected["message"])
            self.assertEqual(self.orders(client)[code]["ORDERREMARK"], "good")

            stored = self.orders(client)[code]
            self.assertTrue(client.apply("dspOrder", Delta(packet).delete(stored)).ok)
            self.assertNotIn(code, self.orders(client))

    @staticmethod
    def announcement(client, code, text):
        # A read of all rows: a portion would leave the list open, and the next
        # read would go on after it.
        packet = client.read("dspAnnouncement")
        return packet.delta().insert({"ANNOUNCEMENTCODE": code, "ANNOUNCEMENT": text,
                                      "ANNOUNCEMENTDATE": "2015-03-01T08:00:00"})

    @staticmethod
    def announcement_codes(client):
        return {row["ANNOUNCEMENTCODE"] for row in client.read("dspAnnouncement").dicts()}

    def test_a_batch_applies_all_or_nothing(self):
        with on_term() as client:
            packet, template = self.template(client)
            order_code, note_code = unique("PB"), unique("N")
            result = client.batch([
                ("dspAnnouncement", self.announcement(client, note_code, "batch")),
                ("dspOrder", packet.delta().insert(dict(template, ORDERCODE=order_code))),
            ])
            self.assertTrue(result.ok, result)
            self.assertIsNone(result.rejected)
            self.assertIn(order_code, self.orders(client))
            self.assertIn(note_code, self.announcement_codes(client))

            # The second delta rejects a row: the first is rolled back, the third
            # is not reached and comes back as sent.
            stored = self.orders(client)[order_code]
            other_note = unique("N")
            third = packet.delta().delete(stored)
            result = client.batch([
                ("dspAnnouncement", self.announcement(client, other_note, "rolled back")),
                ("dspOrder", packet.delta().modify(stored, {"ORDERCODE": unique("PZ")})),
                ("dspOrder", third),
            ])
            self.assertFalse(result.ok)
            index, answer = result.rejected
            self.assertEqual((index, answer.error_count), (1, 1))
            self.assertIsNone(result.returned[0])
            self.assertEqual(result.returned[2], third.to_json())
            self.assertNotIn(other_note, self.announcement_codes(client))
            self.assertEqual(self.orders(client)[order_code], stored)
            self.assertTrue(client.apply("dspOrder", third).ok)

    def test_execute_and_parameters(self):
        with on_term() as client:
            self.assertEqual(client.get_params("dspOrder"),
                             [{"name": "OWNERNAME", "kind": "string"}])
            self.assertEqual(client.execute("dspAnnouncement", "FIB$GET_INTRANSACTION"),
                             {"Active": False})


class Callbacks(unittest.TestCase):
    def announce(self, text="python"):
        with on_term() as other:
            answer = other.apply("dspAnnouncement",
                                 Changes.announcement(other, unique("A"), text), max_errors=0)
            self.assertTrue(answer.ok, answer)

    def test_a_push_on_the_session_connection_amid_a_streamed_read(self):
        with on_term() as desk:
            desk.set_client_id("py-desk")
            self.assertTrue(desk.register_callback("py-desk", ["new_announce", "SMS_Rev"]))
            rows = desk.iter_read("dspComQuery", command_text=Reads.ALL_ORDERS)
            taken = [next(rows)]
            self.announce()
            taken.extend(rows)
            self.assertEqual(len(taken), order_count(desk))
            push = desk.next_push(timeout=10)
            self.assertIsNotNone(push, "no push")
            self.assertEqual((push.callback_id, push.channel, push.value, push.arg_type),
                             ("py-desk", "new_announce", 1, 1))
            self.assertIsNone(desk.next_push(timeout=0.2))
            # Unregistered: nothing more arrives.
            self.assertTrue(desk.unregister_callback("py-desk"))
            self.assertFalse(desk.unregister_callback("py-desk"))
            self.announce()
            self.assertEqual(desk.echo_string("sync"), "sync")
            self.assertIsNone(desk.next_push(timeout=0.3))

    def test_a_callback_connection_with_a_handler_that_calls_back(self):
        # The session opens the term and pushes to its client id; the callback
        # sits on a connection of its own, whose handler uses that connection.
        with on_term() as session, connect() as callbacks:
            session.set_client_id("py-listener")
            heard = queue.Queue()

            def handler(push):
                heard.put((push, callbacks.echo_string("seen")))

            self.assertTrue(callbacks.register_callback("py-listener", "new_announce", handler))
            self.announce()
            push, echoed = heard.get(timeout=10)
            self.assertEqual((push.channel, push.value, echoed), ("new_announce", 1, "seen"))
            self.assertIsNone(callbacks.next_push(timeout=0.2))

    def test_a_connection_ending_wakes_a_waiting_listener(self):
        client = connect()
        client.register_callback("py-end", "new_announce")
        errors = queue.Queue()

        def wait():
            try:
                client.next_push()
            except Exception as e:
                errors.put(e)

        waiter = threading.Thread(target=wait)
        waiter.start()
        time.sleep(0.1)
        client.close()
        waiter.join(5)
        self.assertFalse(waiter.is_alive())
        self.assertEqual(list(client.iter_pushes()), [])
        self.assertIn("closed by the client", str(errors.get_nowait()))


if __name__ == "__main__":
    unittest.main()
