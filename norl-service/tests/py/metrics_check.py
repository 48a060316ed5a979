"""GET /metrics of the built service on the test database: the exposition
parses as the Prometheus text format, and what the service does shows in
its counters and gauges.

Usage: metrics_check.py SERVICE_BINARY (NORL_TEST_MONGO_URL set)."""
import collections
import json
import sys
import unittest

from prometheus_client.parser import text_string_to_metric_families

import service

BINARY = None

FAMILIES = {
    "norl_ap_connected": "gauge",
    "norl_retransmission_queue_length": "gauge",
    "norl_retransmission_queue_oldest_age_seconds": "gauge",
    "norl_ap_connections": "counter",
    "norl_ap_disconnections": "counter",
    "norl_changes_queued": "counter",
    "norl_acknowledgements": "counter",
    "norl_changes_foul": "counter",
    "norl_ap_messages_sent": "counter",
    "norl_ap_sent_bytes": "counter",
    "norl_http_requests": "counter",
    "norl_http_request_duration_seconds": "histogram",
    "norl_store_calls": "counter",
    "norl_store_call_duration_seconds": "histogram",
    "norl_log_lines_dropped": "counter",
}


class Scrape:
    """One scrape: samples by name and labels."""

    def __init__(self, svc):
        status, headers, body = svc.request("GET", "/metrics")
        assert status == 200, status
        self.content_type = headers.get("content-type")
        self.text = body.decode()
        self.types = {}
        self.samples = {}
        for family in text_string_to_metric_families(self.text):
            self.types[family.name] = family.type
            for s in family.samples:
                self.samples[(s.name, frozenset(s.labels.items()))] = s.value

    def get(self, name, **labels):
        return self.samples.get((name, frozenset(labels.items())), 0.0)


def mac_list(name, n=3):
    return json.dumps({"Name": name, "BlackList": [f"00:11:22:33:{i // 256:02x}:{i % 256:02x}" for i in range(n)],
                       "WhiteList": []})


class MetricsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = service.Service(BINARY)

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def scrape(self):
        return Scrape(self.svc)

    def test_exposition_is_the_text_format_with_every_family(self):
        s = self.scrape()
        self.assertEqual(s.content_type, "text/plain; version=0.0.4; charset=utf-8")
        for name, kind in FAMILIES.items():
            with self.subTest(family=name):
                self.assertEqual(s.types.get(name), kind)

    def test_http_requests_by_route_method_and_status(self):
        svc = self.svc
        big_header = b"GET /getVersion HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (1 << 20) + b"\r\n\r\n"
        too_long = b"PUT /mac/ HTTP/1.1\r\nHost: x\r\nContent-Length: 17000000\r\n\r\n"
        cases = [
            ("version", lambda: svc.request("GET", "/getVersion"), ("/getVersion", "GET", "200")),
            ("unknown path", lambda: svc.request("GET", "/nope"), ("unmatched", "GET", "404")),
            ("unclean path", lambda: svc.request("GET", "//mac/names"), ("unmatched", "GET", "301")),
            ("other method", lambda: svc.request("POST", "/getVersion"), ("/getVersion", "POST", "405")),
            ("bad body", lambda: svc.request("PUT", "/mac/", body=b"{"), ("/mac/", "PUT", "400")),
            ("liveness", lambda: svc.request("GET", "/healthz"), ("/healthz", "GET", "200")),
            ("head too large", lambda: svc.raw(big_header), ("unmatched", "GET", "431")),
            ("body too large", lambda: svc.raw(too_long), ("unmatched", "PUT", "413")),
            ("malformed", lambda: svc.raw(b"\x01\x02 nonsense\r\n\r\n"), ("unmatched", "other", "400")),
        ]
        before = self.scrape()
        for name, do, (route, method, status) in cases:
            with self.subTest(case=name):
                got, _, _ = do()
                self.assertEqual(str(got), status)
        after = self.scrape()
        for name, _, (route, method, status) in cases:
            with self.subTest(case=name):
                key = dict(route=route, method=method, status=status)
                self.assertEqual(after.get("norl_http_requests_total", **key) -
                                 before.get("norl_http_requests_total", **key), 1)
                if route != "unmatched" or status in ("404", "301"):
                    lat = dict(route=route, method=method)
                    self.assertGreaterEqual(after.get("norl_http_request_duration_seconds_count", **lat) -
                                            before.get("norl_http_request_duration_seconds_count", **lat), 1)

    def test_delivery_acknowledgements_and_disconnects(self):
        svc = self.svc
        before = self.scrape()
        ap = service.WsClient(svc.port)
        self.assertEqual(ap.status, 101)
        service.wait_for(lambda: self.scrape().get("norl_ap_connected") == before.get("norl_ap_connected") + 1,
                         what="the access point to be counted")
        status, _, _ = svc.request("PUT", "/mac/", body=mac_list("metrics-office").encode())
        self.assertEqual(status, 200)
        while True:
            text = ap.text()
            if json.loads(text)["Name"] == "metrics-office":
                break
        ap.send('{"Name":"metrics-office"}')
        ap.send('{"Name":"metrics-no-such-list"}')

        def delta(name, **labels):
            return self.scrape().get(name, **labels) - before.get(name, **labels)

        service.wait_for(lambda: delta("norl_acknowledgements_total", result="not_found") == 1,
                         what="the acknowledgements to be counted")
        # The change may be offered again before its acknowledgement lands,
        # and the surplus acknowledgements find nothing.
        self.assertGreaterEqual(delta("norl_acknowledgements_total", result="matched"), 1)
        after = self.scrape()
        for name, labels, low in [
            ("norl_ap_connections_total", {}, 1),
            ("norl_changes_queued_total", {}, 1),
            ("norl_ap_messages_sent_total", {}, 1),
            ("norl_ap_sent_bytes_total", {}, len(text) + 2),
            ("norl_http_requests_total", dict(route="/MacLists", method="GET", status="101"), 1),
            ("norl_store_calls_total", dict(operation="update", outcome="ok"), 1),
            ("norl_store_call_duration_seconds_count", dict(operation="update"), 1),
            ("norl_store_calls_total", dict(operation="find_all", outcome="ok"), 1),
        ]:
            with self.subTest(sample=name, labels=labels):
                self.assertGreaterEqual(after.get(name, **labels) - before.get(name, **labels), low)
        self.assertEqual(after.get("norl_changes_queued_total") - before.get("norl_changes_queued_total"), 1)

        ap.close(1000)
        service.wait_for(lambda: delta("norl_ap_disconnections_total", reason="peer_close") == 1,
                         what="the close to be counted")
        ap.abort()
        # A message over 512 bytes ends the connection with 1009.
        bad = service.WsClient(svc.port)
        bad.send("x" * 600)
        service.wait_for(lambda: delta("norl_ap_disconnections_total", reason="protocol_error") == 1,
                         what="the protocol error to be counted")
        bad.abort()
        service.wait_for(lambda: self.scrape().get("norl_ap_connected") == before.get("norl_ap_connected"),
                         what="the access points to be gone")

    def test_store_calls_by_operation_and_outcome(self):
        svc = self.svc
        cases = [
            ("list not stored", ("GET", "/mac/?name=metrics-missing"), 400, ("get", "not_found")),
            ("page", ("GET", "/mac/?limit=0&offset=0"), 200, ("find_page", "ok")),
            ("names", ("GET", "/mac/names"), 200, ("names", "ok")),
            ("readiness", ("GET", "/readyz"), 200, ("ping", "ok")),
        ]
        before = self.scrape()
        for name, (method, target), status, _ in cases:
            with self.subTest(case=name):
                self.assertEqual(svc.request(method, target)[0], status)
        after = self.scrape()
        for name, _, _, (op, outcome) in cases:
            with self.subTest(case=name):
                self.assertEqual(after.get("norl_store_calls_total", operation=op, outcome=outcome) -
                                 before.get("norl_store_calls_total", operation=op, outcome=outcome), 1)
                self.assertEqual(after.get("norl_store_call_duration_seconds_count", operation=op) -
                                 before.get("norl_store_call_duration_seconds_count", operation=op), 1)

    def test_full_send_queue_and_queue_gauges(self):
        svc = self.svc
        before = self.scrape()
        # A small receive buffer that is never read: the service's writes
        # stall and the changes pile up in the access point's send queue.
        stalled = service.WsClient(svc.port, rcvbuf=4096)
        service.wait_for(lambda: self.scrape().get("norl_ap_connections_total") ==
                         before.get("norl_ap_connections_total") + 1, what="the access point to connect")
        for i in range(300):
            status, _, _ = svc.request("PUT", "/mac/", body=mac_list(f"metrics-flood-{i}", 20).encode())
            self.assertEqual(status, 200)
        s = self.scrape()
        self.assertGreaterEqual(s.get("norl_retransmission_queue_length"), 300)
        self.assertGreater(s.get("norl_retransmission_queue_oldest_age_seconds"), 0)
        service.wait_for(lambda: self.scrape().get("norl_ap_disconnections_total", reason="send_queue_full") ==
                         before.get("norl_ap_disconnections_total", reason="send_queue_full") + 1,
                         limit=60, what="the stalled access point to be dropped")
        stalled.abort()


class FoulTest(unittest.TestCase):
    def test_changes_dropped_as_foul(self):
        svc = service.Service(BINARY, {"FoulTime": "1"})
        try:
            before = Scrape(svc).get("norl_changes_foul_total")
            self.assertEqual(svc.request("PUT", "/mac/", body=mac_list("metrics-foul").encode())[0], 200)
            service.wait_for(lambda: Scrape(svc).get("norl_changes_foul_total") == before + 1, limit=20,
                             what="the change to go foul")
            self.assertEqual(Scrape(svc).get("norl_retransmission_queue_length"), 0)
        finally:
            self.assertEqual(svc.stop(), 0)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    del sys.argv[1:]
    unittest.main(verbosity=2)
