#!/usr/bin/env python3
"""Small HTTP endpoints of the local stack.

  address  answers every GET with the address given by --address, as plain text (the gateway's
           public-address lookup)
  sink     prints every request it receives, with its JSON body pretty-printed, and answers 200
           (the MO and DLR webhooks, the forwarding endpoint)
"""
import argparse
import datetime
import http.server
import json
import signal
import sys


def make_handler(args):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def answer(self, status, body, content_type):
            data = body.encode()
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def show(self):
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length) if length > 0 else b""
            text = raw.decode("utf-8", "replace")
            try:
                text = json.dumps(json.loads(text), indent=2, ensure_ascii=False)
            except ValueError:
                pass
            kind = {"/mo": "MO", "/dlr": "DLR"}.get(self.path, self.path)
            stamp = datetime.datetime.now().strftime("%H:%M:%S")
            line = f"[{args.label} {stamp}] {self.command} {kind}\n{text}"
            print(line, flush=True)
            if args.log:
                with open(args.log, "a", encoding="utf-8") as log:
                    log.write(line + "\n")

        def do_GET(self):
            if args.mode == "address":
                self.answer(200, args.address, "text/plain")
            else:
                self.show()
                self.answer(200, "{}", "application/json")

        def do_POST(self):
            self.show()
            self.answer(200, "{}", "application/json")

        def log_message(self, *unused):
            pass

    return Handler


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mode", choices=["address", "sink"], required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--label", default="stub")
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--log", help="also append every printed request to this file")
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer((args.host, args.port), make_handler(args))
    signal.signal(signal.SIGTERM, lambda *unused: sys.exit(0))
    try:
        server.serve_forever()
    except (KeyboardInterrupt, SystemExit):
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
