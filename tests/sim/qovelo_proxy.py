"""The cloud-connectivity proxy ("Pellum") of the Qovelo stand-in, served by qovelo_standin.py on
the same port (base URL = the stand-in's base; every proxy path sits at the root).

Its state lives in the scenario's "pellum" member (see tests/sim/qovelo/pellum_scenario.json):
  "settings_patch": members merged into "tml.DeviceSettings" of each settings answer
  "pois":           the "tml.WayPoints" the POI answer hands out (else the request's own list)
  "areas":          area answers: {"member", "loc", "Checksum", and "file" (a fixture below the
                    source tree, sent as Base64 of gzip) or "bin" (sent as it is), "udids"}; an
                    area is answered when its "loc" equals the "Address" of a requested area
  "move_answers":   per device serial (the query's "serial"), one answer per upload in order
                    (then 200): a status number; {"status": n, "body": answer} as it stands; or
                    {"accepted": n, "etc": s, "final": status} for 202 {"URL", "ETC"} whose poll
                    answers 202 n-1 times and then 200 {"QV_HTTP_Status": final}
  "firmware":       {"version": answer, "info": answer, "image_b64": bytes}
Each request's body (below 1 MiB) is kept in "pellum.bodies" as {"method", "path", "query",
"b64"}; stored moves in "pellum.moves" ({"sha256", "len", "query"}); uploads in "pellum.archives"
({"path", "len", "file"}: the archive kept in the directory "pellum.archive_dir" or a temp dir).

Routes (keys as for the service: a known appkey and userkey, else 401; polls need none):
  GET /status, SEARCH /Area, PUT /TmlSettings, PUT /TmlPois, POST /Moves, POST /MovesBinary,
  GET /pellum-poll/<id>, SEARCH /fwservice, POST /Rules, DELETE /Rules/<id>, POST /FileUpload,
  POST /AutonomicFileUpload.
"""
import base64
import gzip
import hashlib
import json
import os
import tempfile

ROUTES = ("/status", "/Area", "/TmlSettings", "/TmlPois", "/Moves", "/MovesBinary", "/fwservice",
          "/Rules", "/FileUpload", "/AutonomicFileUpload")

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def handles(path):
    return path in ROUTES or path.startswith("/Rules/") or path.startswith("/pellum-poll/")


def _state(standin):
    p = standin.STATE.setdefault("pellum", {})
    for key in ("bodies", "moves", "archives", "rules"):
        p.setdefault(key, [] if key != "rules" else {})
    p.setdefault("polls", {})
    return p


def _object(standin, body):
    doc = standin.parse_json(body, "object")
    return doc


def handle(standin, handler, method, path, query, body):
    """Answers one proxy request; `standin` is the stand-in module (state, lock, helpers)."""
    if path.startswith("/pellum-poll/"):
        return _poll(standin, handler, path[13:])
    if not handler.authorised(query, True):
        return handler.send(401, {"Error": "unauthorised"})
    with standin.LOCK:
        p = _state(standin)
        if len(body) < (1 << 20):
            p["bodies"].append({"method": method, "path": path, "query": handler.path.partition("?")[2],
                                "b64": base64.b64encode(body).decode()})
        if path == "/status" and method == "GET":
            return handler.send(200, {"Status": "OK"})
        if path == "/Area" and method == "SEARCH":
            return _area(standin, handler, p, body)
        if path == "/TmlSettings" and method == "PUT":
            doc = _object(standin, body)
            tml = doc.get("tml", {})
            settings = tml.get("DeviceSettings", {}) if isinstance(tml, dict) else {}
            if isinstance(settings, dict):
                settings.update(p.get("settings_patch", {}))
            answer = {"tml": {"DeviceSettings": settings}}
            if "device" in doc:
                answer["device"] = doc["device"]
            return handler.send(200, answer)
        if path == "/TmlPois" and method == "PUT":
            doc = _object(standin, body)
            tml = doc.get("tml", {})
            points = p["pois"] if "pois" in p else (tml.get("WayPoints", "") if isinstance(tml, dict) else "")
            return handler.send(200, {"tml": {"WayPoints": points}})
        if path == "/Moves" and method == "POST":
            doc = _object(standin, body)
            try:
                move = doc["Data"]["move"]
                data = gzip.decompress(base64.b64decode(move["bin"]))
            except (KeyError, TypeError, ValueError, OSError):
                raise standin.BadBody("no move")
            if str(len(data)) != move.get("len"):
                raise standin.BadBody("length does not match")
            return _move(handler, p, data, query)
        if path == "/MovesBinary" and method == "POST":
            return _move(handler, p, body, query)
        if path == "/fwservice" and method == "SEARCH":
            doc = _object(standin, body)
            fw = p.get("firmware", {})
            service = doc.get("service")
            if service == "image":
                if "image_b64" not in fw:
                    return handler.send(404, {"Error": "no image"})
                return handler.send(200, base64.b64decode(fw["image_b64"]), "application/octet-stream")
            if service in ("version", "info") and service in fw:
                return handler.send(200, fw[service])
            return handler.send(404, {"Error": "no firmware"})
        if path == "/Rules" and method == "POST":
            doc = _object(standin, body)
            rule_id = str(len(p["rules"]) + 1)
            p["rules"][rule_id] = doc
            return handler.send(200, {"RuleID": int(rule_id), "RuleURI": "/Rules/" + rule_id})
        if path.startswith("/Rules/") and method == "DELETE":
            if p["rules"].pop(path[7:], None) is None:
                return handler.send(404, {"Error": "no rule"})
            return handler.send(200, b"")
        if path in ("/FileUpload", "/AutonomicFileUpload") and method == "POST":
            folder = p.get("archive_dir") or tempfile.gettempdir()
            fd, name = tempfile.mkstemp(prefix="pellum_upload_", suffix=".zip", dir=folder)
            with os.fdopen(fd, "wb") as f:
                f.write(body)
            p["archives"].append({"path": path, "len": len(body), "file": name})
            return handler.send(200, {})
    return handler.send(404, {"Error": "no route " + path})


def _area(standin, handler, p, body):
    doc = _object(standin, body)
    try:
        wanted = {str(a["Address"]) for a in doc["Data"]["BinaryDataArea"]}
    except (KeyError, TypeError):
        raise standin.BadBody("no areas")
    answer = {}
    for area in p.get("areas", []):
        if str(area.get("loc")) not in wanted:
            continue
        member = {k: v for k, v in area.items() if k not in ("member", "file")}
        if "file" in area:
            with open(os.path.join(SOURCE_DIR, area["file"]), "rb") as f:
                member["bin"] = base64.b64encode(gzip.compress(f.read())).decode()
        answer[area.get("member", "area%d" % len(answer))] = member
    return handler.send(200, answer)


def _move(handler, p, data, query):
    p["moves"].append({"sha256": hashlib.sha256(data).hexdigest(), "len": len(data),
                       "query": handler.path.partition("?")[2]})
    answers = p.setdefault("move_answers", {}).get(query.get("serial", ""), [])
    answer = answers.pop(0) if answers else 200
    if isinstance(answer, dict) and "status" in answer:
        return handler.send(answer["status"], answer.get("body", {}))
    if isinstance(answer, dict) and "accepted" in answer:
        poll_id = str(len(p["polls"]) + 1)
        p["polls"][poll_id] = {"left": answer["accepted"] - 1, "final": answer.get("final", 201)}
        return handler.send(202, {"URL": handler.base() + "/pellum-poll/" + poll_id, "ETC": answer.get("etc", 0)})
    if answer == 200:
        return handler.send(200, {})
    return handler.send(answer, {"Error": "scripted"})


def _poll(standin, handler, poll_id):
    with standin.LOCK:
        chain = _state(standin)["polls"].get(poll_id)
        if chain is None:
            return handler.send(404, {"Error": "no request"})
        if chain["left"] > 0:
            chain["left"] -= 1
            return handler.send(202, {})
        return handler.send(200, {"QV_HTTP_Status": chain["final"]})
