#!/usr/bin/env python3
"""Checks every frame the protocol tests recorded against docs/protocol.schema.json.

The records are JSON lines {test, channel, from, frame} (tests/support/frame_recorder.h),
one file per test process. What the backend sends is checked in full: each response's
result against the method it answers, each notification, each `session/update` type and
each request to the application. What the tests send probes the backend's tolerance on
purpose (a limit of "abc", a missing key), so a request's params are checked only when the
backend accepted it (a success answer), and then, like an answer to a backend request,
only in its members' names. Any member, method or update type
the schema does not describe fails the check; a schema entry that no frame exercised is
listed as a warning.

Exit status: 0 when every frame fits, 1 when one does not, 2 when nothing was recorded
(ctest counts that as skipped).
Needs python3-jsonschema (Debian's package, scripts/install-deps).
"""
import argparse
import collections
import json
import os
import sys

try:
    import jsonschema
    from jsonschema.exceptions import best_match
except ImportError:  # pragma: no cover - the message is the point
    sys.exit("check_protocol_frames: python3-jsonschema is missing; run scripts/install-deps")

BROWSER_REQUEST = "browser/{action}"
FRAME_MEMBERS = {
    "request": {"jsonrpc", "id", "method", "params"},
    "notification": {"jsonrpc", "method", "params"},
    "response": {"jsonrpc", "id", "result", "error"},
}


def pointer(*parts):
    """A JSON pointer into the schema document."""
    return "#/" + "/".join(p.replace("~", "~0").replace("/", "~1") for p in parts)


def member_path(path):
    out = ""
    for part in path:
        out += f"[{part}]" if isinstance(part, int) else (f".{part}" if out else str(part))
    return out


def describe(error):
    """One line naming exactly which member is wrong and why."""
    while error.context:
        # Of oneOf's branches, the one for the value's own type says what is wrong.
        same_type = [e for e in error.context if not (e.validator == "type" and not e.relative_path)]
        error = best_match(same_type or error.context)
    where = member_path(error.absolute_path)
    if error.validator == "additionalProperties" and isinstance(error.instance, dict):
        declared = set(error.schema.get("properties", {}))
        extra = sorted(k for k in error.instance if k not in declared)
        names = ", ".join(f"`{member_path(list(error.absolute_path) + [k])}`" for k in extra)
        return f"undeclared member {names}"
    return f"`{where or '(whole value)'}`: {error.message}"


class Checker:
    def __init__(self, schema):
        self.schema = schema
        # Only annotations sit beside the sections, so the document with a top-level
        # $ref validates exactly the subschema it points at.
        self.base = {k: v for k, v in schema.items() if k != "$ref"}
        self.validators = {}
        self.failures = collections.OrderedDict()  # message -> [count, first test]
        self.exercised = set()

    def fail(self, test, message):
        entry = self.failures.setdefault(message, [0, test])
        entry[0] += 1

    def errors(self, ptr, instance):
        if ptr not in self.validators:
            self.validators[ptr] = jsonschema.Draft202012Validator(dict(self.base, **{"$ref": ptr}))
        return list(self.validators[ptr].iter_errors(instance))

    def check(self, test, what, ptr, instance):
        self.exercised.add(ptr)
        for error in self.errors(ptr, instance):
            self.fail(test, f"{what}: {describe(error)}")

    def check_names_only(self, test, what, ptr, instance):
        """Members the schema does not name, whatever their values."""
        self.exercised.add(ptr)
        for error in self.errors(ptr, instance):
            if error.validator == "additionalProperties":
                self.fail(test, f"{what}: {describe(error)}")

    def backend_request_key(self, method):
        if method in self.schema["backendRequests"]:
            return method
        if method.startswith("browser/"):
            return BROWSER_REQUEST
        return None

    def check_envelope(self, test, who, shape, frame):
        extra = sorted(set(frame) - FRAME_MEMBERS[shape])
        if extra:
            self.fail(test, f"{who} {shape} frame: undeclared member " + ", ".join(f"`{k}`" for k in extra))
        if frame.get("jsonrpc") != "2.0":
            self.fail(test, f"{who} {shape} frame: `jsonrpc` is not \"2.0\"")

    def channel(self, records):
        app_requests = {}      # id -> (method, params)
        backend_requests = {}  # id -> schema key
        for record in records:
            test, frame = record.get("test", ""), record.get("frame")
            if not isinstance(frame, dict):
                continue
            from_backend = record.get("from") == "backend"
            key = json.dumps(frame.get("id"))
            has_method = isinstance(frame.get("method"), str)
            if has_method and frame.get("id") is not None:
                if from_backend:
                    self.backend_request(test, frame, backend_requests, key)
                else:
                    app_requests[key] = (frame.get("method"), frame.get("params"))
            elif has_method:
                if from_backend:
                    self.notification(test, frame)
                else:
                    # Never answered, except `shutdown`, whose answer has id null.
                    app_requests[key] = (frame.get("method"), frame.get("params"))
            elif from_backend:
                self.response(test, frame, app_requests.pop(key, None))
            else:
                self.app_answer(test, frame, backend_requests.pop(key, None))

    def backend_request(self, test, frame, pending, key):
        self.check_envelope(test, "backend", "request", frame)
        method = frame.get("method")
        name = self.backend_request_key(method)
        if name is None:
            self.fail(test, f"backend request `{method}` is not described in backendRequests")
            return
        pending[key] = name
        self.check(test, f"backend request {method} params", pointer("backendRequests", name, "params"),
                   frame.get("params"))

    def notification(self, test, frame):
        self.check_envelope(test, "backend", "notification", frame)
        method = frame.get("method")
        if method not in self.schema["notifications"]:
            self.fail(test, f"notification `{method}` is not described in notifications")
            return
        params = frame.get("params")
        if method != "session/update":
            self.check(test, f"notification {method} params", pointer("notifications", method, "params"), params)
            return
        # The update is checked against its own type, so a message names the type.
        envelope = dict(params) if isinstance(params, dict) else params
        update = envelope.pop("update", None) if isinstance(envelope, dict) else None
        ptr = pointer("notifications", method, "params")
        self.exercised.add(ptr)
        for error in self.errors(ptr, envelope):
            if not (error.validator == "required" and "'update'" in error.message):
                self.fail(test, f"notification session/update params: {describe(error)}")
        kind = update.get("type") if isinstance(update, dict) else None
        if kind not in self.schema["updates"]:
            self.fail(test, f"session/update type `{kind}` is not described in updates")
            return
        self.check(test, f"session/update `{kind}`", pointer("updates", kind), update)

    def response(self, test, frame, request):
        self.check_envelope(test, "backend", "response", frame)
        if ("result" in frame) == ("error" in frame):
            self.fail(test, "backend response frame: needs exactly one of `result` and `error`")
            return
        method = request[0] if request else None
        if "error" in frame:
            self.check(test, f"error answer to {method or 'a frame without an id'}", pointer("$defs", "RpcError"),
                       frame["error"])
            code = frame["error"].get("code") if isinstance(frame["error"], dict) else None
            self.exercised.add(f"error code {code}")
            return
        if method is None:
            self.fail(test, f"backend answered id {json.dumps(frame.get('id'))}, which no request used")
            return
        if method not in self.schema["methods"]:
            self.fail(test, f"method `{method}` is answered but not described in methods")
            return
        self.check(test, f"{method} result", pointer("methods", method, "result"), frame["result"])
        params = request[1]
        self.check_names_only(test, f"{method} params", pointer("methods", method, "params"),
                              {} if params is None else params)

    def app_answer(self, test, frame, name):
        if name is None:
            return
        if "result" in frame:
            self.check_names_only(test, f"answer to backend request {name}", pointer("backendRequests", name, "result"),
                                  frame["result"])

    def entries(self):
        """Every schema entry a frame can exercise."""
        out = []
        for method in self.schema["methods"]:
            out += [pointer("methods", method, "params"), pointer("methods", method, "result")]
        out += [pointer("notifications", n, "params") for n in self.schema["notifications"]]
        out += [pointer("updates", u) for u in self.schema["updates"]]
        for name in self.schema["backendRequests"]:
            out += [pointer("backendRequests", name, "params"), pointer("backendRequests", name, "result")]
        out += [f"error code {c['const']}" for c in self.schema["$defs"]["ErrorCode"]["oneOf"]]
        return out


def read_records(folder):
    channels = collections.OrderedDict()
    count = 0
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        if not name.endswith(".jsonl"):
            continue
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                if not line.strip():
                    continue
                try:
                    record = json.loads(line)
                except ValueError:
                    # A test process killed in the middle of a line leaves its tail.
                    print(f"warning: {name}:{number}: not a whole record", file=sys.stderr)
                    continue
                channels.setdefault((name, record.get("channel")), []).append(record)
                count += 1
    return channels, count


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--schema", required=True)
    parser.add_argument("--frames", required=True, help="folder of recorded frames")
    args = parser.parse_args()
    with open(args.schema, encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)

    channels, count = read_records(args.frames)
    if not count:
        print(f"no recorded frames under {args.frames}: run the protocol tests first (ctest -L e2e or ctest)",
              file=sys.stderr)
        return 2
    checker = Checker(schema)
    for records in channels.values():
        checker.channel(records)

    unused = [e for e in checker.entries() if e not in checker.exercised]
    for entry in unused:
        print(f"warning: no recorded frame exercised {entry}")
    for message, (times, test) in checker.failures.items():
        print(f"FAIL {message}  ({times}x, first in {test or 'an unnamed test'})")
    print(f"{count} frames in {len(channels)} channels: {len(checker.failures)} problems, "
          f"{len(unused)} schema entries not exercised")
    return 1 if checker.failures else 0


if __name__ == "__main__":
    sys.exit(main())
