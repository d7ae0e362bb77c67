#!/usr/bin/env python3
"""Writes docs/protocol.d.ts, TypeScript declarations of the backend protocol, from
docs/protocol.schema.json.

    scripts/gen_protocol_types.py          rewrite docs/protocol.d.ts
    scripts/gen_protocol_types.py --check  exit 1 with a diff when the file is not current

It translates the part of JSON Schema the protocol schema uses and refuses any other
keyword, so the schema cannot grow past what the declarations show.
"""
import argparse
import difflib
import json
import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
SCHEMA = os.path.join(ROOT, "docs", "protocol.schema.json")
OUTPUT = os.path.join(ROOT, "docs", "protocol.d.ts")

# Keywords that shape a type, and those that only document or constrain a value.
SHAPING = {"$ref", "const", "enum", "oneOf", "anyOf", "type", "properties", "required", "additionalProperties",
           "items", "maxItems"}
ANNOTATING = {"description", "title", "$comment", "minimum", "pattern"}
IDENTIFIER = re.compile(r"^[A-Za-z_$][A-Za-z0-9_$]*$")


def pascal(name):
    return "".join(part[:1].upper() + part[1:] for part in re.split(r"[^A-Za-z0-9]+", name) if part)


def unescape(token):
    return token.replace("~1", "/").replace("~0", "~")


def method_type(section, name, part):
    """The declared name of a method's, notification's or request's params or result."""
    return pascal(name) + pascal(part)


def ref_name(ref):
    parts = [unescape(p) for p in ref.lstrip("#/").split("/")]
    if parts[0] == "$defs" and len(parts) == 2:
        return parts[1]
    if parts[0] in ("methods", "notifications", "backendRequests") and len(parts) == 3:
        return method_type(parts[0], parts[1], parts[2])
    if parts[0] == "updates" and len(parts) == 2:
        return pascal(parts[1]) + "Update"
    raise SystemExit(f"gen_protocol_types: cannot name the reference {ref}")


def literal(value):
    return json.dumps(value, ensure_ascii=False)


def comment(text, indent):
    if not text:
        return []
    return [f"{indent}/** {text} */"]


class Writer:
    def type_of(self, schema, indent):
        if not isinstance(schema, dict):
            raise SystemExit(f"gen_protocol_types: not a schema: {schema!r}")
        unknown = set(schema) - SHAPING - ANNOTATING
        if unknown:
            raise SystemExit(f"gen_protocol_types: keywords {sorted(unknown)} are not translated")
        if "$ref" in schema:
            return ref_name(schema["$ref"])
        if "const" in schema:
            return literal(schema["const"])
        if "enum" in schema:
            return " | ".join(literal(v) for v in schema["enum"])
        if "oneOf" in schema or "anyOf" in schema:
            branches = schema.get("oneOf", schema.get("anyOf"))
            return self.union([self.type_of(b, indent) for b in branches], indent)
        types = schema.get("type")
        if types is None:
            return "unknown"
        if isinstance(types, str):
            types = [types]
        return " | ".join(self.single(t, schema, indent) for t in types)

    def single(self, kind, schema, indent):
        if kind in ("string", "boolean", "null"):
            return kind
        if kind in ("integer", "number"):
            return "number"
        if kind == "array":
            if schema.get("maxItems") == 0:
                return "[]"
            items = schema.get("items")
            inner = self.type_of(items, indent) if items is not None else "unknown"
            return f"Array<{inner}>" if " " in inner else f"{inner}[]"
        if kind == "object":
            return self.object(schema, indent)
        raise SystemExit(f"gen_protocol_types: type {kind} is not translated")

    def object(self, schema, indent):
        props = schema.get("properties", {})
        extra = schema.get("additionalProperties", True)
        if not props:
            if extra is False:
                return "Record<string, never>"
            if extra is True:
                return "Record<string, unknown>"
            return f"Record<string, {self.type_of(extra, indent)}>"
        required = set(schema.get("required", []))
        inner = indent + "  "
        lines = ["{"]
        for name, prop in props.items():
            lines += comment(prop.get("description"), inner)
            key = name if IDENTIFIER.match(name) else literal(name)
            mark = "" if name in required else "?"
            lines.append(f"{inner}{key}{mark}: {self.type_of(prop, inner)};")
        if isinstance(extra, dict):
            lines.append(f"{inner}[key: string]: {self.type_of(extra, inner)};")
        lines.append(indent + "}")
        return "\n".join(lines)

    def union(self, members, indent):
        joined = " | ".join(members)
        if len(joined) <= 80 or any("\n" in m for m in members):
            return joined
        return "".join(f"\n{indent}  | {m}" for m in members)

    def declaration(self, name, schema):
        lines = comment(schema.get("description"), "")
        # The meaning of each value of a union of constants (error codes).
        for branch in schema.get("oneOf", []):
            if "const" in branch and branch.get("description"):
                lines.append(f"// {literal(branch['const'])}: {branch['description']}")
        body = self.type_of(schema, "")
        is_object = schema.get("type") == "object" and schema.get("properties")
        if is_object:
            lines.append(f"export interface {name} {body}")
        else:
            lines.append(f"export type {name} ={'' if body.startswith(chr(10)) else ' '}{body};")
        return "\n".join(lines)


def generate(schema):
    w = Writer()
    out = [
        "// Generated from docs/protocol.schema.json by scripts/gen_protocol_types.py; do not edit.",
        "// The backend protocol for the desktop application: every method with its params and",
        "// result, the notifications and session/update types, the requests the backend sends.",
        "",
    ]
    for name, sub in schema["$defs"].items():
        out += [w.declaration(name, sub), ""]

    def section(key, title, map_name, parts):
        block = [f"// {title}", ""]
        entries = []
        for name, entry in schema[key].items():
            fields = []
            for part in parts:
                type_name = method_type(key, name, part)
                sub = dict(entry[part])
                if part == parts[0] and entry.get("description") and "description" not in sub:
                    sub["description"] = entry["description"]
                block += [w.declaration(type_name, sub), ""]
                fields.append(f"{part}: {type_name}")
            entries.append((name, fields))
        block.append(f"export interface {map_name} {{")
        for name, fields in entries:
            if "{" in name:
                key_text = "[method: `" + name.split("{")[0] + "${string}`]"
            else:
                key_text = literal(name)
            body = fields[0].split(": ", 1)[1] if len(fields) == 1 else "{ " + "; ".join(fields) + " }"
            block.append(f"  {key_text}: {body};")
        block += ["}", ""]
        return block

    out += section("methods", "Methods the backend answers", "Methods", ["params", "result"])
    out += section("notifications", "Notifications the backend sends (their params)", "Notifications", ["params"])
    out += ["// session/update types", ""]
    for name, sub in schema["updates"].items():
        out += [w.declaration(pascal(name) + "Update", sub), ""]
    out += section("backendRequests", "Requests the backend sends to the application", "BackendRequests",
                   ["params", "result"])
    return "\n".join(out).rstrip("\n") + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="compare with docs/protocol.d.ts instead of writing")
    args = parser.parse_args()
    with open(SCHEMA, encoding="utf-8") as f:
        text = generate(json.load(f))
    if not args.check:
        with open(OUTPUT, "w", encoding="utf-8") as f:
            f.write(text)
        return 0
    try:
        with open(OUTPUT, encoding="utf-8") as f:
            current = f.read()
    except FileNotFoundError:
        current = ""
    if current == text:
        return 0
    sys.stdout.writelines(difflib.unified_diff(current.splitlines(True), text.splitlines(True),
                                               "docs/protocol.d.ts", "generated from docs/protocol.schema.json"))
    print("docs/protocol.d.ts is out of date: run scripts/gen_protocol_types.py", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
