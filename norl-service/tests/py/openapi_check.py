"""The API document (docs/openapi.yaml) is valid OpenAPI 3.1, and the
running service's real replies and WebSocket messages match it.

Usage: openapi_check.py SERVICE_BINARY OPENAPI_YAML (NORL_TEST_MONGO_URL set)."""
import json
import sys
import unittest

import yaml
from jsonschema import Draft202012Validator
from openapi_spec_validator import validate as validate_document
from referencing import Registry
from referencing.jsonschema import DRAFT202012

import service

BINARY = None
DOCUMENT = None
BASE = "urn:norl-openapi"


def pointer(*parts):
    return "/".join(str(p).replace("~", "~0").replace("/", "~1") for p in parts)


class Document:
    def __init__(self, path):
        with open(path) as f:
            self.doc = yaml.safe_load(f)
        self.registry = Registry().with_resource(BASE, DRAFT202012.create_resource(self.doc))

    @staticmethod
    def ref_path(ref):
        return [p.replace("~1", "/").replace("~0", "~") for p in ref.lstrip("#/").split("/")]

    def validate(self, instance, schema_location):
        Draft202012Validator({"$ref": BASE + "#/" + schema_location}, registry=self.registry).validate(instance)

    def response(self, path, method, status):
        """The documented response (resolved) and its JSON-pointer location; None when not documented."""
        location = ("paths", path, method.lower(), "responses", str(status))
        node = self.doc
        for part in location:
            if part not in node:
                return None, None
            node = node[part]
        return self.follow(node, pointer(*location))

    def component_response(self, name):
        return self.follow(self.doc["components"]["responses"][name], pointer("components", "responses", name))

    def follow(self, node, location):
        while "$ref" in node:
            location = node["$ref"].lstrip("#/")
            node = self.doc
            for part in self.ref_path(location):
                node = node[part]
        return node, location


class OpenApiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.doc = Document(DOCUMENT)
        cls.svc = service.Service(BINARY)

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def test_document_is_valid_openapi_3_1(self):
        self.assertEqual(self.doc.doc["openapi"], "3.1.0")
        validate_document(self.doc.doc)

    def check(self, documented, status, headers, body, name):
        """One reply against its documented response."""
        response, location = documented
        self.assertIsNotNone(response, f"{name}: status {status} is not documented")
        for header, described in response.get("headers", {}).items():
            value = headers.get(header.lower())
            if described.get("required"):
                self.assertIsNotNone(value, f"{name}: header {header} missing")
            if value is not None and "schema" in described:
                Draft202012Validator(described["schema"]).validate(value)
        content = response.get("content")
        if not content:
            self.assertEqual(body, b"", f"{name}: a body where none is documented")
            return
        media = headers.get("content-type")
        self.assertIn(media, content, f"{name}: content type {media} not documented")
        schema_location = location + "/" + pointer("content", media, "schema")
        instance = json.loads(body) if media == "application/json" else body.decode()
        self.doc.validate(instance, schema_location)

    def test_replies_match_the_document(self):
        svc = self.svc
        office = json.dumps({"Name": "api-office", "BlackList": ["00:11:22:33:44:55"], "WhiteList": []}).encode()
        lab = json.dumps({"name": "api-lab", "blacklist": None, "WhiteList": ["66:77:88:99:aa:bb"]}).encode()
        too_long = b"PUT /mac/ HTTP/1.1\r\nHost: x\r\nContent-Length: 17000000\r\n\r\n"
        big_header = b"GET /getVersion HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (1 << 20) + b"\r\n\r\n"
        # name, request, where it is documented (path and method, or a
        # component response), the status expected.
        cases = [
            ("no names yet", ("GET", "/mac/names"), ("/mac/names", "GET"), 200),
            ("create", ("POST", "/mac/", office), ("/mac/", "POST"), 200),
            ("create, body not a list", ("POST", "/mac/", b"[1]"), ("/mac/", "POST"), 400),
            ("replace", ("PUT", "/mac/", lab), ("/mac/", "PUT"), 200),
            ("replace, body not JSON", ("PUT", "/mac/", b"{"), ("/mac/", "PUT"), 400),
            ("page", ("GET", "/mac/?limit=0&offset=0"), ("/mac/", "GET"), 200),
            ("page, limit not a number", ("GET", "/mac/?limit=x&offset=0"), ("/mac/", "GET"), 400),
            ("one list", ("GET", "/mac/?name=api-lab"), ("/mac/", "GET"), 200),
            ("one list, not stored", ("GET", "/mac/?name=api-none"), ("/mac/", "GET"), 400),
            ("neither page nor name", ("GET", "/mac/"), ("/mac/", "GET"), 405),
            ("names", ("GET", "/mac/names"), ("/mac/names", "GET"), 200),
            ("delete", ("DELETE", "/mac/?name=api-lab"), ("/mac/", "DELETE"), 200),
            ("delete without name", ("DELETE", "/mac/"), ("/mac/", "DELETE"), 405),
            ("no access point", ("GET", "/connected/devices"), ("/connected/devices", "GET"), 200),
            ("version", ("GET", "/getVersion"), ("/getVersion", "GET"), 200),
            ("liveness", ("GET", "/healthz"), ("/healthz", "GET"), 200),
            ("readiness", ("GET", "/readyz"), ("/readyz", "GET"), 200),
            ("metrics", ("GET", "/metrics"), ("/metrics", "GET"), 200),
            ("handshake without upgrade", ("GET", "/MacLists"), ("/MacLists", "GET"), 400),
            ("handshake from another origin", ("GET", "/MacLists", None,
                                               {"Upgrade": "websocket", "Connection": "Upgrade",
                                                "Sec-WebSocket-Version": "13", "Sec-WebSocket-Key": "a2V5a2V5a2V5a2V5a2V5a2==",
                                                "Origin": "http://elsewhere.example"}), ("/MacLists", "GET"), 403),
            ("handshake with POST", ("POST", "/MacLists", None,
                                     {"Upgrade": "websocket", "Connection": "Upgrade",
                                      "Sec-WebSocket-Version": "13", "Sec-WebSocket-Key": "a2V5a2V5a2V5a2V5a2V5a2=="}),
             ("/MacLists", "GET"), 405),
            ("unknown path", ("GET", "/nope"), "NotFound", 404),
            ("unclean path", ("GET", "//mac/names?x=1"), "Redirect", 301),
            ("other method", ("POST", "/getVersion"), "MethodNotAllowed", 405),
            ("body too large", ("RAW", too_long), ("/mac/", "PUT"), 413),
            ("head too large", ("RAW", big_header), "HeaderTooLarge", 431),
            ("malformed", ("RAW", b"\x01\x02 nonsense\r\n\r\n"), "Malformed", 400),
        ]
        for name, request, where, expected in cases:
            with self.subTest(case=name):
                if request[0] == "RAW":
                    status, headers, body = svc.raw(request[1])
                else:
                    method, target, body_out, extra = (list(request) + [None, None])[:4]
                    status, headers, body = svc.request(method, target, body=body_out, headers=extra)
                self.assertEqual(status, expected, body)
                documented = (self.doc.component_response(where) if isinstance(where, str)
                              else self.doc.response(where[0], where[1], status))
                self.check(documented, status, headers, body, name)

    def test_access_point_messages_match_the_document(self):
        svc = self.svc
        ap = service.WsClient(svc.port)
        self.assertEqual(ap.status, 101)
        self.check(self.doc.response("/MacLists", "GET", 101), ap.status, ap.headers, b"", "upgrade")
        try:
            # Registered with the hub a moment after the 101.
            devices = service.wait_for(
                lambda: (lambda d: d if b"addresses" in d[2] else None)(svc.request("GET", "/connected/devices")),
                what="the access point to be listed")
            self.check(self.doc.response("/connected/devices", "GET", 200), devices[0], devices[1], devices[2],
                       "devices")
            body = json.dumps({"Name": "api-ap", "BlackList": None, "WhiteList": []}).encode()
            self.assertEqual(svc.request("PUT", "/mac/", body=body)[0], 200)
            self.assertEqual(svc.request("DELETE", "/mac/?name=api-ap")[0], 200)
            # The change (perhaps more than once: it is offered again on
            # every sweep), then the deletion notice with both lists null.
            seen = []
            while not seen or seen[-1]["WhiteList"] is not None:
                text = ap.text()
                self.assertTrue(text.endswith("\n"), text)
                message = json.loads(text)
                self.doc.validate(message, "components/schemas/ApServerMessage")
                if message["Name"] == "api-ap":
                    seen.append(message)
            self.assertEqual(seen[0], {"Name": "api-ap", "BlackList": None, "WhiteList": [],
                                       "service": "norl-mac-service"})
            self.assertIsNone(seen[-1]["BlackList"])
            for ack in ({"Name": "api-ap"}, {"name": "api-ap", "version": "1", "cmd": None}):
                with self.subTest(ack=ack):
                    self.doc.validate(ack, "components/schemas/ApAcknowledgement")
                    ap.send(json.dumps(ack))
            # Read as acknowledgements: the connection stays.
            status, _, body = svc.request("GET", "/connected/devices")
            self.assertIn(b"addresses", body)
        finally:
            ap.abort()


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    DOCUMENT = sys.argv.pop(1)
    del sys.argv[1:]
    unittest.main(verbosity=2)
