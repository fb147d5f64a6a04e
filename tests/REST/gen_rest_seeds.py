#!/usr/bin/env python3
"""Writes the named seeds of the web-answer fuzz targets that carry JSON inside an answer.

Usage: gen_rest_seeds.py CORPUS_DIR   (the repository's tests/fuzz/corpus)

Each answer holds more values than the value rule allows a document answer (one per 16 bytes of
16 MiB: 1048576), counted with the JSON texts inside it, so each must be refused before those
texts are parsed:

  rest_data_answers (byte 0 picks the input, 0xFF splits the pieces; see rest_data_answers.cpp)
    points_values_bomb         2: a "CompressedRoutePoints" text of 8 KB that inflates to 8.37 MB
                                  of [[],[],...] (within the 8 MiB cap, 2.79 million values)
    route_points_values_bomb   1: a route answer, then a points answer carrying the same text
    timeline_many_attributes   0: a timeline answer of 64 samples whose "Attributes" texts add up
                                  past the budget, each a 64th of it
  rest_timeline_answers (byte 0 even: the direct service, byte 1 0: status 200; then the body)
    direct_big_attributes         one sample whose "Attributes" text alone passes the budget
    direct_many_attributes        the 64 samples above

The "Attributes" texts are commas in brackets, one value per byte, which keeps the files near the
smallest such answers can be (about 1 MB).

The points answers of one route job share one more budget of that size, the job's. Each answer of
these fits its own budget, and together they pass the job's, so the answer that passes it must be
refused before it is parsed; the rest are what the route step may not hold:

  rest_data_answers
    route_job_dense_points      1: two routes, the first with {"RoutePoints":[0]}, the second with
                                   {"RoutePoints":[0,0,...]} of exactly 1048576 values (2 MB)
    route_job_compressed_points 1: eight routes, each with a "CompressedRoutePoints" text of 2 KB
                                   that inflates to [0,0,...] (2 MB): 1048576 values an answer
    points_over_1000_unparsed   2: a "CompressedRoutePoints" list of 1001 points followed by a text
                                   that is not JSON: refused for its count before it is parsed
    route_job_plain_points_over_1000
                                1: one route whose plain {"RoutePoints":[...]} lists 1001 points:
                                   refused by the conversion as a compressed list of 1001 is

The output is the same on every run.
"""
import base64
import gzip
import json
import os
import sys

BUDGET = (16 << 20) // 16  # values of a document answer


def compressed_bomb():
    arrays = 2_790_000
    content = b"[" + b",".join([b"[]"] * arrays) + b"]"
    assert len(content) <= 8 << 20, "past the inflate cap, the value rule would not be reached"
    assert 2 * arrays > BUDGET
    return base64.b64encode(gzip.compress(content, compresslevel=9, mtime=0))


def commas(count):
    """A text of `count` brackets and commas."""
    return "[" + "," * (count - 1) + "]"


def timeline(attributes):
    return json.dumps([{"Attributes": text} for text in attributes], separators=(",", ":")).encode()


def zeros(count):
    """A list of `count` zeros: count + 1 values as a text of its own."""
    return b"[" + b",".join([b"0"] * count) + b"]"


def route_job(points_answers):
    """Route answers and their points answers in pairs, for input 1 of rest_data_answers."""
    pieces = []
    for i, points in enumerate(points_answers):
        route = {"Name": "Route %d" % i, "RoutePointsURI": "/routes/%d/points" % (i + 1)}
        pieces += [json.dumps(route, separators=(",", ":")).encode(), points]
    return b"\x01" + b"\xff".join(pieces)


def compressed(content):
    return base64.b64encode(gzip.compress(content, compresslevel=9, mtime=0))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    corpus = sys.argv[1]
    bomb = compressed_bomb()
    route = json.dumps({"Name": "Bomb", "RoutePointsURI": "/routes/9/points"}).encode()
    points = b'{"CompressedRoutePoints":"' + bomb + b'"}'
    many = timeline([commas(BUDGET // 64 + 1)] * 64)
    big = timeline([commas(BUDGET + 1)])
    seeds = {
        "rest_data_answers/points_values_bomb": b"\x02" + bomb,
        "rest_data_answers/route_points_values_bomb": b"\x01" + route + b"\xff" + points,
        "rest_data_answers/timeline_many_attributes": b"\x00" + many,
        # {"RoutePoints":[...]}: its text, the object and the list, then one per comma
        "rest_data_answers/route_job_dense_points": route_job(
            [b'{"RoutePoints":[0]}', b'{"RoutePoints":' + zeros(BUDGET - 2) + b"}"]),
        # the answer's text and object, then the inflated text's values
        "rest_data_answers/route_job_compressed_points": route_job(
            [b'{"CompressedRoutePoints":"' + compressed(zeros(BUDGET - 3)) + b'"}'] * 8),
        "rest_data_answers/points_over_1000_unparsed": b"\x02" + compressed(
            json.dumps([{"Type": 255, "Latitude": 61.0, "Longitude": 24.25}] * 1001,
                       separators=(",", ":")).encode() + b',{"Type":'),
        "rest_data_answers/route_job_plain_points_over_1000": route_job(
            [b'{"RoutePoints":' + json.dumps([{"Type": 255, "Latitude": 61.0, "Longitude": 24.25}] * 1001,
                                             separators=(",", ":")).encode() + b"}"]),
        "rest_timeline_answers/direct_big_attributes": b"\x00\x00" + big,
        "rest_timeline_answers/direct_many_attributes": b"\x00\x00" + many,
    }
    for name, data in seeds.items():
        assert b"\xff" not in data[1:] or name.endswith("route_points_values_bomb") or "route_job" in name
        path = os.path.join(corpus, name)
        with open(path, "wb") as f:
            f.write(data)
        print("%s: %d bytes" % (path, len(data)))


if __name__ == "__main__":
    main()
