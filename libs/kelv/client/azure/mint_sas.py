#!/usr/bin/env python3
"""Mints Blob Storage SAS tokens from an account key, for the tests.

usage: mint_sas.py account|container ACCOUNT KEY_BASE64 EXPIRY [CONTAINER] [PERMISSIONS]

Written from the published token format (signed version 2019-12-12), independently of the
client under test, so the two only agree when both follow the service's rules.
"""
import base64
import hashlib
import hmac
import sys
import urllib.parse

VERSION = "2019-12-12"


def sign(key_b64: str, text: str) -> str:
    key = base64.b64decode(key_b64)
    return base64.b64encode(hmac.new(key, text.encode("utf-8"), hashlib.sha256).digest()).decode()


def account_sas(account, key, expiry, perms="rwdlacup"):
    fields = {"sv": VERSION, "ss": "b", "srt": "sco", "sp": perms, "se": expiry, "spr": "https,http"}
    sts = "\n".join([account, perms, "b", "sco", "", expiry, "", "https,http", VERSION, ""])
    fields["sig"] = sign(key, sts)
    return urllib.parse.urlencode(fields, quote_via=urllib.parse.quote, safe="")


def container_sas(account, key, expiry, container, perms="racwdl"):
    resource = "/blob/%s/%s" % (account, container)
    sts = "\n".join([perms, "", expiry, resource, "", "", "https,http", VERSION, "c", "", "", "", "", "", ""])
    fields = {"sv": VERSION, "sr": "c", "sp": perms, "se": expiry, "spr": "https,http", "sig": sign(key, sts)}
    return urllib.parse.urlencode(fields, quote_via=urllib.parse.quote, safe="")


def main():
    kind, account, key, expiry = sys.argv[1:5]
    if kind == "account":
        print(account_sas(account, key, expiry, *sys.argv[5:6]))
    else:
        print(container_sas(account, key, expiry, sys.argv[5], *sys.argv[6:7]))


if __name__ == "__main__":
    main()
