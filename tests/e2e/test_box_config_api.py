"""POST /api/add_ip, /api/del_ip and /api/set_device_auto over real HTTP, against simulated boxes
(tools/boxsim) whose web API answers the overview that add_ip asks for, and what they leave in
config.json. The unit tests cover the rules with fakes; this file checks the paths end to end.

Meant to run inside a network namespace with only loopback (scripts/run-tests, scripts/netns-run),
as root: the boxes' web API is on port 80 of 127.0.0.x addresses.
"""

import json
import threading
import unittest

from boxsim_process import BoxSim
from harness import CONFIG_NAME, ServiceTestCase, read_bytes

JSON = "application/json"
FORM = "application/x-www-form-urlencoded"
UP = "127.0.0.2"      # a box whose overview answers
DOWN = "127.0.0.9"    # nothing listens there
SUCCESS = {"code": 200, "msg": "success"}
CANNOT_CONNECT = {"code": 502, "msg": "连接设备失败，请检查是否输入错误"}


def json_body(value):
    return json.dumps(value)


class BoxConfigApiTest(ServiceTestCase):
    def post(self, service, path, content_type, body):
        status, _, answer = service.request("POST", path, {"Content-Type": content_type}, body)
        return status, json.loads(answer.decode("utf-8"))

    def saved(self, service):
        text = read_bytes(service.path(CONFIG_NAME)).decode("utf-8")
        return text, json.loads(text)

    def test_each_request_and_the_saved_lists(self):
        start = {"manualBox": [DOWN], "autoConnectList": [UP + ":1-1", UP + ":1-2"],
                 "autoDisconnectList": [UP + ":1-1"]}
        lists = (start["manualBox"], start["autoConnectList"], start["autoDisconnectList"])
        steps = []  # (case, path, content type, body, HTTP status, answer, the three lists after it)

        def step(name, path, content_type, body, status, answer, **changes):
            nonlocal lists
            manual, connect, disconnect = lists
            lists = (changes.get("manual", manual), changes.get("connect", connect),
                     changes.get("disconnect", disconnect))
            steps.append((name, path, content_type, body, status, answer, lists))

        step("add a listed box that is down", "/api/add_ip", JSON, json_body({"remoteIp": DOWN}),
             200, CANNOT_CONNECT)
        step("delete the only entry", "/api/del_ip", JSON, json_body({"remoteIp": DOWN}), 200, SUCCESS, manual=None)
        step("delete an absent entry", "/api/del_ip", JSON, json_body({"remoteIp": DOWN}),
             200, {"code": 503, "msg": "数据不存在"})
        step("address not a text", "/api/add_ip", JSON, '{"remoteIp":5}', 400, {"code": 502, "msg": "json格式错误"})
        step("add from a form body", "/api/add_ip", FORM, "remoteIp=" + UP, 200, SUCCESS, manual=[UP])
        step("add it again", "/api/add_ip", JSON, json_body({"remoteIp": UP}),
             200, {"code": 503, "msg": "数据已存在"})
        step("add a box that is down", "/api/add_ip", JSON, json_body({"remoteIp": "127.0.0.8"}),
             200, CANNOT_CONNECT)
        step("flags absent clear both lists", "/api/set_device_auto", JSON,
             json_body({"remoteIp": UP, "busid": "1-1"}), 200, SUCCESS, connect=[UP + ":1-2"], disconnect=None)
        step("the text true is not true", "/api/set_device_auto", JSON,
             json_body({"remoteIp": UP, "busid": "1-2", "autoConnect": "true", "autoDisconnect": True}),
             200, SUCCESS, connect=None, disconnect=[UP + ":1-2"])
        step("bus id missing", "/api/set_device_auto", JSON, json_body({"remoteIp": UP, "autoConnect": True}),
             200, {"code": 403, "msg": "参数必填"})

        with BoxSim(self.new_workdir(name="box"), UP, faults=["--web"]):
            service = self.start_service(config=json.dumps(start))
            for name, path, content_type, body, status, answer, (manual, connect, disconnect) in steps:
                with self.subTest(name):
                    self.assertEqual(self.post(service, path, content_type, body), (status, answer))
                    text, saved = self.saved(service)
                    self.assertEqual((saved["manualBox"], saved["autoConnectList"], saved["autoDisconnectList"]),
                                     (manual, connect, disconnect))
                    if manual is None:
                        self.assertIn('"manualBox":null', text)
            # The running service holds what the file holds.
            _, _, answer = service.get_json("/api/config")
        self.assertEqual(answer["data"], saved)

    def test_concurrent_changes_are_all_kept(self):
        added = ["127.0.1.%d" % n for n in range(1, 21)]
        marked = ["%s:9-%d" % (UP, n) for n in range(1, 21)]
        requests = [("/api/add_ip", {"remoteIp": address}) for address in added]
        requests += [("/api/set_device_auto", {"remoteIp": UP, "busid": key.rsplit(":", 1)[1], "autoConnect": True,
                                               "autoDisconnect": n % 2 == 0})
                     for n, key in enumerate(marked)]
        answers = [None] * len(requests)
        barrier = threading.Barrier(len(requests))

        def send(index, path, body):
            barrier.wait()
            answers[index] = self.post(service, path, JSON, json_body(body))

        # One box on every loopback address: its web API answers each added address's overview.
        with BoxSim(self.new_workdir(name="box"), "0.0.0.0", faults=["--web"]) as box:
            service = self.start_service()
            threads = [threading.Thread(target=send, args=(i, path, body)) for i, (path, body) in enumerate(requests)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(60)
            overviews = [e for e in box.log() if e["event"] == "web_request" and e.get("path") == "/api/overview"]
        self.assertEqual(answers, [(200, SUCCESS)] * len(requests))
        self.assertEqual(len(overviews), len(added))
        _, saved = self.saved(service)
        self.assertEqual(sorted(saved["manualBox"]), sorted(added))
        self.assertEqual(sorted(saved["autoConnectList"]), sorted(marked))
        self.assertEqual(sorted(saved["autoDisconnectList"]), sorted(marked[0::2]))
        self.assertEqual(service.get_json("/api/config")[2]["data"], saved)


if __name__ == "__main__":
    unittest.main()
