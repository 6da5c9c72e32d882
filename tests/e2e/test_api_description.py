"""The check of answers against docs/api.yaml (api_description.py): it accepts the answers the
service sends and refuses ones that differ from the description, for known and unknown routes."""

import json
import unittest

import api_description

JSON = "application/json; charset=utf-8"
PLAIN = "text/plain; charset=utf-8"
CONFIG = {"autoStart": False, "manualBox": None, "autoConnectList": None, "autoDisconnectList": None,
          "connectTimeout": 5000000000}
PORT = {"host": "10.0.0.5", "busid": "1-1", "port": "01", "speed": "High Speed(480Mbps)", "pid": "5581",
        "vid": "0781", "product": "a:b", "status": 2}
DEVICE = {"host": "10.0.0.5", "busid": "1-1", "pid": "5581", "vid": "0781", "product": "", "vendor": "",
          "IProduct": "Stick", "path": "/sys/x", "speed": "High Speed(480Mbps)", "status": 1, "serial": "",
          "bInterfaceClass": 8, "clientHost": "", "portData": dict(PORT, host="", busid="", port="", speed="",
                                                                  pid="", vid="", product="", status=0),
          "autoConnect": False, "autoDisconnect": True}
NOT_ALLOWED = "forbidden: only root and members of the group bramble may change devices or settings"
BOX = {"hardware": "HW", "hostname": "box", "manual": False, "online": True, "sn": "s", "software": None,
       "usbList": [DEVICE]}


def envelope(**members):
    return json.dumps(members, ensure_ascii=False).encode("utf-8")


# (label, method, target, HTTP status, content type, body, a text the problem holds or "" for none)
CASES = [
    ("the configuration", "GET", "/api/config", 200, JSON, envelope(code=200, data=CONFIG, msg="success"), ""),
    ("with a query", "GET", "/api/config?x=%zz", 200, JSON, envelope(code=200, data=CONFIG, msg="success"), ""),
    ("absolute-form target", "GET", "http://127.0.0.1:9/api/config", 200, JSON,
     envelope(code=200, data=CONFIG, msg="success"), ""),
    ("escaped path", "GET", "/api/%63onfig", 200, JSON, envelope(code=200, data=CONFIG, msg="success"), ""),
    ("no port", "GET", "/api/port", 200, JSON, envelope(code=200, data=None, msg="success", result=0), ""),
    ("a port", "GET", "/api/port", 200, JSON, envelope(code=200, data=[PORT], msg="success", result=0), ""),
    ("attach refused", "GET", "/api/attach?ip=a&busid=1-1", 200, JSON,
     envelope(code=1007, msg="already used bus id: 1-1"), ""),
    ("attach refused, other code", "GET", "/api/attach", 200, JSON, envelope(code=1012, msg="failed to attach: 12.000000"), ""),
    ("unknown native result", "GET", "/api/detach", 200, JSON, envelope(code=100, msg="发生未知错误，错误码: -1"), ""),
    ("a box", "GET", "/api/box_list", 200, JSON, envelope(code=200, data={"10.0.0.5": BOX}, msg="success"), ""),
    ("wanted devices", "GET", "/api/reconnect", 200, JSON, envelope(code=200, msg="success", data=[
        {"key": "a:1-1", "state": "waiting", "attempts": 2, "lastError": "x", "nextAttemptInMs": 3850},
        {"key": "a:1-2", "state": "attached", "attempts": 0, "lastError": "", "nextAttemptInMs": None}]), ""),
    ("undecodable body", "POST", "/api/add_ip", 400, JSON, envelope(code=502, msg="json格式错误"), ""),
    ("unreadable request", "POST", "/api/add_ip", 400, PLAIN, b"400 Bad Request", ""),
    ("fault", "GET", "/api/config", 500, None, b"", ""),
    ("unknown route", "GET", "/nope", 404, "text/plain", b"404 page not found", ""),
    ("other method", "POST", "/api/attach", 404, "text/plain", b"404 page not found", ""),
    ("refused unknown route", "DELETE", "/api/config", 403, JSON,
     envelope(code=403, msg="forbidden: requests from web pages of other origins are not accepted"), ""),
    ("bad escape in the path", "GET", "/api/%zz", 400, PLAIN, b"400 Bad Request", ""),
    ("a change the caller may not make", "GET", "/api/attach?ip=a&busid=1-1", 403, JSON, envelope(code=403, msg=NOT_ALLOWED), ""),
    ("a setting the caller may not change", "POST", "/api/config", 403, JSON, envelope(code=403, msg=NOT_ALLOWED), ""),
    ("who the caller is", "GET", "/api/whoami", 200, JSON,
     envelope(code=200, data={"user": "alice", "uid": 1000, "mayChange": False, "group": "bramble"}, msg="success"), ""),
    ("a caller the kernel could not name", "GET", "/api/whoami", 200, JSON,
     envelope(code=200, data={"user": None, "uid": None, "mayChange": False, "group": "bramble"}, msg="success"), ""),

    ("msg not a text", "GET", "/api/config", 200, JSON, envelope(code=200, data=CONFIG, msg=5), "is not of type 'string'"),
    ("extra member", "GET", "/api/config", 200, JSON, envelope(code=200, data=CONFIG, msg="success", result=0),
     "Additional properties"),
    ("record member missing", "GET", "/api/config", 200, JSON,
     envelope(code=200, data={"autoStart": False}, msg="success"), "'manualBox' is a required property"),
    ("text the endpoint never sends", "GET", "/api/attach", 200, JSON, envelope(code=403, msg="参数校验失败"),
     "closest variant"),
    ("port status a text", "GET", "/api/port", 200, JSON,
     envelope(code=200, data=[dict(PORT, status="2")], msg="success", result=0), "is not of type"),
    ("undescribed status", "GET", "/api/config", 404, "text/plain", b"404 page not found", "HTTP 404 is not described"),
    ("undescribed media type", "GET", "/api/config", 200, "text/html", b"<p>", "is not described"),
    ("body where none is described", "GET", "/api/config", 500, PLAIN, b"oops", "described without a body"),
    ("not JSON", "GET", "/api/config", 200, JSON, b"{", "does not decode"),
    ("unknown route, other text", "GET", "/nope", 404, "text/plain", b"not found", "is not one of"),
    ("unknown route answered", "GET", "/nope", 200, JSON, envelope(code=200, msg="success"), "unknown route"),
    ("a read refused as a change", "GET", "/api/config", 403, JSON, envelope(code=403, msg=NOT_ALLOWED), "is not one of"),
    ("who the caller is, without the group", "GET", "/api/whoami", 200, JSON,
     envelope(code=200, data={"user": "alice", "uid": 1000, "mayChange": False}, msg="success"), "'group' is a required"),
]


class AnswerCheckTest(unittest.TestCase):
    def test_answers_are_checked_against_the_description(self):
        described = api_description.description()
        for label, method, target, status, content_type, body, problem in CASES:
            with self.subTest(label):
                found = described.problems(method, target, status, content_type, body)
                if problem:
                    self.assertIn(problem, found)
                else:
                    self.assertEqual(found, "")

    def test_a_mismatch_fails_the_request_with_its_route_and_status(self):
        with self.assertRaises(AssertionError) as raised:
            api_description.check_answer("GET", "/api/config?a=1", 200, {"content-type": JSON},
                                         envelope(code=200, data=CONFIG, msg=5))
        text = str(raised.exception)
        for part in ("GET /api/config", "HTTP 200", "['msg']", '"msg": 5'):
            self.assertIn(part, text)

    def test_every_operation_describes_its_answers(self):
        described = api_description.description()
        for path, item in described.document["paths"].items():
            for method, operation in item.items():
                with self.subTest(method=method, path=path):
                    self.assertIn("200", operation["responses"])
                    for status, response in operation["responses"].items():
                        for media in (described.resolve(response).get("content") or {}).values():
                            described.validator(media["schema"])  # a schema that is not valid raises


if __name__ == "__main__":
    unittest.main()
