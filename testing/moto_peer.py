#!/usr/bin/env python3
"""A moto S3 server on a free loopback port, for tests and benchmarks.

  moto_peer.py strict    checks SigV4: the first three (unsigned) calls make an IAM user, its access
                         key and an allow-all policy; then a role is assumed for session credentials.
  moto_peer.py lenient   checks nothing.

Prints one JSON line once it serves: {"port", "key", "secret", "sessionKey", "sessionSecret",
"sessionToken"} (the credentials only in strict mode), then serves until its stdin closes.
"""
import json
import logging
import os
import sys

mode = sys.argv[1] if len(sys.argv) > 1 else "strict"
if mode == "strict":
    os.environ["INITIAL_NO_AUTH_ACTION_COUNT"] = "3"
os.environ.setdefault("AWS_DEFAULT_REGION", "us-east-1")
for var in ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"):
    os.environ.pop(var, None)

import boto3  # noqa: E402
from moto.moto_server.threaded_moto_server import ThreadedMotoServer  # noqa: E402

logging.getLogger("werkzeug").setLevel(logging.ERROR)
server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
server.start()
port = server.get_host_and_port()[1]
url = "http://127.0.0.1:%d" % port
info = {"port": port}

if mode == "strict":
    boot = dict(endpoint_url=url, region_name="us-east-1", aws_access_key_id="boot", aws_secret_access_key="boot")
    iam = boto3.client("iam", **boot)
    iam.create_user(UserName="kelv")
    key = iam.create_access_key(UserName="kelv")["AccessKey"]
    policy = {"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]}
    iam.put_user_policy(UserName="kelv", PolicyName="all", PolicyDocument=json.dumps(policy))
    signed = dict(endpoint_url=url, region_name="us-east-1", aws_access_key_id=key["AccessKeyId"],
                  aws_secret_access_key=key["SecretAccessKey"])
    trust = {"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Principal": {"AWS": "*"}, "Action": "sts:AssumeRole"}]}
    role = boto3.client("iam", **signed).create_role(RoleName="kelv-role", AssumeRolePolicyDocument=json.dumps(trust))
    boto3.client("iam", **signed).put_role_policy(RoleName="kelv-role", PolicyName="all", PolicyDocument=json.dumps(policy))
    creds = boto3.client("sts", **signed).assume_role(RoleArn=role["Role"]["Arn"], RoleSessionName="kelv-session")["Credentials"]
    info.update(key=key["AccessKeyId"], secret=key["SecretAccessKey"], sessionKey=creds["AccessKeyId"],
                sessionSecret=creds["SecretAccessKey"], sessionToken=creds["SessionToken"])

print(json.dumps(info), flush=True)
# From here on moto's own tracebacks (it answers some requests with a 500) would only be noise.
devnull = os.open(os.devnull, os.O_WRONLY)
os.dup2(devnull, 2)
sys.stdin.read()
server.stop()
