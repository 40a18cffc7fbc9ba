#!/usr/bin/python3
"""What the web views leave behind, on the running application with the real engine, on a private
desktop (run by run_with_desktop.sh). The web application is served on one loopback address
(127.0.0.1), another site on a second one (127.0.0.2); both report to the test through their
own server.

  - quota: the web application stores the user's settings, then shows the other site, which
    writes IndexedDB past any sane limit. That site must get a QuotaExceededError before its data
    passes the limit of one origin, and the application's data folder stays under that limit.
  - restart: the web application stores the user's settings in localStorage and a record in
    IndexedDB, then shows the other site, which stores in both too. After "退出" and a second
    start with the same home, the web application still reads its settings and record, and the
    other site finds nothing it stored.
  - same host: as restart, with the other origin on the web application's own host (another
    port), which also keeps a Cache API entry and registers a service worker: after a restart it
    finds none of them, while the web application still reads its settings and record.
  - quit: the web application's page loops in script for ever; after "退出" (picked in the tray
    menu over its D-Bus interface, as a desktop's tray does) the application ends, and no web
    process it started (web content or network) runs 2 s later. The same after SIGTERM and after
    SIGINT, which end the application as "退出" does.

Usage: web_data_test.py --app BINARY --source-dir REPO [--case NAME ...]
"""
import json
import os
import signal
import subprocess
import sys
import threading
import time

import dbus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_test import (Failure, LoopbackServer, Processes, ReplyHandler, application_arguments,  # noqa: E402
                      application_env, process_stats, read_line, run_cases, running, wait_for)
from home_view_states_test import pick_quit, tray_menu  # noqa: E402

QUIT = "退出"
ORIGIN_LIMIT = 50 << 20  # what one origin may store (the application's setting)
FOLDER_SLACK = 8 << 20  # the engine's own files beside what the origins stored
FLOOD_CAP = 80 << 20  # the other site stops writing here even without an error
WEB_PROCESS_GRACE = 2.0  # seconds after the application's end within which its web processes end
REPORT_DEADLINE = 60  # seconds for a page's report (the flood writes tens of megabytes)

REPORT = """
function report(name, values) {
  return fetch('/report', {method: 'POST', body: JSON.stringify(Object.assign({name: name}, values || {}))});
}
function request(r) {
  return new Promise(function(resolve, reject) { r.onsuccess = function() { resolve(r.result); };
                                                 r.onerror = function() { reject(r.error); }; });
}
function frame(url) {
  var f = document.createElement('iframe');
  f.src = url;
  document.body.appendChild(f);
}
function openDb(name) {
  var r = indexedDB.open(name, 1);
  r.onupgradeneeded = function() { r.result.createObjectStore('s'); };
  return request(r);
}
function put(db, key, value) {
  return new Promise(function(resolve, reject) {
    var t = db.transaction('s', 'readwrite');
    var r = t.objectStore('s').put(value, key);
    t.oncomplete = function() { resolve(); };
    r.onerror = function() { reject(r.error); };
    t.onabort = function() { reject(t.error || r.error); };
  });
}
"""


def page(script):
    return ("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>web data</title></head><body>"
            "<script>" + REPORT + script + "</script></body></html>").encode()


APP_STORES = page("""
localStorage.setItem('settings', 'kept settings');
openDb('app').then(function(db) { return put(db, 'record', 'kept record'); })
  .then(function() { return caches.open('app'); })
  .then(function(cache) { return cache.put('/cached', new Response('kept')); })
  .then(function() { return report('app stored'); })
  .then(function() { location.href = OTHER + NEXT; })
  .catch(function(e) { report('app stored', {error: String(e)}); });
""")

OTHER_STORES = page("""
localStorage.setItem('other', 'left behind');
openDb('other').then(function(db) { return put(db, 'record', 'left behind'); })
  .then(function() { report('other stored'); }, function(e) { report('other stored', {error: String(e)}); });
""")

OTHER_FLOODS = page("""
var chunk = new Uint8Array(4 << 20);
for (var i = 0; i < chunk.length; i += 65536) crypto.getRandomValues(chunk.subarray(i, i + 65536));
openDb('flood').then(function(db) {
  var written = 0;
  function next() {
    if (written >= CAP) return report('flood', {written: written, error: null});
    return put(db, 'k' + written, chunk.slice()).then(function() { written += chunk.length; return next(); },
      function(e) { return report('flood', {written: written, error: e ? e.name : 'unknown'}); });
  }
  return next();
}).catch(function(e) { report('flood', {written: 0, error: 'open: ' + String(e)}); });
""")

APP_READS = page("""
var settings = localStorage.getItem('settings'), record = null;
openDb('app').then(function(db) {
  return request(db.transaction('s').objectStore('s').get('record'));
}).then(function(r) { record = r || null; return caches.keys(); })
  .then(function(keys) { return report('app read', {settings: settings, record: record, caches: keys}); },
        function(e) { return report('app read', {settings: settings, record: 'error: ' + String(e)}); })
  .then(function() { location.href = OTHER + '/check'; });
""")

OTHER_CHECKS = page("""
var left = localStorage.getItem('other');
openDb('other').then(function(db) { return request(db.transaction('s').objectStore('s').count()); })
  .then(function(count) { report('other read', {local: left, records: count}); },
        function(e) { report('other read', {local: left, records: 'error: ' + String(e)}); });
""")

SIBLING_STORES = page("""
localStorage.setItem('other', 'left behind');
openDb('other').then(function(db) { return put(db, 'record', 'left behind'); })
  .then(function() { return caches.open('other'); })
  .then(function(cache) { return cache.put('/cached', new Response('left behind')); })
  .then(function() { return navigator.serviceWorker.register('/worker.js'); })
  .then(function() { report('other stored'); }, function(e) { report('other stored', {error: String(e)}); });
""")

SIBLING_CHECKS = page("""
var found = {local: localStorage.getItem('other')};
openDb('other').then(function(db) { return request(db.transaction('s').objectStore('s').count()); })
  .then(function(count) { found.records = count; return caches.keys(); })
  .then(function(keys) { found.caches = keys.length; return navigator.serviceWorker.getRegistrations(); })
  .then(function(workers) { found.workers = workers.length; report('other read', found); },
        function(e) { found.error = String(e); report('other read', found); });
""")

WORKER = (b"self.addEventListener('fetch', function() {});", "text/javascript")

LOOPS = page("""
report('looping').then(function() { for (;;) {} });
""")


class Site(LoopbackServer):
    """A loopback server of `pages` (path -> body) on `host`, keeping what its pages report."""

    def __init__(self, host, reports):
        self.pages = {}
        site = self

        class Handler(ReplyHandler):
            def do_GET(self):
                body = site.pages.get(self.path.split("?")[0])
                if body is None:
                    return self.reply(404, b"not found", "text/plain")
                if isinstance(body, tuple):  # a body with its own type
                    return self.reply(200, body[0], body[1])
                return self.reply(200, body, "text/html; charset=utf-8")

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                if self.path == "/report":
                    reports.add(json.loads(body))
                return self.reply(204, b"", "text/plain")

        super().__init__(Handler, host=host)


class Reports:
    def __init__(self):
        self.lock = threading.Lock()
        self.items = []

    def add(self, report):
        with self.lock:
            self.items.append(report)

    def named(self, name):
        with self.lock:
            found = [r for r in self.items if r.get("name") == name]
        return found[-1] if found else None


def with_origin(body, other, next_path=""):
    return (body.replace(b"OTHER", json.dumps(other).encode()).replace(b"NEXT", json.dumps(next_path).encode())
            .replace(b"CAP", str(FLOOD_CAP).encode()))


def folder_size(path):
    total = 0
    for root, _, files in os.walk(path):
        for name in files:
            try:
                total += os.lstat(os.path.join(root, name)).st_size
            except OSError:
                pass
    return total


def web_processes(pid):
    """The engine's processes that the process `pid` started (its web content and network
    processes), by process id and name."""
    return {child: name for child, name, fields in process_stats()
            if name.startswith(("WebKitWebProces", "WebKitNetworkPr")) and int(fields[1]) == pid}


class Run:
    """The application started in the home `tmp` with the web application at `origin`."""

    def __init__(self, args, tmp, procs, origin, label):
        self.procs = procs
        sysbus = procs.start(f"system-bus-{label}", ["dbus-daemon", "--session", "--nofork", "--print-address"],
                             stdout=subprocess.PIPE)
        address = read_line(sysbus, "the private system bus")
        env = application_env(tmp, args.source_dir, address, origin)
        self.app = procs.start(f"mousecompanion-{label}", [args.app], env=env)

    def alive(self, condition):
        def check():
            if self.app.poll() is not None:
                raise Failure(f"the application exited with status {self.app.poll()}")
            return condition()
        return check

    def quit(self):
        """Picks "退出" in the tray menu; the time the application ended."""
        menu = wait_for("the tray menu on the session bus", self.alive(lambda: tray_menu(self.app.pid)), 30)
        pick_quit(menu)
        try:
            self.app.wait(timeout=10)
        except subprocess.TimeoutExpired:
            raise Failure(f"the application still runs 10 s after {QUIT!r}")
        return time.monotonic()

    def end_by_signal(self, number):
        """Sends the signal to the application; the time it ended."""
        self.app.send_signal(number)
        try:
            status = self.app.wait(timeout=10)
        except subprocess.TimeoutExpired:
            raise Failure(f"the application still runs 10 s after {signal.Signals(number).name}")
        print(f"{signal.Signals(number).name}: the application ended with status {status}")
        return time.monotonic()


class TwoSites:
    """The web application's site and another one, with the reports of both."""

    def __init__(self, other_host="127.0.0.2"):
        self.reports = Reports()
        self.app = Site("127.0.0.1", self.reports)
        self.other = Site(other_host, self.reports)

    def stop(self):
        self.app.stop()
        self.other.stop()

    def report(self, run, name, what):
        """The report of that name, waited for while the application runs; a failure it names."""
        found = wait_for(what, run.alive(lambda: self.reports.named(name)), REPORT_DEADLINE)
        if found.get("error") and name != "flood":
            raise Failure(f"{what}: {found['error']}")
        return found


def quota_case(args, tmp):
    procs = Processes(tmp)
    sites = TwoSites()
    with procs.supervised(sites.stop):
        sites.app.pages["/"] = with_origin(APP_STORES, sites.other.origin, "/flood")
        sites.other.pages["/flood"] = with_origin(OTHER_FLOODS, sites.other.origin)
        run = Run(args, tmp, procs, sites.app.origin, "quota")
        sites.report(run, "app stored", "the web application's report that it stored its values")
        flood = sites.report(run, "flood", "the other site's report of its writes")
        size = folder_size(os.path.join(tmp, "home", ".local", "share"))
        print(f"quota: the other site wrote {flood['written'] >> 20} MiB, then {flood['error']}; "
              f"the data folder holds {size / (1 << 20):.1f} MiB")
        if flood["error"] != "QuotaExceededError":
            raise Failure(f"the other site wrote {flood['written'] >> 20} MiB and got {flood['error']!r}, "
                          f"not a QuotaExceededError")
        if flood["written"] > ORIGIN_LIMIT:
            raise Failure(f"the other site wrote {flood['written'] >> 20} MiB, past the limit of one origin")
        if size > ORIGIN_LIMIT + FOLDER_SLACK:
            raise Failure(f"the data folder holds {size >> 20} MiB, past the limit of one origin")


def stored_then_read(args, tmp, procs, sites, pages, other):
    """Both sites store their values in a first run and read them in a second: what the web
    application and `other` (the other site, or origin) report in the second. `pages` maps the
    page names ("app stores", "app reads", "other stores", "other checks") to their pages."""
    sites.app.pages["/"] = with_origin(pages["app stores"], sites.other.origin, "/store")
    sites.other.pages["/store"] = pages["other stores"]
    first = Run(args, tmp, procs, sites.app.origin, "first")
    sites.report(first, "app stored", "the web application's report that it stored its values")
    sites.report(first, "other stored", f"the {other}'s report that it stored its values")
    first.quit()

    sites.app.pages["/"] = with_origin(pages["app reads"], sites.other.origin)
    sites.other.pages["/check"] = pages["other checks"]
    second = Run(args, tmp, procs, sites.app.origin, "second")
    kept = sites.report(second, "app read", "the web application's report of its values after a restart")
    left = sites.report(second, "other read", f"the {other}'s report of its values after a restart")
    return kept, left


def restart_case(args, tmp):
    procs = Processes(tmp)
    sites = TwoSites()
    with procs.supervised(sites.stop):
        kept, left = stored_then_read(args, tmp, procs, sites, {
            "app stores": APP_STORES, "app reads": APP_READS, "other stores": OTHER_STORES,
            "other checks": OTHER_CHECKS}, "other site")
        print(f"restart: the web application reads {kept.get('settings')!r} and {kept.get('record')!r}; "
              f"the other site finds {left.get('local')!r} and {left.get('records')} record(s)")
        if kept.get("settings") != "kept settings" or kept.get("record") != "kept record":
            raise Failure(f"after a restart the web application read {kept}, not its settings and record")
        if left.get("local") is not None or left.get("records") != 0:
            raise Failure(f"after a restart the other site still finds what it stored: {left}")


def framing(page):
    """The web application's page that shows the other origin in a frame instead of going there."""
    return (page.replace(b"location.href = OTHER + NEXT;", b"frame(OTHER + NEXT);")
            .replace(b"location.href = OTHER + '/check';", b"frame(OTHER + '/check');"))


def same_host_case(args, tmp, framed=False):
    procs = Processes(tmp)
    sites = TwoSites(other_host="127.0.0.1")
    show = framing if framed else (lambda page: page)
    with procs.supervised(sites.stop):
        sites.other.pages["/worker.js"] = WORKER
        kept, left = stored_then_read(args, tmp, procs, sites, {
            "app stores": show(APP_STORES), "app reads": show(APP_READS), "other stores": SIBLING_STORES,
            "other checks": SIBLING_CHECKS}, "other origin")
        print(f"same host{', framed' if framed else ''}: the web application reads {kept.get('settings')!r} and {kept.get('record')!r}; "
              f"the other origin finds {left}")
        if (kept.get("settings") != "kept settings" or kept.get("record") != "kept record"
                or kept.get("caches") != ["app"]):
            raise Failure(f"after a restart the web application read {kept}, not its settings, record and cache")
        expected = {"local": None, "records": 0, "caches": 0, "workers": 0}
        found = {key: left.get(key) for key in expected}
        if found != expected:
            raise Failure(f"after a restart the other origin on the web application's host still finds what it "
                          f"stored: {found}")


def quit_case(args, tmp, ending="menu"):
    procs = Processes(tmp)
    reports = Reports()
    app_site = Site("127.0.0.1", reports)
    with procs.supervised(app_site.stop):
        app_site.pages["/"] = LOOPS
        run = Run(args, tmp, procs, app_site.origin, "looping")
        wait_for("the page's report that it starts looping", run.alive(lambda: reports.named("looping")),
                 REPORT_DEADLINE)
        def with_content_process():
            found = web_processes(run.app.pid)
            return found if any(name.startswith("WebKitWebProces") for name in found.values()) else None
        processes = wait_for("the application's web content process", run.alive(with_content_process), 10)
        ended = run.quit() if ending == "menu" else run.end_by_signal(ending)
        left = list(processes)
        while left and time.monotonic() < ended + WEB_PROCESS_GRACE:
            time.sleep(0.05)
            left = [pid for pid in left if running(pid)]
        if left:
            for pid in left:
                os.kill(pid, 9)
            raise Failure(f"web processes {[processes[pid] + ' ' + str(pid) for pid in left]} of the application "
                          f"still ran {WEB_PROCESS_GRACE:.0f} s after it ended ({how(ending)})")
        print(f"quit ({how(ending)}): the application's {len(processes)} web process(es) "
              f"({', '.join(sorted(processes.values()))}) ended within {time.monotonic() - ended:.2f} s")


def how(ending):
    return QUIT if ending == "menu" else signal.Signals(ending).name


CASES = [("quota", quota_case), ("restart", restart_case), ("same host", same_host_case),
         ("same host, framed", lambda args, tmp: same_host_case(args, tmp, framed=True)), ("quit", quit_case),
         ("quit-sigterm", lambda args, tmp: quit_case(args, tmp, signal.SIGTERM)),
         ("quit-sigint", lambda args, tmp: quit_case(args, tmp, signal.SIGINT))]


def main():
    parser = application_arguments()
    parser.add_argument("--case", action="append", help="run only the cases of these names")
    args = parser.parse_args()
    cases = [case for case in CASES if not args.case or case[0] in args.case]
    return run_cases(cases, "mc-web-data-", lambda case: case[0], lambda case, tmp: case[1](args, tmp),
                     (Failure, OSError, subprocess.SubprocessError, dbus.DBusException))


if __name__ == "__main__":
    sys.exit(main())
