#!/usr/bin/python3
"""Loopback stand-ins for the back end (HTTPS) and the speech service (secure WebSocket).

Makes a throwaway CA and server certificates with openssl in --dir, starts the servers on
free ports of 127.0.0.1, prints one JSON line with the ports and the CA path, and logs every
request and frame as JSON lines to <dir>/events.jsonl. Stops on SIGTERM.

Back end: POST /<scenario>/appapi/system/getAppConfig checks the signed header fields and
the body (logging them with the User-Agent and Accept-Language), then answers by scenario
(ok, status500, blank, code0, short, flaky); GET /json answers
JSON and GET /redirect-secure, /redirect-insecure redirect to it over https and plain http.
Speech service: /v2/iat and /v1/ws check the signed URL (401 otherwise). Each dictation text
frame is answered with one result; audio "DROP" drops the TCP connection without a close
frame, audio "BYE" closes with 1000. Real-time binary frames are answered with "rt:<length>".
A real-time frame that is the end marker {"end": true} is logged with end=true.
The scenario flaky answers as ok, but while the file <dir>/backend-hang exists a request that
arrives is held as a hung back end holds it: "hold" in the file never answers, "drip" answers
one byte a second; each ends when the client hangs up (logged as credential-gone). Every
credential request is logged with the age of its timeStamp when it arrived.
While the file <dir>/refuse exists the speech service refuses every connection (503, logged
as ws-refused) as an overloaded service does. While the file <dir>/end-delay exists, a
dictation's end frame (status 2) is answered that many seconds late, or never when the file
says "never". The file <dir>/end-delays.json, a JSON object keyed by a connection's first
audio text, sets that connection's delay ("never" or seconds) before end-delay does. While the
file <dir>/handshake-hang exists the service completes TLS and leaves the WebSocket handshake
unanswered (logged as ws-hung).
With --dictation-text the dictation speaks as the real service does with dynamic correction:
the first audio frame gets a partial result (the text's first word), the last frame (status 2)
a final result that replaces it with the whole text; the audio of each connection is kept in
<dir>/dictation-<connection>.pcm.
"""
import argparse, asyncio, base64, hashlib, hmac, http.server, json, os, signal, ssl
import socket, subprocess, threading, time, urllib.parse
import websockets

CREDS = {"appId": "standin-app", "apiSecret": "standin-secret", "apiKey": "standin-key"}
lock = threading.Lock()
events_path = None


def log(**event):
    event["ns"] = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
    with lock, open(events_path, "a") as f:
        f.write(json.dumps(event) + "\n")


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def make_certs(d):
    def ca(name):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN={name}",
                "-keyout", f"{d}/{name}.key", "-out", f"{d}/{name}.pem",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")

    def leaf(name, ca_name, san):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={name}", "-keyout", f"{d}/{name}.key",
                "-out", f"{d}/{name}.csr")
        with open(f"{d}/{name}.ext", "w") as f:
            f.write(f"subjectAltName={san}\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
        openssl("x509", "-req", "-in", f"{d}/{name}.csr", "-CA", f"{d}/{ca_name}.pem", "-CAkey", f"{d}/{ca_name}.key",
                "-CAcreateserial", "-days", "2", "-extfile", f"{d}/{name}.ext", "-out", f"{d}/{name}.pem")

    ca("ca")
    ca("unknown-ca")
    leaf("server", "ca", "IP:127.0.0.1,DNS:localhost")
    leaf("other-host", "ca", "DNS:other.example")
    leaf("unknown", "unknown-ca", "IP:127.0.0.1,DNS:localhost")


def tls(d, name):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(f"{d}/{name}.pem", f"{d}/{name}.key")
    return ctx


def credential_body(code=200, lead="L" * 32):
    inner = base64.b64encode(json.dumps({"value": CREDS}).encode()).decode()
    return json.dumps({"code": code, "data": {"data": lead + inner}})


args_dir = [None]


def backend_handler(app_id, http_port, https_port):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def reply(self, status, body, ctype="application/json", extra=()):
            data = body.encode()
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            for k, v in extra:
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(data)

        def gone(self):
            log(kind="credential-gone", port=self.client_address[1])
            self.close_connection = True

        def hold(self):
            """Never answers; returns when the client hangs up (or after two minutes)."""
            self.connection.settimeout(0.2)
            end = time.time() + 120
            while time.time() < end:
                try:
                    if not self.connection.recv(1):
                        break
                except (socket.timeout, ssl.SSLWantReadError):
                    continue
                except OSError:
                    break
            self.gone()

        def drip(self, body):
            """Answers one byte a second; returns when the client hangs up."""
            data = (f"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                    f"Content-Length: {len(body)}\r\n\r\n{body}").encode()
            try:
                for b in data:
                    self.connection.sendall(bytes([b]))
                    time.sleep(1)
            except OSError:
                pass
            self.gone()

        def do_GET(self):
            scheme = "https" if isinstance(self.connection, ssl.SSLSocket) else "http"
            log(kind="get", path=self.path, scheme=scheme)
            if self.path == "/json":
                return self.reply(200, '{"ok":true}')
            if self.path == "/redirect-insecure":
                return self.reply(302, "", "text/plain", [("Location", f"http://127.0.0.1:{http_port}/json")])
            if self.path == "/redirect-secure":
                return self.reply(302, "", "text/plain", [("Location", f"https://127.0.0.1:{https_port[0]}/json")])
            return self.reply(404, "{}")

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            parts = self.path.strip("/").split("/", 1)
            scenario, rest = parts[0], parts[1] if len(parts) > 1 else ""
            ts = self.headers.get("timeStamp", "")
            expected_sign = base64.b64encode((ts + app_id + ts).encode()).decode()
            ok = (rest == "appapi/system/getAppConfig" and ts.isdigit() and abs(int(ts) - time.time()) < 300
                  and self.headers.get("appId") == app_id and self.headers.get("sign") == expected_sign
                  and self.headers.get("Content-Type", "").startswith("application/json")
                  and body in (b'{"name":"voiceDictation"}', b'{"name":"longRecognition"}'))
            hang = None
            if scenario == "flaky":
                try:
                    with open(os.path.join(args_dir[0], "backend-hang")) as f:
                        hang = f.read().strip()
                except OSError:
                    pass
            log(kind="credential", scenario=scenario, ok=ok, body=body.decode("utf-8", "replace"),
                scheme="https" if isinstance(self.connection, ssl.SSLSocket) else "http",
                user_agent=self.headers.get("User-Agent"), accept_language=self.headers.get("Accept-Language"),
                age=time.time() - int(ts) if ts.isdigit() else None, hang=hang, port=self.client_address[1])
            if hang == "hold":
                return self.hold()
            if hang == "drip":
                return self.drip(credential_body())
            if not ok:
                return self.reply(400, '{"code":0}')
            if scenario in ("ok", "flaky"):
                return self.reply(200, credential_body())
            if scenario == "status500":
                return self.reply(500, credential_body())
            if scenario == "blank":
                return self.reply(200, " ")
            if scenario == "code0":
                return self.reply(200, credential_body(code=0))
            if scenario == "short":
                return self.reply(200, json.dumps({"code": 1, "data": {"data": "S" * 31}}))
            return self.reply(404, '{"code":0}')

    return Handler


def serve_http(handler, ctx=None):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    if ctx:
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def check_url(path, wss_port):
    url = urllib.parse.urlsplit(path)
    raw = dict(p.split("=", 1) for p in url.query.split("&") if "=" in p)
    if url.path == "/v2/iat":
        date = urllib.parse.unquote(raw.get("date", ""))
        host = raw.get("host", "")
        try:
            auth = base64.b64decode(raw.get("authorization", ""), validate=True).decode()
        except Exception:
            return "dictation", False
        origin = f"host: {host}\ndate: {date}\nGET /v2/iat HTTP/1.1"
        sig = base64.b64encode(hmac.new(CREDS["apiSecret"].encode(), origin.encode(), hashlib.sha256).digest()).decode()
        expected = (f'api_key="{CREDS["apiKey"]}", algorithm="hmac-sha256", '
                    f'headers="host date request-line", signature="{sig}"')
        try:
            fresh = abs(time.mktime(time.strptime(date, "%a, %d %b %Y %H:%M:%S GMT")) - time.mktime(time.gmtime())) < 300
        except ValueError:
            fresh = False
        return "dictation", auth == expected and host == f"127.0.0.1:{wss_port}" and fresh
    if url.path == "/v1/ws":
        ts = raw.get("ts", "")
        digest = hashlib.md5((raw.get("appid", "") + ts).encode()).hexdigest()
        signa = base64.b64encode(hmac.new(CREDS["apiKey"].encode(), digest.encode(), hashlib.sha1).digest()).decode()
        ok = raw.get("appid") == CREDS["appId"] and raw.get("signa") == signa and ts.isdigit()
        return "realtime", ok
    return "unknown", False


async def dictate(ws, text, status, sn, length, seq):
    """Answers one dictation frame of a --dictation-text run; returns the last result number."""
    def result(number, words, final, extra):
        return json.dumps({"code": 0, "message": "ok", "sid": str(seq), "data": {
            "status": 2 if final else 1,
            "result": dict({"sn": number, "ls": final, "ws": [{"bg": 0, "cw": [{"w": words, "sc": 0}]}]}, **extra)}})

    if status != 2 and sn == 0 and length > 0:
        await ws.send(result(1, text.split(" ")[0], False, {"pgs": "apd"}))
        return 1
    if status == 2:
        await ws.send(result(sn + 1, text, True, {"pgs": "rpl", "rg": [1, max(sn, 1)]}))
        return sn + 1
    return sn


async def main_async(args, info):
    counter = {"n": 0}

    async def process_request(path, headers):
        kind, ok = check_url(path, info["wss"])
        hang = os.path.join(args.dir, "handshake-hang")
        if os.path.exists(hang):
            log(kind="ws-hung", interface=kind)
            end = time.time() + 120
            while os.path.exists(hang) and time.time() < end:
                await asyncio.sleep(0.1)
            return (503, [], b"late\n")
        if os.path.exists(os.path.join(args.dir, "refuse")):
            log(kind="ws-refused", interface=kind, path=path, reason="refusing")
            return (503, [], b"service unavailable\n")
        if not ok:
            log(kind="ws-refused", interface=kind, path=path)
            return (401, [], b"bad signature\n")
        # Logged before the handshake is answered: a client that sees its socket open finds
        # the connection in the log.
        log(kind="ws-open", interface=kind)
        return None

    async def handler(ws, path):
        counter["n"] += 1
        conn = counter["n"]
        kind, _ = check_url(path, info["wss"])
        sn = 0
        first_text = None
        try:
            async for message in ws:
                if kind == "realtime":
                    if isinstance(message, bytes):
                        log(kind="rt-frame", conn=conn, length=len(message), end=message == b'{"end": true}')
                        try:
                            await ws.send(f"rt:{len(message)}")
                        except websockets.ConnectionClosed:
                            pass  # the client closed after sending: log what it sent before the close
                    continue
                frame = json.loads(message)
                audio = base64.b64decode(frame["data"]["audio"])
                status = frame["data"]["status"]
                seq = int.from_bytes(audio[:4], "big") if len(audio) >= 4 else -1
                log(kind="frame", conn=conn, status=status, length=len(audio), seq=seq,
                    app_id=frame["common"]["app_id"], language=frame.get("business", {}).get("language"), text=audio.decode("latin-1") if len(audio) < 32 else "")
                if first_text is None and len(audio) > 0:
                    first_text = audio.decode("latin-1")
                if audio == b"DROP":
                    ws.transport.abort()
                    return
                if audio == b"BYE":
                    await ws.close(1000)
                    return
                if args.dictation_text is not None:
                    with open(os.path.join(args.dir, f"dictation-{conn}.pcm"), "ab") as f:
                        f.write(audio)
                    sn = await dictate(ws, args.dictation_text, status, sn, len(audio), seq)
                    continue
                if status == 2:
                    try:
                        with open(os.path.join(args.dir, "end-delay")) as f:
                            delay = f.read().strip()
                    except FileNotFoundError:
                        delay = ""
                    try:
                        with open(os.path.join(args.dir, "end-delays.json")) as f:
                            delay = str(json.load(f).get(first_text, delay))
                    except (FileNotFoundError, ValueError):
                        pass
                    if delay == "never":
                        log(kind="end-unanswered", conn=conn)
                        continue
                    if delay:
                        await asyncio.sleep(float(delay))
                sn += 1
                word = audio.decode("latin-1") if len(audio) < 32 else "x"
                await ws.send(json.dumps({"code": 0, "message": "ok", "sid": str(seq), "data": {
                    "status": 2 if status == 2 else 1,
                    "result": {"sn": sn, "ls": status == 2, "pgs": "apd", "ws": [{"bg": 0, "cw": [{"w": word, "sc": 0}]}]}}}))
        except websockets.ConnectionClosed:
            pass
        log(kind="ws-closed", conn=conn)

    server = await websockets.serve(handler, "127.0.0.1", 0, ssl=tls(args.dir, "server"),
                                    process_request=process_request, max_size=None)
    info["wss"] = server.sockets[0].getsockname()[1]
    print(json.dumps(info), flush=True)
    stop = asyncio.get_running_loop().create_future()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set_result, None)
    await stop


def main():
    global events_path
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--app-id", required=True)
    parser.add_argument("--dictation-text", help="the text the dictation recognises")
    args = parser.parse_args()
    events_path = os.path.join(args.dir, "events.jsonl")
    args_dir[0] = args.dir
    open(events_path, "w").close()
    make_certs(args.dir)
    https_port = [0]
    plain = serve_http(backend_handler(args.app_id, 0, https_port))
    http_port = plain.server_address[1]
    handler = backend_handler(args.app_id, http_port, https_port)
    plain.RequestHandlerClass = handler
    backend = serve_http(handler, tls(args.dir, "server"))
    https_port[0] = backend.server_address[1]
    wrong = serve_http(handler, tls(args.dir, "other-host"))
    unknown = serve_http(handler, tls(args.dir, "unknown"))
    info = {"backend": https_port[0], "http": http_port, "wronghost": wrong.server_address[1],
            "unknownca": unknown.server_address[1], "ca": os.path.join(args.dir, "ca.pem"), "wss": 0}
    asyncio.run(main_async(args, info))


if __name__ == "__main__":
    main()
