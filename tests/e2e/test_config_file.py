"""The configuration file at start-up: created when missing, read as it is otherwise (and not
rewritten), member names matched without regard to case, and a broken file stopping the start."""

import os
import unittest

import harness


class MissingFileTest(harness.ServiceTestCase):
    def test_missing_file_is_created_with_the_default_record(self):
        service = self.start_service()
        self.assertEqual(harness.read_bytes(service.path(harness.CONFIG_NAME)), harness.DEFAULT_CONFIG)

    def test_created_record_is_what_the_api_answers(self):
        service = self.start_service()
        status, _, body = service.request("GET", "/api/config")
        self.assertEqual(status, 200)
        self.assertEqual(body, b'{"code":200,"data":' + harness.DEFAULT_CONFIG + b',"msg":"success"}')

    def test_missing_file_in_a_subfolder_path_is_created_there(self):
        workdir = self.new_workdir()
        os.mkdir(os.path.join(workdir, "etc"))
        service = self.start_service(args=["-c", os.path.join("etc", "bramble.json")], workdir=workdir)
        self.assertEqual(harness.read_bytes(service.path(os.path.join("etc", "bramble.json"))), harness.DEFAULT_CONFIG)


class ExistingFileTest(harness.ServiceTestCase):
    CASES = [
        # (file contents, record the API answers)
        ('{"connectTimeout":0}',
         {"autoStart": False, "manualBox": None, "autoConnectList": None, "autoDisconnectList": None,
          "connectTimeout": 5000000000}),
        ('{}',
         {"autoStart": False, "manualBox": None, "autoConnectList": None, "autoDisconnectList": None,
          "connectTimeout": 5000000000}),
        ('{"AUTOSTART":true}',
         {"autoStart": True, "manualBox": None, "autoConnectList": None, "autoDisconnectList": None,
          "connectTimeout": 5000000000}),
        ('{"autostart":true,"MANUALBOX":["10.1.2.3"],"AutoConnectList":["a","b"],'
         '"autodisconnectlist":[],"CONNECTTIMEOUT":123}',
         {"autoStart": True, "manualBox": ["10.1.2.3"], "autoConnectList": ["a", "b"], "autoDisconnectList": [],
          "connectTimeout": 123}),
        ('{"colour":"blue","autoStart":true,"nested":{"connectTimeout":1},"list":[1,2]}',
         {"autoStart": True, "manualBox": None, "autoConnectList": None, "autoDisconnectList": None,
          "connectTimeout": 5000000000}),
        ('\n  {\n  "connectTimeout" : 7 ,\n  "autoStart" : false\n}\n',
         {"autoStart": False, "manualBox": None, "autoConnectList": None, "autoDisconnectList": None,
          "connectTimeout": 7}),
        ('{"manualBox":null,"autoConnectList":["\\u003cbox\\u003e","客厅"],"connectTimeout":-1}',
         {"autoStart": False, "manualBox": None, "autoConnectList": ["<box>", "客厅"], "autoDisconnectList": None,
          "connectTimeout": -1}),
    ]

    def test_record_is_read_from_the_file_which_stays_as_it_was(self):
        for contents, expected in self.CASES:
            with self.subTest(contents=contents):
                service = self.start_service(config=contents)
                answer = self.assertJsonAnswer(service.request("GET", "/api/config"))
                self.assertEqual(answer["code"], 200)
                self.assertEqual(answer["data"], expected)
                self.assertEqual(list(answer["data"].keys()), list(expected.keys()))
                service.stop()
                self.assertEqual(harness.read_bytes(service.path(harness.CONFIG_NAME)), contents.encode("utf-8"))


class BrokenFileTest(harness.ServiceTestCase):
    CASES = [
        ("empty", ""),
        ("blank", " \n\t "),
        ("truncated", '{"autoStart":true'),
        ("not JSON", "autoStart=true"),
        ("trailing garbage", '{"autoStart":true} x'),
        ("array", "[]"),
        ("text", '"config"'),
        ("boolean as text", '{"autoStart":"yes"}'),
        ("number as text", '{"connectTimeout":"5000000000"}'),
        ("fraction", '{"connectTimeout":1.5}'),
        ("too large", '{"connectTimeout":9223372036854775808}'),
        ("list as text", '{"manualBox":"10.0.0.1"}'),
        ("list of numbers", '{"autoConnectList":[1,2]}'),
        ("case-insensitive match, wrong type", '{"AUTOSTART":1}'),
        ("nested 100,000 deep", '{"x":' + "[" * 100000 + "]" * 100000 + "}"),
        ("number beyond a double", '{"connectTimeout":1e400}'),
    ]

    def test_broken_file_ends_the_start_with_an_error(self):
        for label, contents in self.CASES:
            with self.subTest(label):
                workdir = self.new_workdir(config=contents)
                service = harness.Service(workdir)
                self.addCleanup(service.stop)
                service.start()
                status, served = service.wait_exit_without_serving()
                self.assertNotEqual(status, 0)
                self.assertNotEqual(service.stderr().strip(), "")
                # It never served, and it left the file alone for the user to repair.
                self.assertFalse(served)
                self.assertEqual(harness.read_bytes(service.path(harness.CONFIG_NAME)), contents.encode("utf-8"))

    def test_unreadable_path_ends_the_start_with_an_error(self):
        # A folder where the file should be can be neither read nor replaced.
        workdir = self.new_workdir()
        os.mkdir(os.path.join(workdir, harness.CONFIG_NAME))
        service = harness.Service(workdir)
        self.addCleanup(service.stop)
        service.start()
        self.assertNotEqual(service.wait_exit(), 0)
        self.assertNotEqual(service.stderr().strip(), "")
        self.assertTrue(os.path.isdir(service.path(harness.CONFIG_NAME)))


if __name__ == "__main__":
    unittest.main()
