#!/usr/bin/env python3
"""Small PUTs against a running halvik-devserver over keep-alive connections.

Usage: devserver_puts.py BASE_URL USER PASSWORD_FILE COUNT CONNECTIONS PREFIX
The password is the first line of PASSWORD_FILE.
Prints the number of PUTs per second.
"""
import base64
import http.client
import sys
import threading
import time
import urllib.parse

base, user, password_file, count, conns, prefix = sys.argv[1:7]
with open(password_file) as f:
    password = f.readline().strip()
count, conns = int(count), int(conns)
url = urllib.parse.urlsplit(base)
auth = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
body = b"x" * 100
errors = []


def worker(index):
    c = http.client.HTTPConnection(url.hostname, url.port, timeout=30)
    for i in range(index, count, conns):
        c.request("PUT", f"/remote.php/dav/files/{user}/{prefix}/f{i}.txt", body,
                  {"Authorization": auth, "X-FR-Mtime": "1700000000"})
        r = c.getresponse()
        r.read()
        if r.status not in (201, 204):
            errors.append(r.status)
    c.close()


start = time.perf_counter()
threads = [threading.Thread(target=worker, args=(n,)) for n in range(conns)]
for t in threads:
    t.start()
for t in threads:
    t.join()
elapsed = time.perf_counter() - start
if errors:
    print(f"errors: {len(errors)} (first {errors[0]})", file=sys.stderr)
    sys.exit(1)
print(f"{count / elapsed:.0f}")
