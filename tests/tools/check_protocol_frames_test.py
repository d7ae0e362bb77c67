#!/usr/bin/env python3
"""The frame check itself: a faithful exchange passes, and each kind of frame the schema
does not describe fails with a message that names the method or update type and the
member. Runs the checker as ctest does, on small planted recordings."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKER = os.path.join(HERE, "check_protocol_frames.py")
SCHEMA = os.path.join(HERE, "..", "..", "docs", "protocol.schema.json")

INITIALIZE_RESULT = {
    "protocolVersion": "tolva-jsonrpc-0.1",
    "serverInfo": {"name": "tolva-backend", "version": "0.1.0"},
    "capabilities": {name: True for name in ["sessions", "sessionBranching", "settings", "chat", "streaming",
                                              "attachments", "tools", "permissions", "executionAuth",
                                              "artifacts"]},
    "defaults": {"provider": "openai", "model": "m"},
    "dataDir": "/d",
}
PING_RESULT = {"ok": True, "version": "0.1.0", "provider": "openai", "defaultModel": "m", "dataDir": "/d"}
NODE = {"id": "linear-1", "parentId": None, "sequence": 1, "title": "Work", "subtitle": None, "kind": "linear",
        "status": "running", "startedAt": 1.0, "completedAt": None, "durationMs": None, "detail": None}


def app(frame):
    return {"from": "app", "frame": dict(frame, jsonrpc="2.0")}


def backend(frame):
    return {"from": "backend", "frame": dict(frame, jsonrpc="2.0")}


def update(body):
    return backend({"method": "session/update", "params": {"sessionId": "s1", "update": body}})


def run_graph(node):
    return update({"type": "run_graph", "event": {"type": "node_started", "sessionId": "s1", "turnId": "t1",
                                                  "title": "Run", "status": "running", "node": node,
                                                  "timestamp": 2.0}})


def exchange(method, result, params=None):
    return [app({"id": 1, "method": method, "params": params or {}}), backend({"id": 1, "result": result})]


def with_member(obj, path, value):
    out = json.loads(json.dumps(obj))
    target = out
    for key in path[:-1]:
        target = target[key]
    target[path[-1]] = value
    return out


GOOD = exchange("initialize", INITIALIZE_RESULT) + [
    run_graph(NODE),
    update({"type": "agent_message_chunk", "delta": "Hi"}),
    backend({"id": 1000000, "method": "permission/request",
             "params": {"sessionId": "s1", "turnId": "t1", "toolName": "write_file", "summary": "Write a.txt",
                        "detail": "a.txt", "arguments": {"path": "a.txt"}}}),
    app({"id": 1000000, "result": {"approved": True, "scope": "session"}}),
    # Broken on purpose by a test, and answered with an error: its params are not checked.
    app({"id": 2, "method": "memory/list", "params": {"limitt": 3}}),
    backend({"id": 2, "error": {"code": -32602, "message": "no"}}),
]


class FrameCheck(unittest.TestCase):
    def check(self, records):
        with tempfile.TemporaryDirectory() as folder:
            if records is not None:
                with open(os.path.join(folder, "1-a.jsonl"), "w", encoding="utf-8") as f:
                    for r in records:
                        f.write(json.dumps(dict(r, test="Planted.Case", channel=1)) + "\n")
            done = subprocess.run([sys.executable, CHECKER, "--schema", SCHEMA, "--frames", folder],
                                  capture_output=True, text=True, check=False)
        return done.returncode, done.stdout + done.stderr

    def test_a_faithful_exchange_passes_and_lists_what_it_never_exercised(self):
        code, out = self.check(GOOD)
        self.assertEqual(code, 0, out)
        self.assertNotIn("FAIL", out)
        self.assertIn("warning: no recorded frame exercised #/methods/chat~1prompt/result", out)
        self.assertNotIn("exercised #/methods/initialize/result", out)

    def test_what_the_schema_does_not_describe_fails_by_name(self):
        cases = [
            ("a result member",
             exchange("initialize", with_member(INITIALIZE_RESULT, ["serverInfo", "build"], "x")),
             "initialize result: undeclared member `serverInfo.build`"),
            ("a member of a run-graph node",
             [run_graph(dict(NODE, color="red"))],
             "session/update `run_graph`: undeclared member `event.node.color`"),
            ("a wrong type inside an update",
             [update({"type": "agent_message_chunk", "delta": 5})],
             "session/update `agent_message_chunk`: `delta`: 5 is not of type 'string'"),
            ("an update type",
             [update({"type": "mystery"})],
             "session/update type `mystery` is not described"),
            ("a method",
             exchange("files/diff", {"diff": ""}),
             "method `files/diff` is answered but not described"),
            ("a param of an accepted request",
             exchange("ping", PING_RESULT, params={"verbose": True}),
             "ping params: undeclared member `verbose`"),
            ("a notification",
             [backend({"method": "session/gone", "params": {}})],
             "notification `session/gone` is not described"),
            ("a request to the application",
             [backend({"id": 1000000, "method": "window/flash", "params": {}})],
             "backend request `window/flash` is not described"),
            ("a member of an answer to the backend",
             [GOOD[4], app({"id": 1000000, "result": {"approved": True, "remember": True}})],
             "answer to backend request permission/request: undeclared member `remember`"),
            ("an error code",
             [app({"id": 3, "method": "ping"}), backend({"id": 3, "error": {"code": -1, "message": "x"}})],
             "error answer to ping: `code`"),
            ("a frame member",
             [backend({"method": "session/update", "params": {"sessionId": "s", "update": {
                 "type": "agent_message_reset"}}, "extra": 1})],
             "backend notification frame: undeclared member `extra`"),
        ]
        for what, records, message in cases:
            with self.subTest(what):
                code, out = self.check(GOOD + records)
                self.assertEqual(code, 1, out)
                self.assertIn("FAIL " + message, out)

    def test_nothing_recorded_is_an_error_of_its_own(self):
        code, out = self.check(None)
        self.assertEqual(code, 2)
        self.assertIn("no recorded frames", out)


if __name__ == "__main__":
    unittest.main()
