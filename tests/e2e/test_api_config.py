"""GET and POST /api/config: the answer envelope, changes of single members, the saved file, and
bodies the service refuses."""

import json
import threading
import unittest

import harness

DEFAULT_RECORD = {"autoStart": False, "manualBox": None, "autoConnectList": None, "autoDisconnectList": None,
                  "connectTimeout": 5000000000}
BAD_FORMAT_ANSWER = '{"code":502,"msg":"格式错误"}'.encode("utf-8")


def encode_record(record):
    """The compact, HTML-safe JSON text the service writes for a record (members in record order)."""
    text = json.dumps(record, ensure_ascii=False, separators=(",", ":"))
    for raw, escaped in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                         ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(raw, escaped)
    return text.encode("utf-8")


def success_answer(record):
    return b'{"code":200,"data":' + encode_record(record) + b',"msg":"success"}'


class GetConfigTest(harness.ServiceTestCase):
    def test_answer_is_the_envelope_around_the_file_record(self):
        contents = b'{"autoStart":true,"manualBox":["10.0.0.7"],"autoConnectList":[],' \
                   b'"autoDisconnectList":null,"connectTimeout":2500000000}'
        service = self.start_service(config=contents)
        status, headers, body = service.request("GET", "/api/config")
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("content-type"), harness.JSON_CONTENT_TYPE)
        self.assertEqual(body, b'{"code":200,"data":' + contents + b',"msg":"success"}')

    def test_envelope_members_are_in_alphabetical_order(self):
        service = self.start_service()
        answer = self.assertJsonAnswer(service.request("GET", "/api/config"))
        self.assertEqual(answer.keys_in_order, ["code", "data", "msg"])
        self.assertEqual(answer["data"].keys_in_order, list(DEFAULT_RECORD.keys()))

    def test_query_string_does_not_change_the_answer(self):
        service = self.start_service()
        status, _, body = service.request("GET", "/api/config?refresh=1&x=%20")
        self.assertEqual(status, 200)
        self.assertEqual(body, success_answer(DEFAULT_RECORD))

    def test_other_methods_are_not_routes(self):
        service = self.start_service()
        for method in ("PUT", "DELETE", "PATCH"):
            with self.subTest(method=method):
                status, _, body = service.request(method, "/api/config", body=b'{"autoStart":true}')
                self.assertEqual(status, 404)
                self.assertEqual(body, b"404 page not found")
        self.assertEqual(harness.read_bytes(service.path(harness.CONFIG_NAME)), harness.DEFAULT_CONFIG)


class PostConfigTest(harness.ServiceTestCase):
    # Each step posts a body and names the members it changes; the record accumulates.
    STEPS = [
        ('{"autoStart":true}', {"autoStart": True}),
        ('{"manualBox":["192.168.1.20","box.local"]}', {"manualBox": ["192.168.1.20", "box.local"]}),
        ('{"autoConnectList":[],"autoDisconnectList":["1-1.2"]}',
         {"autoConnectList": [], "autoDisconnectList": ["1-1.2"]}),
        ('{"manualBox":null}', {"manualBox": None}),
        ('{"AUTOSTART":false,"ConnectTimeout":3000000000}', {"autoStart": False, "connectTimeout": 3000000000}),
        ('{"unknown":1,"other":[1,2],"deep":{"autoStart":true}}', {}),
        ('{}', {}),
        ('{"autoConnectList":["<tv> & \\"speaker\\""]}', {"autoConnectList": ['<tv> & "speaker"']}),
        ('{"autoDisconnectList":["客厅的盒子","\\u2028"]}', {"autoDisconnectList": ["客厅的盒子", "\u2028"]}),
        ('  {"manualBox" : [ "10.0.0.9" ] , "autoDisconnectList":null}\n',
         {"manualBox": ["10.0.0.9"], "autoDisconnectList": None}),
        ('{"connectTimeout":9223372036854775807}', {"connectTimeout": 9223372036854775807}),
        ('{"autoConnectList":null}', {"autoConnectList": None}),
        # As Go reads JSON: a repeated member counts at its last place, names match under simple
        # case folding (the long s folds to s), a lone surrogate escape and a byte that is not
        # UTF-8 each become U+FFFD.
        ('{"manualBox":["a"],"MANUALBOX":["b"],"manualBox":["c"]}', {"manualBox": ["c"]}),
        ('{"auto\u017ftart":true}'.encode("utf-8"), {"autoStart": True}),
        ('{"autoConnectList":["\\ud800x","\\udc00\\ud800"]}', {"autoConnectList": ["\ufffdx", "\ufffd\ufffd"]}),
        (b'{"autoDisconnectList":["\xff\xe2\x82"]}', {"autoDisconnectList": ["\ufffd\ufffd\ufffd"]}),
    ]

    def test_post_changes_the_members_present_and_saves_the_file(self):
        service = self.start_service()
        record = dict(DEFAULT_RECORD)
        for body, changes in self.STEPS:
            with self.subTest(body=body):
                record.update(changes)
                status, headers, answer = service.request("POST", "/api/config", body=body,
                                                          headers={"Content-Type": "application/json"})
                self.assertEqual(status, 200)
                self.assertEqual(headers.get("content-type"), harness.JSON_CONTENT_TYPE)
                self.assertEqual(answer, success_answer(record))
                self.assertEqual(harness.read_bytes(service.path(harness.CONFIG_NAME)), encode_record(record))
                self.assertEqual(service.request("GET", "/api/config")[2], success_answer(record))

    def test_html_characters_are_escaped_in_answer_and_file(self):
        service = self.start_service()
        status, _, answer = service.request("POST", "/api/config", body='{"manualBox":["<a href=x>&amp;</a>"]}')
        self.assertEqual(status, 200)
        saved = harness.read_bytes(service.path(harness.CONFIG_NAME))
        for text in (answer, saved):
            self.assertIn(b'["\\u003ca href=x\\u003e\\u0026amp;\\u003c/a\\u003e"]', text)
            for raw in (b"<", b">", b"&"):
                self.assertNotIn(raw, text)
        self.assertEqual(json.loads(saved)["manualBox"], ["<a href=x>&amp;</a>"])

    def test_any_content_type_is_read_as_json(self):
        service = self.start_service()
        content_types = [None, "application/json", "application/json; charset=utf-8", "text/plain",
                         "application/x-www-form-urlencoded", "multipart/form-data; boundary=x"]
        for number, content_type in enumerate(content_types, start=1):
            with self.subTest(content_type=content_type):
                headers = {"Content-Type": content_type} if content_type else {}
                answer = self.assertJsonAnswer(service.request("POST", "/api/config", headers=headers,
                                                               body='{"connectTimeout":%d}' % number))
                self.assertEqual(answer["code"], 200)
                self.assertEqual(answer["data"]["connectTimeout"], number)
                self.assertEqual(json.loads(harness.read_bytes(service.path(harness.CONFIG_NAME)))["connectTimeout"],
                                 number)

    def test_concurrent_changes_leave_a_consistent_file(self):
        service = self.start_service()
        answers = []
        failures = []

        def poster(worker):
            try:
                for round_ in range(10):
                    box = "box-%d-%d" % (worker, round_)
                    status, _, body = service.request("POST", "/api/config",
                                                      body=json.dumps({"manualBox": [box], "autoConnectList": [box]}))
                    answers.append((status, json.loads(body)))
            except Exception as e:  # reported below, on the test's own thread
                failures.append(e)

        threads = [threading.Thread(target=poster, args=(w,)) for w in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(failures, [])
        self.assertEqual(len(answers), 60)
        for status, answer in answers:
            self.assertEqual(status, 200)
            self.assertEqual(answer["code"], 200)
            # Both members always come from the same request.
            self.assertEqual(answer["data"]["manualBox"], answer["data"]["autoConnectList"])
        final = json.loads(service.request("GET", "/api/config")[2])["data"]
        self.assertEqual(harness.read_bytes(service.path(harness.CONFIG_NAME)), encode_record(final))
        self.assertIn(final["manualBox"], [a["data"]["manualBox"] for _, a in answers])


class RefusedPostTest(harness.ServiceTestCase):
    START = b'{"autoStart":true,"manualBox":["10.0.0.1"],"connectTimeout":7}'
    START_RECORD = {"autoStart": True, "manualBox": ["10.0.0.1"], "autoConnectList": None,
                    "autoDisconnectList": None, "connectTimeout": 7}
    BODIES = [
        ("empty", ""),
        ("blank", "  \n"),
        ("truncated", '{"autoStart":false'),
        ("not JSON", "autoStart=false"),
        ("trailing garbage", '{"autoStart":false}}'),
        ("array", '[{"autoStart":false}]'),
        ("number", "42"),
        ("boolean as text", '{"autoStart":"false"}'),
        ("boolean as number", '{"autoStart":0}'),
        ("number as text", '{"connectTimeout":"1"}'),
        ("fraction", '{"connectTimeout":1.5}'),
        ("exponent", '{"connectTimeout":5e9}'),
        ("too large", '{"connectTimeout":9223372036854775808}'),
        ("list as text", '{"manualBox":"10.0.0.2"}'),
        ("list as object", '{"autoConnectList":{}}'),
        ("list of numbers", '{"autoDisconnectList":[1]}'),
        ("good member before a bad one", '{"autoStart":false,"manualBox":[],"connectTimeout":"x"}'),
        ("bad member before a good one", '{"connectTimeout":"x","autoStart":false}'),
        # Go applies a repeated member each time: the type error of either one refuses the body.
        ("mistyped member repeated validly", '{"autoStart":"x","autoStart":false}'),
        ("valid member repeated mistyped", '{"autoStart":false,"autoStart":"x"}'),
        ("mistyped list repeated validly", '{"manualBox":[1],"manualBox":["10.0.0.2"]}'),
        ("nested 100,000 deep", '{"x":' + "[" * 100000 + "]" * 100000 + ',"autoStart":false}'),
        ("number beyond a double", '{"connectTimeout":1e400}'),
        ("byte-order mark", '\ufeff{"autoStart":false}'),
        ("NUL after the value", '{"autoStart":false}\0'),
    ]

    def test_refused_bodies_answer_502_and_change_nothing(self):
        service = self.start_service(config=self.START)
        for label, body in self.BODIES:
            with self.subTest(label):
                status, headers, answer = service.request("POST", "/api/config", body=body)
                self.assertEqual(status, 200)
                self.assertEqual(headers.get("content-type"), harness.JSON_CONTENT_TYPE)
                self.assertEqual(answer, BAD_FORMAT_ANSWER)
                self.assertEqual(harness.read_bytes(service.path(harness.CONFIG_NAME)), self.START)
                self.assertEqual(service.request("GET", "/api/config")[2], success_answer(self.START_RECORD))

    def test_refused_body_without_content_length_header(self):
        # A POST without any body at all.
        service = self.start_service(config=self.START)
        status, _, answer = service.request("POST", "/api/config")
        self.assertEqual(status, 200)
        self.assertEqual(answer, BAD_FORMAT_ANSWER)
        self.assertEqual(harness.read_bytes(service.path(harness.CONFIG_NAME)), self.START)


if __name__ == "__main__":
    unittest.main()
