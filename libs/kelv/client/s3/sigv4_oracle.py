#!/usr/bin/python3
"""Signs S3 requests with botocore's S3SigV4Auth at a fixed time, as the reference of our signer.

Reads a JSON list of cases on stdin; each: method, host, bucket, key (decoded), params (list of
decoded [name, value]), headers (list of [name, value]), body (text) or unsigned (true), access,
secret, token, timestamp (yyyymmddThhmmssZ). Writes a JSON list: path (the key as botocore's
quoting encodes it), canonicalRequest, stringToSign, signature, authorization.
"""
import json
import sys
import urllib.parse

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


class S3Config:
    def __init__(self, sign):
        self.s3 = {"payload_signing_enabled": sign}


out = []
for case in json.load(sys.stdin):
    path = "/" + case["bucket"]
    if case["key"]:
        path += "/" + urllib.parse.quote(case["key"], safe="/~")
    req = AWSRequest(
        method=case["method"],
        url="http://" + case["host"] + path,
        headers=dict([("Host", case["host"])] + [tuple(h) for h in case["headers"]]),
        params=[tuple(p) for p in case["params"]],
        data=case.get("body", "").encode(),
    )
    req.context["timestamp"] = case["timestamp"]
    if case.get("unsigned"):
        req.context["client_config"] = S3Config(False)
    auth = S3SigV4Auth(Credentials(case["access"], case["secret"], case["token"] or None), "s3", "us-east-1")
    auth._modify_request_before_signing(req)
    cr = auth.canonical_request(req)
    sts = auth.string_to_sign(req, cr)
    sig = auth.signature(sts, req)
    auth._inject_signature_to_request(req, sig)
    out.append({"path": path, "canonicalRequest": cr, "stringToSign": sts, "signature": sig,
                "authorization": req.headers["Authorization"]})
json.dump(out, sys.stdout)
