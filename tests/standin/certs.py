#!/usr/bin/python3
"""Make a throw-away certificate authority and a server certificate.

Keys are made fresh at test time in a temporary directory and are never
committed. Usage as a program: certs.py OUTDIR [--service-host HOST]
"""

import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hosts  # noqa: E402


def _openssl(*args):
    subprocess.run(["openssl", *args], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_certificates(outdir, names):
    """Writes ca.pem, server.pem and server.key into outdir; returns their paths.

    The server certificate names every host in `names` and the wildcard of
    the first one, so any subdomain of the service host is covered too.
    """
    os.makedirs(outdir, exist_ok=True)
    ca_key = os.path.join(outdir, "ca.key")
    ca_pem = os.path.join(outdir, "ca.pem")
    key = os.path.join(outdir, "server.key")
    csr = os.path.join(outdir, "server.csr")
    pem = os.path.join(outdir, "server.pem")
    ext = os.path.join(outdir, "server.ext")

    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"]
    _openssl("req", "-x509", "-new", "-nodes", *curve,
             "-keyout", ca_key, "-out", ca_pem, "-days", "2",
             "-subj", "/CN=K7M stand-in test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    _openssl("req", "-new", "-nodes", *curve,
             "-keyout", key, "-out", csr, "-subj", "/CN=" + names[0])
    sans = ["DNS:" + n for n in names] + ["DNS:*." + names[0]]
    with open(ext, "w", encoding="ascii") as f:
        f.write("basicConstraints=CA:FALSE\n")
        f.write("keyUsage=critical,digitalSignature,keyEncipherment\n")
        f.write("extendedKeyUsage=serverAuth\n")
        f.write("subjectAltName=" + ",".join(sans) + "\n")
    _openssl("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key,
             "-CAcreateserial", "-out", pem, "-days", "2", "-extfile", ext)
    for path in (ca_key, key):
        os.chmod(path, 0o600)
    return {"ca": ca_pem, "cert": pem, "key": key}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("outdir")
    parser.add_argument("--service-host", default=hosts.DEFAULT_SERVICE_HOST)
    args = parser.parse_args()
    paths = make_certificates(args.outdir, hosts.all_hosts(args.service_host))
    for name, path in paths.items():
        print(name, path)


if __name__ == "__main__":
    main()
