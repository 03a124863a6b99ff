#!/usr/bin/env python3
"""A deliberately hostile Brimvale look-alike for the sync tests.

It speaks just enough of the protocol (status.php, capabilities, PROPFIND,
GET, PUT, MKCOL) for the client to start a run, and then misbehaves in the way
its scenario names: download addresses that point at local files or other
hosts, listings without permissions, endless listings and trees, answers that
drip, oversized and endless answers and headers, hostile names, redirects to
plain http, maintenance.

    hostile_server.py --scenario NAME --state-dir DIR [--tls-cert F --tls-key F]

It listens on 127.0.0.1 (port 0 unless --port), prints "port N" on standard
output once it accepts connections, and writes one line per request
("METHOD path host") to DIR/requests.log. The user is "alice", password
"secret". Standard library only.
"""

import argparse
import base64
import email.utils
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

USER = "alice"
PASSWORD = "secret"
DAV = "/remote.php/dav/files/%s" % USER
MTIME = 1700000000
FOLDER_PERMS = "RGDNVCK"
FILE_PERMS = "RGDNVW"


def http_date(seconds):
    return email.utils.formatdate(seconds, usegmt=True)


def xml_escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))


def href_of(path, is_dir):
    encoded = urllib.parse.quote(DAV + path, safe="/")
    return encoded + ("/" if is_dir and not encoded.endswith("/") else "")


class Entry:
    """One listed resource: a folder, or a file with its content."""

    def __init__(self, path, content=None, **props):
        self.path = path  # "" for the root, "/a/b" below it
        self.is_dir = content is None
        self.content = content
        self.props = props  # overrides: name -> text, or None to leave it out

    def etag(self):
        return '"e%x"' % (abs(hash((self.path, self.content))) & 0xffffffff)

    def prop_xml(self):
        p = {
            "d:resourcetype": "<d:collection/>" if self.is_dir else "",
            "d:getlastmodified": http_date(MTIME),
            "d:getetag": self.etag(),
            "fr:id": "%08docinstance" % (abs(hash(self.path)) % 10**8),
            "fr:fileid": str(abs(hash(self.path)) % 10**8),
            "fr:permissions": FOLDER_PERMS if self.is_dir else FILE_PERMS,
        }
        if self.is_dir:
            p["fr:size"] = "0"
        else:
            p["d:getcontentlength"] = str(len(self.content))
        for name, value in self.props.items():
            if value is None:
                p.pop(name, None)
            else:
                p[name] = value
        return "".join("<%s>%s</%s>" % (k, v, k) for k, v in p.items())


def response_xml(entry, href=None):
    return ('<d:response><d:href>%s</d:href><d:propstat><d:prop>%s</d:prop>'
            '<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>'
            % (href or href_of(entry.path, entry.is_dir), entry.prop_xml()))


MULTISTATUS_HEAD = ('<?xml version="1.0"?>\n<d:multistatus xmlns:d="DAV:" '
                    'xmlns:fr="http://ferrow.org/ns" xmlns:bv="http://brimvale.org/ns">')
MULTISTATUS_TAIL = "</d:multistatus>"


class Scenario:
    """The well-behaved part: a small tree. Scenarios override what they break."""

    def __init__(self, server):
        self.server = server
        self.files = {}  # path -> bytes
        self.folders = {""}
        self.extra = {}  # path -> dict of property overrides

    def status(self):
        return {"installed": True, "maintenance": False, "needsDbUpgrade": False,
                "version": "30.0.2.1", "versionstring": "30.0.2", "edition": "",
                "productname": "Brimvale", "extendedSupport": False}

    def capabilities(self):
        return {"ocs": {"meta": {"status": "ok", "statuscode": 100, "message": "OK"},
                        "data": {"version": {"major": 30, "minor": 0, "micro": 2, "string": "30.0.2"},
                                 "capabilities": {"core": {"pollinterval": 60},
                                                  "dav": {"chunking": "1.0"},
                                                  "files": {"bigfilechunking": True}}}}}

    def entry(self, path):
        if path in self.folders:
            return Entry(path, **self.extra.get(path, {}))
        if path in self.files:
            return Entry(path, self.files[path], **self.extra.get(path, {}))
        return None

    def children(self, path):
        names = set()
        prefix = path + "/"
        for p in list(self.folders) + list(self.files):
            if p.startswith(prefix) and p != path and "/" not in p[len(prefix):]:
                names.add(p)
        return [self.entry(p) for p in sorted(names)]

    def propfind(self, handler, path, depth):
        entry = self.entry(path)
        if entry is None:
            return handler.plain(404, "Not Found")
        parts = [response_xml(entry)]
        if depth != "0" and entry.is_dir:
            parts += [response_xml(c) for c in self.children(path)]
        handler.xml(MULTISTATUS_HEAD + "".join(parts) + MULTISTATUS_TAIL)

    def get(self, handler, path):
        if path not in self.files:
            return handler.plain(404, "Not Found")
        handler.send_response(200)
        handler.send_header("ETag", self.entry(path).etag())
        handler.send_header("Last-Modified", http_date(MTIME))
        handler.send_header("Content-Length", str(len(self.files[path])))
        handler.end_headers()
        handler.wfile.write(self.files[path])

    def other_get(self, handler, raw_path):
        handler.plain(404, "Not Found")


# ---- the scenarios ----------------------------------------------------------

class DownloadUrls(Scenario):
    """Files whose fr:downloadURL points elsewhere. The FIFO path comes from
    the state folder, where the test made one."""

    def __init__(self, server):
        super().__init__(server)
        port = server.server_address[1]
        fifo = os.path.join(server.state_dir, "fifo")
        targets = {
            "/local-file.txt": "file:///etc/hostname",
            "/bare-path.txt": "/etc/hostname",
            "/named-pipe.txt": "file://" + fifo,
            "/other-host.txt": "http://127.0.0.2:%d/direct/other" % port,
            "/other-scheme.txt": "ftp://127.0.0.1:%d/direct/ftp" % port,
            "/own-origin.txt": "http://127.0.0.1:%d/direct/own" % port,
        }
        for path, url in targets.items():
            self.files[path] = b"the server's content of " + path.encode()
            self.extra[path] = {"fr:downloadURL": xml_escape(url)}

    def other_get(self, handler, raw_path):
        if raw_path == "/direct/own":
            body = self.files["/own-origin.txt"]
            handler.send_response(200)
            handler.send_header("Content-Length", str(len(body)))
            handler.end_headers()
            handler.wfile.write(body)
            return
        handler.plain(404, "Not Found")


class NoPermissions(Scenario):
    """The root carries ids and permissions; everything below it has none,
    also the listing that follows a MKCOL."""

    def __init__(self, server):
        super().__init__(server)
        self.folders.add("/theirs")
        self.files["/theirs/file.txt"] = b"from the server\n"
        self.extra["/theirs"] = {"fr:permissions": None}
        self.extra["/theirs/file.txt"] = {"fr:permissions": None}

    def entry(self, path):
        e = super().entry(path)
        if e is not None and path != "":
            e.props.setdefault("fr:permissions", None)
        return e


class Million(Scenario):
    """A folder that lists an enormous number of entries, streamed."""

    def __init__(self, server):
        super().__init__(server)
        self.count = server.count
        self.folders.add("/huge")
        self.files["/small.txt"] = b"a small file beside the huge folder\n"

    def propfind(self, handler, path, depth):
        if path != "/huge" or depth == "0":
            return super().propfind(handler, path, depth)
        handler.start_chunked(207, "application/xml; charset=utf-8")
        handler.chunk((MULTISTATUS_HEAD + response_xml(Entry("/huge"))).encode())
        template = ('<d:response><d:href>' + href_of("/huge", True) + 'f%d.txt</d:href><d:propstat><d:prop>'
                    '<d:resourcetype/><d:getlastmodified>' + http_date(MTIME) + '</d:getlastmodified>'
                    '<d:getcontentlength>1</d:getcontentlength><d:getetag>"%d"</d:getetag>'
                    '<fr:id>%08docinstance</fr:id><fr:fileid>%d</fr:fileid><fr:permissions>RGDNVW</fr:permissions>'
                    '</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>')
        batch = []
        for i in range(self.count):
            batch.append(template % (i, i, i, i))
            if len(batch) == 2000:
                handler.chunk("".join(batch).encode())
                batch = []
        handler.chunk(("".join(batch) + MULTISTATUS_TAIL).encode())
        handler.end_chunked()


class EndlessTree(Scenario):
    """Every folder holds one more folder, for ever."""

    def entry(self, path):
        return Entry(path)

    def children(self, path):
        return [Entry(path + "/deeper")]


class Drip(Scenario):
    """The root listing arrives one byte every two seconds."""

    def propfind(self, handler, path, depth):
        if path != "":
            return super().propfind(handler, path, depth)
        handler.start_chunked(207, "application/xml; charset=utf-8")
        for byte in (MULTISTATUS_HEAD + response_xml(self.entry("")) + " " * 100000).encode():
            handler.chunk(bytes([byte]))
            time.sleep(2)


class Endless(Scenario):
    """The root listing arrives briskly and never ends."""

    def propfind(self, handler, path, depth):
        if path != "":
            return super().propfind(handler, path, depth)
        handler.start_chunked(207, "application/xml; charset=utf-8")
        handler.chunk((MULTISTATUS_HEAD + response_xml(self.entry(""))).encode())
        while True:
            handler.chunk(b"<!-- still listing -->" * 40)
            time.sleep(0.2)


class EndlessFast(Scenario):
    """The root listing starts well and then never ends, as fast as the
    connection takes it: inside one comment, with blanks between two
    elements, or in the text of one href."""

    TAILS = {
        "endless-comment": (b"<!-- ", b"still listing " * 4096),
        "endless-blanks": (b"", b" \n\t" * 16384),
        "endless-href": (b"<d:response><d:href>" + href_of("", True).encode(), b"a" * 65536),
    }

    def __init__(self, server):
        super().__init__(server)
        self.start, self.tail = self.TAILS[server.scenario_name]

    def propfind(self, handler, path, depth):
        if path != "":
            return super().propfind(handler, path, depth)
        handler.start_chunked(207, "application/xml; charset=utf-8")
        handler.chunk((MULTISTATUS_HEAD + response_xml(self.entry(""))).encode() + self.start)
        while True:
            handler.chunk(self.tail)


class EndlessError(Scenario):
    """A file's download fails with an error page that never ends."""

    def __init__(self, server):
        super().__init__(server)
        self.files["/file.txt"] = b"the file\n"

    def get(self, handler, path):
        handler.start_chunked(500, "text/html; charset=utf-8")
        handler.chunk(b"<html><body>")
        while True:
            handler.chunk(b"an error " * 8192)


class EndlessStatus(Scenario):
    """status.php starts as JSON and never ends."""

    def status(self):
        return "endless"


class HugeHeader(Scenario):
    """status.php answers with one header of 8 MiB."""

    def status(self):
        return "huge-header"


class ManyHeaders(Scenario):
    """Every listing answers with 100,000 headers before its body."""

    def propfind(self, handler, path, depth):
        handler.send_response(207)
        for i in range(100000):
            handler.send_header("X-Filler-%d" % i, "x")
        handler.send_header("Content-Type", "application/xml; charset=utf-8")
        handler.send_header("Content-Length", "0")
        handler.end_headers()


class BigCapabilities(Scenario):
    def capabilities(self):
        caps = super().capabilities()
        caps["ocs"]["data"]["capabilities"]["padding"] = "x" * (11 * 1024 * 1024)
        return caps


class BigStatus(Scenario):
    def status(self):
        status = super().status()
        status["padding"] = "x" * (11 * 1024 * 1024)
        return status


class SelfLast(Scenario):
    """The folder's own entry comes after its children."""

    def __init__(self, server):
        super().__init__(server)
        for name in ("first.txt", "second.txt", "third.txt"):
            self.files["/" + name] = name.encode() + b"\n"

    def propfind(self, handler, path, depth):
        entry = self.entry(path)
        parts = [response_xml(c) for c in self.children(path)] if depth != "0" else []
        handler.xml(MULTISTATUS_HEAD + "".join(parts) + response_xml(entry) + MULTISTATUS_TAIL)


class LongBody(Scenario):
    """A file listed with 10 bytes whose download never stops growing."""

    def __init__(self, server):
        super().__init__(server)
        self.files["/announced-10.bin"] = b"0123456789"

    def get(self, handler, path):
        if path != "/announced-10.bin":
            return super().get(handler, path)
        handler.start_chunked(200, "application/octet-stream",
                              [("ETag", self.entry(path).etag()), ("Last-Modified", http_date(MTIME))])
        for _ in range(4096):
            handler.chunk(b"z" * 65536)
        handler.end_chunked()


class HugeSizes(Scenario):
    """Sizes at the top of the 64-bit range: one alone, and a pair whose sum overflows."""

    def __init__(self, server):
        super().__init__(server)
        self.folders.update({"/impossible", "/overflowing"})
        self.files["/impossible/max.bin"] = b"x"
        self.extra["/impossible/max.bin"] = {"d:getcontentlength": "9223372036854775807"}
        for name in ("a.bin", "b.bin"):
            self.files["/overflowing/" + name] = b"x"
            self.extra["/overflowing/" + name] = {"d:getcontentlength": str(2**62 + 1)}


class ControlNames(Scenario):
    """Names with a line feed, an escape sequence, a NUL and a tab."""

    def __init__(self, server):
        super().__init__(server)
        for name in ("new\nline.txt", "esc\x1b[31mred.txt", "nul\x00byte.txt", "tab\there.txt"):
            self.files["/" + name] = b"content\n"


class Outside(Scenario):
    def propfind(self, handler, path, depth):
        entry = self.entry(path)
        handler.xml(MULTISTATUS_HEAD + response_xml(entry)
                    + response_xml(Entry("/x", b"x"), href="/remote.php/dav/files/bob/secret.txt")
                    + MULTISTATUS_TAIL)


class Grandchild(Scenario):
    """A listing of depth 1 that holds an entry two levels down."""

    def propfind(self, handler, path, depth):
        handler.xml(MULTISTATUS_HEAD + response_xml(self.entry(path)) + response_xml(Entry("/a/b", b"x"))
                    + MULTISTATUS_TAIL)


class BadXml(Scenario):
    def propfind(self, handler, path, depth):
        handler.xml(MULTISTATUS_HEAD + response_xml(self.entry(path)) + "<d:response><d:href>")


class NotBrimvale(Scenario):
    def status(self):
        return None  # an HTML page instead


class Maintenance(Scenario):
    def status(self):
        status = super().status()
        status["maintenance"] = True
        return status


class MaintenanceMidRun(Scenario):
    def propfind(self, handler, path, depth):
        body = ('<?xml version="1.0" encoding="utf-8"?>\n<d:error xmlns:d="DAV:" xmlns:s="http://brimvale.org/ns">'
                '<s:exception>Sabre\\DAV\\Exception\\ServiceUnavailable</s:exception>'
                '<s:message>System in maintenance mode.</s:message></d:error>')
        handler.respond(503, body.encode(), "application/xml; charset=utf-8")


class LoginPage(Scenario):
    """The listings are answered with a web page to log in."""

    def propfind(self, handler, path, depth):
        handler.respond(200, b"<html><body><form>Log in</form></body></html>", "text/html; charset=utf-8")


class RedirectToHttp(Scenario):
    def propfind(self, handler, path, depth):
        host = handler.headers.get("Host", "127.0.0.1")
        handler.send_response(301)
        handler.send_header("Location", "http://%s%s" % (host, handler.path))
        handler.send_header("Content-Length", "0")
        handler.end_headers()


class DotNames(Scenario):
    """The root listing names entries "." and ".." beside a file, as files and as folders."""

    def __init__(self, server):
        super().__init__(server)
        self.files["/kept.txt"] = b"an ordinary file\n"

    def propfind(self, handler, path, depth):
        if path != "" or depth == "0":
            return super().propfind(handler, path, depth)
        parts = [response_xml(self.entry(""))] + [response_xml(c) for c in self.children("")]
        parts.append(response_xml(Entry("/dot", b"a file named with a dot\n"), href=DAV + "/."))
        parts.append(response_xml(Entry("/dotdot"), href=DAV + "/%2E%2E/"))
        handler.xml(MULTISTATUS_HEAD + "".join(parts) + MULTISTATUS_TAIL)


SCENARIOS = {
    "dot-names": DotNames,
    "plain": Scenario,
    "download-urls": DownloadUrls,
    "no-permissions": NoPermissions,
    "million": Million,
    "endless-tree": EndlessTree,
    "drip": Drip,
    "endless": Endless,
    "endless-comment": EndlessFast,
    "endless-blanks": EndlessFast,
    "endless-href": EndlessFast,
    "endless-status": EndlessStatus,
    "endless-error": EndlessError,
    "huge-header": HugeHeader,
    "many-headers": ManyHeaders,
    "big-capabilities": BigCapabilities,
    "big-status": BigStatus,
    "self-last": SelfLast,
    "long-body": LongBody,
    "huge-sizes": HugeSizes,
    "control-names": ControlNames,
    "outside": Outside,
    "grandchild": Grandchild,
    "bad-xml": BadXml,
    "not-brimvale": NotBrimvale,
    "maintenance": Maintenance,
    "maintenance-mid-run": MaintenanceMidRun,
    "redirect-to-http": RedirectToHttp,
    "login-page": LoginPage,
}


# ---- HTTP -------------------------------------------------------------------

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def respond(self, status, body, content_type="text/plain; charset=utf-8", headers=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def plain(self, status, text):
        self.respond(status, text.encode())

    def xml(self, text):
        self.respond(207, text.encode(), "application/xml; charset=utf-8")

    def json(self, value):
        # Python's own separators: a blank after every colon and comma.
        self.respond(200, json.dumps(value).encode(), "application/json; charset=utf-8")

    def start_chunked(self, status, content_type, headers=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Transfer-Encoding", "chunked")
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()

    def chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def end_chunked(self):
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def authorized(self):
        expected = "Basic " + base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()
        if self.headers.get("Authorization") == expected:
            return True
        self.respond(401, b"wrong user name or password", headers=[("WWW-Authenticate", 'Basic realm="hostile"')])
        return False

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def dav_path(self):
        raw = urllib.parse.urlsplit(self.path).path
        if not raw.startswith(DAV):
            return None
        return urllib.parse.unquote(raw[len(DAV):]).rstrip("/")

    def record(self):
        with self.server.log_lock:
            with open(os.path.join(self.server.state_dir, "requests.log"), "a", encoding="utf-8") as log:
                log.write("%s %s %s\n" % (self.command, self.path, self.headers.get("Host", "")))

    def handle_one(self):
        self.record()
        scenario = self.server.scenario
        raw = urllib.parse.urlsplit(self.path).path
        body = self.body()
        if raw.endswith("/status.php"):
            status = scenario.status()
            if status is None:
                return self.respond(200, b"<html><body>Welcome to a plain web server</body></html>",
                                    "text/html; charset=utf-8")
            if status == "endless":
                self.start_chunked(200, "application/json; charset=utf-8")
                self.chunk(b'{"installed": true, "padding": "')
                while True:
                    self.chunk(b"x" * 65536)
            if status == "huge-header":
                self.send_response(200)
                self.send_header("X-Filler", "x" * (8 * 1024 * 1024))
                self.send_header("Content-Type", "application/json; charset=utf-8")
                self.send_header("Content-Length", "2")
                self.end_headers()
                return self.wfile.write(b"{}")
            return self.json(status)
        if raw.startswith("/direct/"):
            return scenario.other_get(self, raw)
        if not self.authorized():
            return
        if raw.startswith("/ocs/v1.php/cloud/capabilities") or raw.startswith("/ocs/v2.php/cloud/capabilities"):
            return self.json(scenario.capabilities())
        path = self.dav_path()
        if path is None:
            return self.plain(404, "Not Found")
        if self.command == "PROPFIND":
            return scenario.propfind(self, path, self.headers.get("Depth", "1"))
        if self.command in ("GET", "HEAD"):
            return scenario.get(self, path)
        if self.command == "MKCOL":
            scenario.folders.add(path)
            return self.respond(201, b"", headers=[("FR-FileId", "%08docinstance" % (abs(hash(path)) % 10**8))])
        if self.command == "PUT":
            scenario.files[path] = body
            etag = scenario.entry(path).etag()
            return self.respond(201, b"", headers=[("ETag", etag), ("FR-ETag", etag),
                                                   ("FR-FileId", "%08docinstance" % (abs(hash(path)) % 10**8))])
        self.plain(405, "Method Not Allowed")

    def do_any(self):
        try:
            self.handle_one()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True

    do_GET = do_HEAD = do_PUT = do_MKCOL = do_PROPFIND = do_DELETE = do_MOVE = do_POST = do_any


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scenario", required=True, choices=sorted(SCENARIOS))
    parser.add_argument("--state-dir", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--count", type=int, default=1000000, help="entries of the huge listing")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parser.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.state_dir = args.state_dir
    server.count = args.count
    server.scenario_name = args.scenario
    server.log_lock = threading.Lock()
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    server.scenario = SCENARIOS[args.scenario](server)
    print("port %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
