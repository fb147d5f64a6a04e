#!/usr/bin/env python3
"""Loopback stand-in of the Qovelo web service, for tests and benchmarks.

Binds 127.0.0.1 only, prints its port as the first line of standard output and serves until
killed. Usage: qovelo_standin.py [--scenario FILE] [--cert CERT --key KEY]

State comes from the scenario file (JSON, see tests/sim/qovelo/default_scenario.json); without one
the default scenario is loaded. Documents have the shapes of tests/sim/shapes.

Service routes (every one but /poll/ and /firmware/ needs a known "appkey"; those marked U
also a known "userkey"; otherwise 401):
  GET    /userdevices/<serial>        U  the record; onlychangedsettings=true keeps only the changed
                                         members of "Settings" ("Waypoints", "RouteURIs" always come;
                                         "RouteURIs" as one comma-separated text)
  POST   /userdevices/                U  201, creates (body needs "Serial"; 409 when it exists); the
                                         scenario's "userdevice_template" (custom modes, groups, rule
                                         ids, "ChangedSettings") fills what the body leaves out
  PUT    /userdevices/<serial>        U  200, merges ("Settings" member by member, nulls ignored);
                                         resetchangedsettings=true clears the changes
  GET    /userdevices/<serial>/rules  U  the rules whose "RuleID" the record's "Settings.RuleIDs" lists
  GET    /rules/private               U  the rules, "&type=" filters on "Type"
  GET    /rules/<id>                  U  one rule;  DELETE /rules/<id>  200 or 404
  POST   /rules/                      U  201 (body needs "Name"; 409 for a name in use)
  GET    /training/plannedtrainingprogram/plannedtrainingprogrammoves  U  startdate, enddate, maxcount
  GET    /members/private             U  the member record
  GET    /devices/<model>/<hardware>     firmware catalogue entry (maxfirmwareversion caps it)
  GET    /devices/<path>                 firmware information by path
  GET    /devices/gpsorbit/binary, /devices/glonassorbit/binary
                                         the satellite-prediction files: bytes of the scenario's
                                         "sgee" member "gpsorbit" or "glonassorbit" (base64)
  GET    /firmware/<name>                image bytes
  POST   /moves/                      U  201, stores the move (body: an object with "Activity");
                                         409 for a stored StartTime and DeviceSerialNumber
  GET    /routes/<id>                 U  a route;  GET /routes/<id>/points  U  its points, with
                                         compressdata=true as {"CompressedRoutePoints": base64 of
                                         gzip of the JSON list}; maxpoints caps the list
  POST   /timeline/                   U  201 (body: an entry, a list of entries with "TimeISO8601",
                                         or {"Samples": [...]})
  GET    /timeline/private            U  entries filtered by source, startdate, enddate
  GET    /proxy/status                U  {"Status": "OK"}
  SEARCH /proxy/binarysettings        U  {"Serial": <serial parameter>, "Data": <base64>}
  SEARCH /proxy/firmware              U  the catalogue; SEARCH /proxy/firmware/image  U  image bytes
  PUT    /proxy/settings, /proxy/pois U  200 (body: an object)
  POST   /proxy/moves                 U  200 (body: an object);  POST /proxy/upload  U  its length
  GET    /poll/<id>                      one step of a 202 chain: {"QV_HTTP_Status": n}
A body that is not JSON of the route's shape gives 400.

The cloud-connectivity proxy's routes are served by qovelo_proxy.py (see there).

Control routes (never logged, no keys):
  GET  /_standin/log      the request log: method, path, raw query, headers, body length, sha256
  GET  /_standin/state    the current state
  POST /_standin/state    a JSON object whose members replace the state's members of the same
                          name (scripted firmware: "firmware"; satellite files: "sgee")
  POST /_standin/reset    clears the log and the faults and reloads the scenario
  POST /_standin/faults   a JSON list of fault rules, each {"path": exact or prefix ending in "*",
                          "method": optional, "times": optional count, and one or more of
                          "status" (with "body"), "delay_ms", "stall" (no answer for up to
                          "stall_ms", default 60000), "trickle_ms" (body byte by byte),
                          "malformed" ("garbage", "truncated", "bad_json", "no_status"),
                          "accepted" n (202 {"URL", "ETC": 0}; the poll then answers 202 n-1
                          times and finally "final_status", default 201), "oversize" ("rules",
                          "nested" or "bytes": a 200 body without end, paused "trickle_ms"
                          before each piece when given, or with "declare" n only the header
                          "Content-Length: n")}
"""
import base64
import copy
import gzip
import hashlib
import json
import os
import sys
import threading
import time
import urllib.parse

import qovelo_proxy
from loopback_http import LoopbackHandler, serve

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_SCENARIO = os.path.join(HERE, "qovelo", "default_scenario.json")

LOCK = threading.Lock()
STATE = {}
SCENARIO_PATH = DEFAULT_SCENARIO
LOG = []
FAULTS = []
POLLS = {}
STOPPING = threading.Event()


def load_scenario():
    global STATE
    with open(SCENARIO_PATH, encoding="utf-8") as f:
        STATE = json.load(f)
    STATE.setdefault("moves", [])
    # "GeneratedPoints": n makes a long route: n copies of its first point, stepping north.
    for route in STATE.get("routes", {}).values():
        count = route.pop("GeneratedPoints", 0)
        if count and route.get("Points"):
            first = route["Points"][0]
            route["Points"] = [dict(first, Latitude=first["Latitude"] + i * 0.001) for i in range(count)]
    STATE.setdefault("timeline", [])


class BadBody(Exception):
    pass


def merge_record(record, doc):
    """Members of doc replace those of record; "Settings" is merged member by member and a null
    setting changes nothing."""
    for key, value in doc.items():
        if key == "Settings" and isinstance(value, dict) and isinstance(record.get("Settings"), dict):
            for name, setting in value.items():
                if setting is not None:
                    record["Settings"][name] = setting
        else:
            record[key] = value


def parse_json(body, kind):
    try:
        doc = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise BadBody("not JSON")
    if kind == "object" and not isinstance(doc, dict):
        raise BadBody("not an object")
    return doc


def need(doc, key, kind=str):
    if key not in doc or not isinstance(doc[key], kind):
        raise BadBody("no " + key)


def timeline_entries(doc):
    entries = doc if isinstance(doc, list) else [doc]
    for e in entries:
        if not isinstance(e, dict):
            raise BadBody("entry not an object")
        need(e, "TimeISO8601")
    return entries


class Handler(LoopbackHandler):
    server_version = "qovelo-standin"
    default_content_type = "application/json"

    def write_body(self, body):
        fault = getattr(self, "fault", None) or {}
        if fault.get("trickle_ms"):
            self.wfile.flush()
            for i in range(len(body)):
                time.sleep(fault["trickle_ms"] / 1000.0)
                self.wfile.write(body[i:i + 1])
                self.wfile.flush()
        elif body:
            self.wfile.write(body)

    def base(self):
        scheme = "https" if self.server.tls is not None else "http"
        return "%s://127.0.0.1:%d" % (scheme, self.server.server_address[1])

    # ---- faults ---------------------------------------------------------------------------
    def take_fault(self, path):
        with LOCK:
            for rule in FAULTS:
                pattern = rule.get("path", "*")
                hit = path == pattern or (pattern.endswith("*") and path.startswith(pattern[:-1]))
                if not hit or rule.get("method", self.command) != self.command:
                    continue
                if "times" in rule:
                    if rule["times"] <= 0:
                        continue
                    rule["times"] -= 1
                return dict(rule)
        return None

    def apply_fault(self, fault):
        """True when the fault answered the request itself."""
        if fault.get("delay_ms"):
            time.sleep(fault["delay_ms"] / 1000.0)
        if fault.get("stall"):
            deadline = time.monotonic() + fault.get("stall_ms", 60000) / 1000.0
            while time.monotonic() < deadline and not STOPPING.is_set():
                time.sleep(0.05)
            self.close_connection = True
            return True
        kind = fault.get("malformed")
        if kind == "garbage":
            self.raw(b"\x00\xffNOT HTTP\r\n\r\n")
            return True
        if kind == "truncated":
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"Na")
            return True
        if kind == "no_status":
            self.raw(b"{\"Name\": \"x\"}")
            return True
        if kind == "bad_json":
            self.send(200, b"{\"Name\": [1, 2,, }\x00\xff")
            return True
        if fault.get("oversize"):
            self.oversize(fault["oversize"], fault.get("declare"), fault.get("trickle_ms"))
            return True
        if fault.get("accepted"):
            with LOCK:
                poll_id = str(len(POLLS) + 1)
                POLLS[poll_id] = {"left": fault["accepted"] - 1,
                                  "final": fault.get("final_status", 201)}
            self.send(202, {"URL": self.base() + "/poll/" + poll_id, "ETC": 0})
            return True
        if "status" in fault:
            self.send(fault["status"], fault.get("body", ""))
            return True
        return False

    def oversize(self, kind, declare, pause_ms=None):
        """A 200 answer generated piece by piece until the client stops reading: "rules" (a list
        of rules), "nested" ("[[],[],...]") or "bytes"; "declare" n sends "Content-Length: n" and
        no body, otherwise the body runs until the connection closes, with pause_ms of silence
        before each piece of 64 KiB or so when given."""
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        if declare is not None:
            self.send_header("Content-Length", str(declare))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        if declare is not None:
            self.wfile.flush()
            return
        if kind == "rules":
            piece = b"".join(b'{"RuleID":%d,"Name":"rule","Type":"Plan","Source":"%s"},' % (i, b"A" * 200)
                             for i in range(256))
            head = b"["
        elif kind == "nested":
            piece, head = b"[]," * 21846, b"["
        else:
            piece, head = b"\x00" * 65536, b""
        try:
            self.wfile.write(head)
            while not STOPPING.is_set():
                if pause_ms:
                    self.wfile.flush()
                    time.sleep(pause_ms / 1000.0)
                self.wfile.write(piece)
        except OSError:
            pass  # the client refused the rest

    # ---- dispatch -------------------------------------------------------------------------
    def route(self):
        split = urllib.parse.urlsplit(self.path)
        path, raw_query = split.path, split.query
        body = self.read_body()
        if path.startswith("/_standin/"):
            return self.control(path, body)
        with LOCK:
            LOG.append({
                "method": self.command,
                "path": path,
                "query": raw_query,
                "target": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body_length": len(body),
                "body_sha256": hashlib.sha256(body).hexdigest(),
            })
        query = dict(urllib.parse.parse_qsl(raw_query, keep_blank_values=True))
        self.fault = self.take_fault(path)
        if self.fault and self.apply_fault(self.fault):
            return
        try:
            return self.service(path, query, body)
        except BadBody as e:
            return self.send(400, {"Error": str(e)})

    def control(self, path, body):
        if path == "/_standin/log":
            with LOCK:
                return self.send(200, LOG)
        if path == "/_standin/state" and self.command == "POST":
            patch = json.loads(body.decode("utf-8"))
            with LOCK:
                STATE.update(patch)
            return self.send(200, {})
        if path == "/_standin/state":
            with LOCK:
                return self.send(200, STATE)
        if path == "/_standin/reset":
            with LOCK:
                LOG.clear()
                FAULTS.clear()
                POLLS.clear()
                load_scenario()
            return self.send(200, {})
        if path == "/_standin/faults":
            rules = json.loads(body.decode("utf-8"))
            with LOCK:
                FAULTS.extend(rules)
            return self.send(200, {})
        return self.send(404, {"Error": "no control route"})

    def authorised(self, query, user):
        if query.get("appkey") not in STATE.get("appkeys", []):
            return False
        return not user or query.get("userkey") in STATE.get("userkeys", [])

    def service(self, path, query, body):
        m = self.command
        if qovelo_proxy.handles(path):
            return qovelo_proxy.handle(sys.modules[__name__], self, m, path, query, body)
        if path.startswith("/poll/"):
            return self.poll(path[6:])
        if path.startswith("/firmware/"):
            image = STATE.get("firmware", {}).get("images", {}).get(path[10:])
            if image is None:
                return self.send(404, {"Error": "no image"})
            return self.send(200, base64.b64decode(image), "application/octet-stream")
        if path.startswith("/devices/"):
            if not self.authorised(query, False):
                return self.send(401, {"Error": "unauthorised"})
            return self.devices(path[9:], query)
        if not self.authorised(query, True):
            return self.send(401, {"Error": "unauthorised"})
        with LOCK:
            return self.user_route(m, path, query, body)

    def devices(self, rest, query):
        if rest in ("gpsorbit/binary", "glonassorbit/binary"):
            data = STATE.get("sgee", {}).get(rest.split("/")[0])
            if data is None:
                return self.send(404, {"Error": "no orbit file"})
            return self.send(200, base64.b64decode(data), "application/octet-stream")
        fw = STATE.get("firmware", {})
        if rest in fw.get("catalogue", {}):
            entry = copy.deepcopy(fw["catalogue"][rest])
            cap = query.get("maxfirmwareversion", "9.9.9")
            entry["Versions"] = [v for v in entry.get("Versions", []) if version_key(v) <= version_key(cap)]
            return self.send(200, entry)
        if rest in fw.get("info", {}):
            return self.send(200, fw["info"][rest])
        return self.send(404, {"Error": "no device"})

    def poll(self, poll_id):
        with LOCK:
            chain = POLLS.get(poll_id)
            if chain is None:
                return self.send(404, {"Error": "no request"})
            if chain["left"] > 0:
                chain["left"] -= 1
                return self.send(200, {"QV_HTTP_Status": 202})
            return self.send(200, {"QV_HTTP_Status": chain["final"]})

    def user_route(self, m, path, query, body):
        devices = STATE.setdefault("userdevices", {})
        if path.startswith("/userdevices/") and path.endswith("/rules") and m == "GET":
            record = devices.get(urllib.parse.unquote(path[13:-6]))
            if record is None:
                return self.send(404, {"Error": "no device"})
            wanted = [str(i) for i in record.get("Settings", {}).get("RuleIDs", [])]
            rules = STATE.get("rules", {})
            return self.send(200, [rules[i] for i in wanted if i in rules])
        if path.startswith("/userdevices/"):
            serial = urllib.parse.unquote(path[13:])
            if m == "POST" and serial == "":
                doc = parse_json(body, "object")
                need(doc, "Serial")
                if doc["Serial"] in devices:
                    return self.send(409, {"Error": "exists"})
                record = copy.deepcopy(STATE.get("userdevice_template", {}))
                merge_record(record, doc)
                settings = record.get("Settings", {})
                if isinstance(settings.get("RulesURI"), str):
                    settings["RulesURI"] = settings["RulesURI"].replace("{serial}", urllib.parse.quote(doc["Serial"], safe=""))
                devices[doc["Serial"]] = record
                return self.send(201, {k: v for k, v in record.items() if k != "ChangedSettings"})
            if serial not in devices:
                return self.send(404, {"Error": "no device"})
            record = devices[serial]
            if m == "GET":
                out = {k: v for k, v in record.items() if k != "ChangedSettings"}
                if query.get("onlychangedsettings") == "true":
                    changed = record.get("ChangedSettings", [])
                    out["Settings"] = {k: v for k, v in record.get("Settings", {}).items() if k in changed}
                out.setdefault("Waypoints", [])
                out["RouteURIs"] = route_uri_text(out.get("RouteURIs", []))
                return self.send(200, out)
            if m == "PUT":
                doc = parse_json(body, "object")
                if "Settings" in doc and not isinstance(doc["Settings"], dict):
                    raise BadBody("Settings not an object")
                merge_record(record, doc)
                if query.get("resetchangedsettings") == "true":
                    record["ChangedSettings"] = []
                return self.send(200, {k: v for k, v in record.items() if k != "ChangedSettings"})
        rules = STATE.setdefault("rules", {})
        if path == "/rules/private" and m == "GET":
            kind = query.get("type")
            return self.send(200, [r for r in rules.values() if not kind or r.get("Type") == kind])
        if path == "/rules/" and m == "POST":
            doc = parse_json(body, "object")
            need(doc, "Name")
            if any(r.get("Name") == doc["Name"] for r in rules.values()):
                return self.send(409, {"Error": "name in use"})
            rule_id = str(max([int(k) for k in rules if k.isdigit()] + [0]) + 1)
            doc["RuleID"] = rule_id
            rules[rule_id] = doc
            return self.send(201, doc)
        if path.startswith("/rules/"):
            rule_id = path[7:]
            if rule_id not in rules:
                return self.send(404, {"Error": "no rule"})
            if m == "DELETE":
                del rules[rule_id]
                return self.send(200, b"")
            return self.send(200, rules[rule_id])
        if path == "/training/plannedtrainingprogram/plannedtrainingprogrammoves":
            plans = [p for p in STATE.get("plans", [])
                     if (not query.get("startdate") or p.get("Date", "") >= query["startdate"])
                     and (not query.get("enddate") or p.get("Date", "") <= query["enddate"])]
            if query.get("maxcount", "").isdigit():
                plans = plans[: int(query["maxcount"])]
            return self.send(200, plans)
        if path == "/members/private":
            return self.send(200, STATE.get("member", {}))
        if path == "/moves/" and m == "POST":
            return self.post_move(body)
        if path.startswith("/routes/"):
            rest = path[8:]
            routes = STATE.get("routes", {})
            if rest.endswith("/points"):
                route = routes.get(rest[:-7])
                if route is None:
                    return self.send(404, {"Error": "no route"})
                points = route.get("Points", [])
                if query.get("maxpoints", "").isdigit():
                    points = points[: int(query["maxpoints"])]
                if query.get("compressdata") == "true":
                    packed = base64.b64encode(gzip.compress(json.dumps(points).encode())).decode()
                    return self.send(200, {"CompressedRoutePoints": packed})
                return self.send(200, {"RoutePoints": points})
            if rest not in routes:
                return self.send(404, {"Error": "no route"})
            return self.send(200, {k: v for k, v in routes[rest].items() if k != "Points"})
        if path == "/timeline/" and m == "POST":
            return self.post_timeline(body)
        if path == "/timeline/private":
            out = [e for e in STATE["timeline"]
                   if (not query.get("source") or e.get("Source") == query["source"])
                   and (not query.get("startdate") or e.get("TimeISO8601", "") >= query["startdate"])
                   and (not query.get("enddate") or e.get("TimeISO8601", "") <= query["enddate"])]
            return self.send(200, out)
        return self.proxy_route(m, path, query, body)

    def post_move(self, body):
        """201 and the move stored; 409 for a move with the StartTime and serial of a stored one."""
        doc = parse_json(body, "object")
        need(doc, "Activity", (str, int))
        key = (doc.get("StartTime"), doc.get("DeviceSerialNumber"))
        if doc.get("StartTime") and any((d.get("StartTime"), d.get("DeviceSerialNumber")) == key
                                        for d in STATE["moves"]):
            return self.send(409, {"Error": "move exists"})
        STATE["moves"].append(doc)
        return self.send(201, {"MoveID": len(STATE["moves"])})

    def post_timeline(self, body):
        """201; a document {"Samples": [...]} stores each sample, its "Attributes" object kept as
        the JSON text the download hands out."""
        doc = parse_json(body, "any")
        if isinstance(doc, dict) and isinstance(doc.get("Samples"), list):
            entries = []
            for e in doc["Samples"]:
                if not isinstance(e, dict):
                    raise BadBody("sample not an object")
                e = dict(e)
                if isinstance(e.get("Attributes"), dict):
                    e["Attributes"] = json.dumps(e["Attributes"], sort_keys=True)
                entries.append(e)
        else:
            entries = timeline_entries(doc)
        STATE["timeline"].extend(entries)
        return self.send(201, {})

    def proxy_route(self, m, path, query, body):
        proxy = STATE.get("proxy", {})
        if path == "/proxy/status" and m == "GET":
            return self.send(200, {"Status": "OK"})
        if path == "/proxy/binarysettings" and m == "SEARCH":
            parse_json(body, "object")
            return self.send(200, {"Serial": query.get("serial", ""), "Data": proxy.get("binarysettings", "")})
        if path == "/proxy/firmware" and m == "SEARCH":
            parse_json(body, "object")
            return self.send(200, STATE.get("firmware", {}).get("catalogue", {}))
        if path == "/proxy/firmware/image" and m == "SEARCH":
            doc = parse_json(body, "object")
            image = STATE.get("firmware", {}).get("images", {}).get(doc.get("Image", ""))
            if image is None:
                return self.send(404, {"Error": "no image"})
            return self.send(200, base64.b64decode(image), "application/octet-stream")
        if path in ("/proxy/settings", "/proxy/pois") and m == "PUT":
            proxy[path[7:]] = parse_json(body, "object")
            return self.send(200, {})
        if path == "/proxy/moves" and m == "POST":
            STATE["moves"].append(parse_json(body, "object"))
            return self.send(200, {})
        if path == "/proxy/upload" and m == "POST":
            return self.send(200, str(len(body)))
        return self.send(404, {"Error": "no route " + path})


def route_uri_text(uris):
    """The record's "RouteURIs" as the service sends it: one comma-separated text."""
    return ",".join(uris) if isinstance(uris, list) else uris


def version_key(text):
    parts = []
    for p in text.split("."):
        parts.append(int(p) if p.isdigit() else -1)
    return parts


def main():
    global SCENARIO_PATH
    args = sys.argv[1:]
    if "--scenario" in args:
        SCENARIO_PATH = args[args.index("--scenario") + 1]
    load_scenario()
    serve(Handler, args, on_stop=STOPPING.set)


if __name__ == "__main__":
    main()
