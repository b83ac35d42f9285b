#!/usr/bin/python3
"""Checks answers the gateway gave against the API reference (docs/openapi.yaml).

Usage: check_documents.py OPENAPI_YAML RECORD_JSONL
Each record line is {"path": ..., "status": ..., "body": <parsed JSON document>}. The operation is
found from the path (query text removed, the forms without "v1/" mapped to their "v1/" route), the
response from the status, and the document must match that response's schema. Paths that are not
in the reference (the forwarding branch) are skipped. Prints one line per mismatch; exit 1 if any.
"""
import json
import sys

import jsonschema
import yaml


def route_of(path, paths):
    path = path.split("?", 1)[0]
    if not path.startswith("/"):
        path = "/" + path
    for candidate in (path, "/v1" + path):
        if candidate in paths:
            return candidate
    return None


def resolve(document, node):
    while isinstance(node, dict) and "$ref" in node and len(node) == 1:
        target = document
        for part in node["$ref"].lstrip("#/").split("/"):
            target = target[part]
        node = target
    return node


def main():
    reference = yaml.safe_load(open(sys.argv[1]))
    problems = 0
    checked = 0
    for number, line in enumerate(open(sys.argv[2]), 1):
        if not line.strip():
            continue
        record = json.loads(line)
        route = route_of(record["path"], reference["paths"])
        if route is None:
            continue
        operations = reference["paths"][route]
        responses = next(iter(operations.values()))["responses"]
        response = resolve(reference, responses.get(str(record["status"])))
        if response is None:
            print(f"record {number}: {record['path']} answered {record['status']}, which the reference does not list")
            problems += 1
            continue
        media = response.get("content", {}).get("application/json")
        if media is None:
            continue
        schema = dict(media["schema"])
        schema["components"] = reference["components"]
        validator = jsonschema.Draft202012Validator(schema)
        errors = sorted(validator.iter_errors(record["body"]), key=lambda e: list(e.path))
        checked += 1
        if errors:
            problems += 1
            reasons = "; ".join(error.message[:300] for error in errors)
            print(f"record {number}: {record['path']} {record['status']}: {json.dumps(record['body'])}: {reasons}")
    print(f"{checked} document(s) checked, {problems} mismatch(es)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
