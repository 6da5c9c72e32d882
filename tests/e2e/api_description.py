"""Checks answers of the local API against its description, docs/api.yaml, so that the description
cannot drift from what the service sends.

The answer to a method and path that the description has (a templated path's parameter stands for
one path segment) must carry an HTTP status the operation
lists, in a media type that status lists, with a body that its schema accepts. Any other method and
path is an unknown route: its answer must be one of those listed under x-unknown-route (404 with
the plain text "404 page not found", or a refusal or transport answer that applies to every
request).

OpenAPI 3.0 schemas are JSON Schema with a few differences; the one this description uses,
"nullable: true", becomes a "null" added to the schema's type before the checks.
"""

import json
import os
import re

import jsonschema
import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
DESCRIPTION_PATH = os.path.join(os.path.dirname(os.path.dirname(HERE)), "docs", "api.yaml")
JSON_MEDIA_TYPE = "application/json"
METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")

# The keywords whose values are one schema, a list of schemas, or a map of names to schemas.
ONE_SCHEMA = ("items", "not", "additionalProperties")
SCHEMA_LISTS = ("oneOf", "anyOf", "allOf")
SCHEMA_MAPS = ("properties",)


def to_json_schema(schema):
    """The OpenAPI 3.0 schema as JSON Schema (draft 7): "nullable: true" admits null."""
    if not isinstance(schema, dict):
        return schema  # additionalProperties: true or false
    out = {}
    for key, value in schema.items():
        if key == "nullable":
            continue
        if key in ONE_SCHEMA:
            value = to_json_schema(value)
        elif key in SCHEMA_LISTS:
            value = [to_json_schema(item) for item in value]
        elif key in SCHEMA_MAPS:
            value = {name: to_json_schema(item) for name, item in value.items()}
        out[key] = value
    if schema.get("nullable") is True and "type" in out:
        out["type"] = [out["type"], "null"]
        if "enum" in out:
            out["enum"] = list(out["enum"]) + [None]
    return out


def decode_path(text):
    """The path with its percent escapes decoded as the service decodes it ("+" stays), or None for
    a bad escape, which the service answers with 400."""
    raw = text.encode("latin-1", "replace")
    out = bytearray()
    i = 0
    while i < len(raw):
        if raw[i:i + 1] == b"%":
            pair = raw[i + 1:i + 3]
            if len(pair) < 2 or not all(c in b"0123456789abcdefABCDEF" for c in pair):
                return None
            out.append(int(pair, 16))
            i += 3
        else:
            out.append(raw[i])
            i += 1
    return out.decode("latin-1")


def route_path(target):
    """The decoded path of a request target, as the service routes it: an absolute-form target
    loses its scheme and host, and the query goes."""
    rest = target
    scheme = rest.find("://")
    if not rest.startswith("/") and scheme >= 0:
        slash = rest.find("/", scheme + 3)
        rest = "/" if slash < 0 else rest[slash:]
    return decode_path(rest.split("?", 1)[0])


class Description:
    """docs/api.yaml, loaded once, with a validator per described body."""

    def __init__(self, path=DESCRIPTION_PATH, document=None):
        if document is None:
            with open(path, encoding="utf-8") as f:
                document = yaml.safe_load(f)
        self.document = document
        schemas = document.get("components", {}).get("schemas", {})
        self.components = {"schemas": {name: to_json_schema(s) for name, s in schemas.items()}}
        self.validators = {}

    def resolve(self, node):
        """A response object, following a local $ref."""
        while isinstance(node, dict) and "$ref" in node:
            where = node["$ref"]
            if not where.startswith("#/"):
                raise AssertionError("docs/api.yaml: only local references are followed, not %s" % where)
            node = self.document
            for part in where[2:].split("/"):
                node = node[part.replace("~1", "/").replace("~0", "~")]
        return node

    def path_item(self, path):
        """(the description's path, its path item) for a decoded request path: the path itself, else
        a templated one whose each parameter stands for one segment ("/console/{file}"); (None,
        None) for none."""
        paths = self.document["paths"]
        if path in paths:
            return path, paths[path]
        for template, item in paths.items():
            if "{" in template and re.fullmatch(re.sub(r"\\\{[^/]+?\\\}", "[^/]+", re.escape(template)), path):
                return template, item
        return None, None

    def responses_for(self, method, target):
        """(the responses that may answer this request, a label naming where they come from)."""
        path = route_path(target)
        described, item = self.path_item(path) if path is not None else (None, None)
        operation = item.get(method.lower()) if item and method.lower() in METHODS else None
        if operation is not None:
            return operation["responses"], "%s %s" % (method, described)
        return self.document["x-unknown-route"]["responses"], "unknown route %s %s" % (method, target)

    def validator(self, schema):
        key = id(schema)
        if key not in self.validators:
            # The components ride along in the root so that "#/components/schemas/…" resolves.
            root = {"components": self.components, "allOf": [to_json_schema(schema)]}
            jsonschema.Draft7Validator.check_schema(root)
            self.validators[key] = (schema, jsonschema.Draft7Validator(root))
        return self.validators[key][1]

    def problems(self, method, target, status, content_type, body):
        """What is wrong with the answer, as a text; empty when it matches the description."""
        responses, where = self.responses_for(method, target)
        described = responses.get(str(status))
        if described is None:
            return "%s: HTTP %d is not described (described: %s)" % (where, status, ", ".join(sorted(responses)))
        content = self.resolve(described).get("content") or {}
        if method.upper() == "HEAD":
            return ""  # no body to check
        if not content:
            return "" if not body else "%s: HTTP %d is described without a body, but one came" % (where, status)
        media = (content_type or "").split(";")[0].strip().lower()
        if media not in content:
            return "%s: HTTP %d in %r is not described (described: %s)" % (where, status, content_type,
                                                                           ", ".join(sorted(content)))
        try:
            value = json.loads(body.decode("utf-8")) if media == JSON_MEDIA_TYPE else body.decode("utf-8")
        except ValueError as error:
            return "%s: HTTP %d: the %s body does not decode: %s" % (where, status, media, error)
        errors = list(self.validator(content[media]["schema"]).iter_errors(value))
        if not errors:
            return ""
        return "%s: HTTP %d: the body does not match docs/api.yaml:\n%s" % (where, status, explain(errors))


def explain(errors):
    """The validation errors as lines; for a value that no variant of a oneOf accepts, the errors of
    the variant it comes closest to."""
    lines = []
    for error in errors:
        location = "".join("[%r]" % part for part in error.absolute_path) or "the whole body"
        lines.append("  at %s: %s" % (location, error.message))
        if error.validator in SCHEMA_LISTS and error.context:
            variants = {}
            for sub in error.context:
                variants.setdefault(sub.schema_path[0], []).append(sub)
            closest = min(variants.values(), key=len)
            ref = error.schema[error.validator][closest[0].schema_path[0]].get("$ref", "")
            lines.append("    closest variant %s:" % (ref.rsplit("/", 1)[-1] or "#%d" % closest[0].schema_path[0]))
            for sub in closest:
                where = "".join("[%r]" % part for part in sub.absolute_path) or "the whole body"
                lines.append("      at %s: %s" % (where, sub.message))
    return "\n".join(lines)


_loaded = None


def description():
    global _loaded
    if _loaded is None:
        _loaded = Description()
    return _loaded


def check_answer(method, target, status, headers, body):
    """Raises AssertionError when the answer (status, lower-cased headers, body bytes) to method and
    target does not match docs/api.yaml."""
    problem = description().problems(method, target, status, headers.get("content-type"), body)
    if problem:
        raise AssertionError("%s\nanswer body: %s" % (problem, body[:600].decode("utf-8", "replace")))
