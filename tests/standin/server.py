#!/usr/bin/python3
"""Stand-in of the K7M meeting service for tests, over real TLS.

One server answers for every stand-in host name (see hosts.py) and routes
by the Host header: the service host and its subdomains get the service
site, the look-alike host gets a copy of it (a phishing look-alike), the
foreign hosts get a small foreign site. Tests point the browser at it with
--host-resolver-rules, so the client under test needs no hook.

Prints "ready <port>" on standard output once it accepts connections.
README.md beside this file lists the pages and endpoints.
"""

import argparse
import html
import json
import os
import re
import signal
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import hosts  # noqa: E402

PAGES = os.path.join(HERE, "pages")

# Knobs of the meeting page; query parameters of a meeting page URL override
# the server-wide values set through /__standin/config.
CONFIG_DEFAULTS = {
    "autojoin": "0",     # "1": start a call on load, without a room
    "count": "1",        # participant count text shown while in a call
    "muted": "0",        # "1": the microphone button starts pressed
    "mic": "1",          # "0": do not ask for the microphone on joining
    "title": "Stand-in meeting",  # the page's own <title>
    "next": "",          # URL to navigate to after load (one-shot when set server-wide)
    "next_mode": "click",  # click | assign | replace | form | blank | open
    "next_delay": "0",   # milliseconds before that navigation
    # A call page for benchmarks (all off by default):
    "rtc": "0",          # "1": carry the microphone through a loopback WebRTC call
    "clock": "0",        # "1": a call clock that ticks once a second
    "call_title": "0",   # "1": title the page in a call as the client's bridge does
    "count_every": "0",  # milliseconds between participant count changes (0: never)
    "stats_every": "0",  # milliseconds between posted "rtc" statistics (0: never)
    "media_delay": "0",  # milliseconds from joining to the microphone request
}
ONE_SHOT = ("next",)

REDIRECT_CODES = {"301", "302", "303", "307", "308"}


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.config = {}
        self.events = []
        self.next_event_id = 1

    def reset(self):
        with self.lock:
            self.config = {}
            self.events = []

    def meeting_config(self, query):
        """Server-wide knobs merged with the page's query; consumes one-shots."""
        with self.lock:
            merged = dict(CONFIG_DEFAULTS)
            merged.update(self.config)
            for key in ONE_SHOT:
                self.config.pop(key, None)
        for key, values in query.items():
            if key in CONFIG_DEFAULTS:
                merged[key] = values[-1]
        return merged

    def record(self, host, fields):
        with self.lock:
            event = {"id": self.next_event_id, "time": time.time(), "host": host}
            event.update(fields)
            self.next_event_id += 1
            self.events.append(event)

    def events_since(self, since):
        with self.lock:
            return [e for e in self.events if e["id"] > since]


def render(name, values):
    with open(os.path.join(PAGES, name), encoding="utf-8") as f:
        text = f.read()
    return re.sub(r"\{\{([A-Z_]+)\}\}", lambda m: values[m.group(1)], text)


def script_json(value):
    """JSON that is safe inside a <script> element."""
    text = json.dumps(value, ensure_ascii=True)
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "K7MStandin/1"
    timeout = 60
    host = ""

    # --- plumbing -------------------------------------------------------

    def log_request(self, code="-", size="-"):
        log = self.server.request_log
        if log is None:
            return
        line = "%s %s %s %s\n" % (self.host or "-", self.command, self.path, code)
        with self.server.log_lock:
            log.write(line)
            log.flush()

    def log_message(self, format, *args):
        if self.server.verbose:
            sys.stderr.write("standin: " + (format % args) + "\n")

    def send(self, code, body=b"", content_type="text/html; charset=utf-8", headers=()):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(code)
        if body or code not in (204, 304):
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def send_json(self, value, code=200):
        self.send(code, json.dumps(value, ensure_ascii=False), "application/json; charset=utf-8")

    def page(self, name, **values):
        base = {
            "SERVICE_HOST": self.server.service_host,
            "LOOKALIKE_HOST": hosts.lookalike_host(self.server.service_host),
            "FOREIGN_HOST": hosts.FOREIGN_HOSTS[0],
            "LONG_FOREIGN_HOST": hosts.LONG_FOREIGN_HOST,
            "PORT": str(self.server.server_address[1]),
            "HOST": html.escape(self.host),
        }
        base.update(values)
        self.send(200, render(name, base))

    # --- routing ----------------------------------------------------------

    def do_GET(self):
        self.route()

    def do_HEAD(self):
        self.route()

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        self.route()

    def route(self):
        self.host = (self.headers.get("Host") or "").strip().lower()
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)

        if path.startswith("/__standin/"):
            return self.control(path, query)
        if path == "/favicon.ico":
            return self.send(204)
        if path == "/redirect":
            return self.redirect(query)

        kind = hosts.classify(self.host, self.server.service_host)
        if kind in ("service", "lookalike"):
            return self.service_site(path, query)
        if kind == "foreign":
            return self.foreign_site(path, query)
        return self.send(421, "<!doctype html><title>Misdirected</title>unknown host\n")

    def service_site(self, path, query):
        if path == "/":
            return self.page("index.html")
        if path == "/voice/hostile/":
            return self.page("hostile.html")
        if path.startswith("/voice"):
            config = self.server.state.meeting_config(query)
            return self.page("meeting.html", CONFIG_JSON=script_json(config),
                             TITLE=html.escape(config["title"]))
        if path in ("/other/", "/nested/voice/"):
            return self.page("other.html")
        if path == "/links/":
            return self.page("links.html")
        if path == "/iframe/":
            return self.page("iframe.html")
        if path == "/iframe/delegated/":
            return self.page("iframe-delegated.html")
        if path == "/iframe/escape/":
            to = (query.get("to") or ["blob"])[0]
            return self.page("escape.html", TO=urllib.parse.quote(to, safe=""))
        if path == "/mic/":
            return self.page("mic.html")
        if path == "/ask/":
            return self.page("ask.html")
        if path == "/go/":
            return self.page("go.html")
        return self.not_found()

    def foreign_site(self, path, query):
        if path in ("/", "/frame/"):
            return self.page("foreign.html")
        if path == "/mic/":
            return self.page("mic.html")
        if path == "/ask/":
            return self.page("ask.html")
        if path == "/go/":
            return self.page("go.html")
        if path == "/escape/":
            return self.page("escape-frame.html")
        return self.not_found()

    def not_found(self):
        self.send(404, "<!doctype html><title>Not found</title><p>Not found</p>\n")

    def redirect(self, query):
        target = query.get("to", [""])[-1]
        code = query.get("code", ["302"])[-1]
        # A header value must not carry line breaks or other control bytes.
        if not target or code not in REDIRECT_CODES or re.search(r"[\x00-\x1f\x7f]", target):
            return self.send(400, "bad redirect\n", "text/plain; charset=utf-8")
        self.send(int(code), "", headers=[("Location", target)])

    def control(self, path, query):
        state = self.server.state
        flat = {k: v[-1] for k, v in query.items()}
        if path == "/__standin/config":
            unknown = [k for k in flat if k not in CONFIG_DEFAULTS and k != "clear"]
            if unknown:
                return self.send_json({"error": "unknown keys", "keys": unknown}, 400)
            with state.lock:
                if flat.pop("clear", None) is not None:
                    state.config = {}
                state.config.update(flat)
                current = dict(CONFIG_DEFAULTS)
                current.update(state.config)
            return self.send_json(current)
        if path == "/__standin/event":
            state.record(hosts.host_name(self.host), flat)
            return self.send(204)
        if path == "/__standin/events":
            try:
                since = int(flat.get("since", "0"))
            except ValueError:
                return self.send_json({"error": "since must be an integer"}, 400)
            return self.send_json({"events": state.events_since(since)})
        if path == "/__standin/nav.js":
            with open(os.path.join(PAGES, "nav.js"), encoding="utf-8") as f:
                return self.send(200, f.read(), "text/javascript; charset=utf-8")
        if path == "/__standin/reset":
            state.reset()
            return self.send_json({"reset": True})
        return self.not_found()


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, context, service_host, request_log, verbose):
        self.context = context
        self.service_host = service_host
        self.request_log = request_log
        self.log_lock = threading.Lock()
        self.verbose = verbose
        self.state = State()
        super().__init__(address, Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, on the connection's own thread, so a
        # client that stalls in it cannot hold up accepting other connections.
        request.settimeout(Handler.timeout)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            if self.verbose:
                sys.stderr.write("standin: TLS handshake failed: %s\n" % e)
            return
        try:
            super().finish_request(tls, client_address)
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        if self.verbose:
            super().handle_error(request, client_address)


def main():
    parser = argparse.ArgumentParser(description="K7M meeting service stand-in (HTTPS)")
    parser.add_argument("port", nargs="?", type=int, default=8443,
                        help="port on 127.0.0.1; 0 picks a free one (default 8443)")
    parser.add_argument("--cert", required=True, help="server certificate (PEM)")
    parser.add_argument("--key", required=True, help="server private key (PEM)")
    parser.add_argument("--service-host", default=hosts.DEFAULT_SERVICE_HOST)
    parser.add_argument("--log", help="append one line per request to this file")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    context.set_alpn_protocols(["http/1.1"])

    request_log = open(args.log, "a", encoding="utf-8") if args.log else None
    server = Server(("127.0.0.1", args.port), context, args.service_host,
                    request_log, args.verbose)

    def stop(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, stop)
    print("ready %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
        if request_log:
            request_log.close()


if __name__ == "__main__":
    main()
