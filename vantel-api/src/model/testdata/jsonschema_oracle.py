#!/usr/bin/python3
"""Reference verdicts of python3-jsonschema (Draft 7) for the schema store tests.

Input (argv[1]): {"stores": {unit: {schema name: schema}}, "cases": [[unit, reference, instance]]}.
Output (stdout): {"bad_schemas": [[unit, name, message]], "verdicts": [bool, ...]}, where a
reference "/name" is resolved as the store member "name" of the case's unit. Formats are not
checked (no format checker).
"""
import json
import sys
import warnings

import jsonschema
from jsonschema import Draft7Validator

warnings.simplefilter("ignore", DeprecationWarning)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        data = json.load(f)
    out = {"bad_schemas": [], "verdicts": []}
    for unit, store in sorted(data["stores"].items()):
        for name, schema in sorted(store.items()):
            try:
                Draft7Validator.check_schema(schema)
            except jsonschema.exceptions.SchemaError as e:
                out["bad_schemas"].append([unit, name, e.message])
    validators = {}
    for unit, ref, instance in data["cases"]:
        v = validators.get((unit, ref))
        if v is None:
            documents = {"/" + name: schema for name, schema in data["stores"][unit].items()}
            resolver = jsonschema.RefResolver(base_uri="", referrer={}, store=documents)
            v = Draft7Validator({"$ref": ref}, resolver=resolver)
            validators[(unit, ref)] = v
        out["verdicts"].append(v.is_valid(instance))
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
