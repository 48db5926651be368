#!/usr/bin/python3
"""Baseline of request_validation_bench: python3-jsonschema's Draft7Validator, built once, on the
same bodies. argv: store file, reference, then pairs of (body file, iterations). Prints one line
per body: "<bytes> <p50 us> <p99 us>"."""
import json
import sys
import time
import warnings

import jsonschema

warnings.simplefilter("ignore", DeprecationWarning)


def percentile(samples, q):
    s = sorted(samples)
    return s[min(len(s) - 1, int(q * len(s)))]


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        store = json.load(f)
    documents = {"/" + name: schema for name, schema in store.items()}
    resolver = jsonschema.RefResolver(base_uri="", referrer={}, store=documents)
    validator = jsonschema.Draft7Validator({"$ref": sys.argv[2]}, resolver=resolver)
    args = sys.argv[3:]
    for path, iterations in zip(args[0::2], args[1::2]):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        body = json.loads(text)
        samples = []
        for _ in range(int(iterations)):
            start = time.perf_counter()
            ok = validator.is_valid(body)
            samples.append((time.perf_counter() - start) * 1e6)
            assert ok
        print(len(text), percentile(samples, 0.5), percentile(samples, 0.99))


if __name__ == "__main__":
    main()
