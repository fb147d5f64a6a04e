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
smallest such answers can be (about 1 MB). The output is the same on every run.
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
        "rest_timeline_answers/direct_big_attributes": b"\x00\x00" + big,
        "rest_timeline_answers/direct_many_attributes": b"\x00\x00" + many,
    }
    for name, data in seeds.items():
        assert b"\xff" not in data[1:] or name.endswith("route_points_values_bomb")
        path = os.path.join(corpus, name)
        with open(path, "wb") as f:
            f.write(data)
        print("%s: %d bytes" % (path, len(data)))


if __name__ == "__main__":
    main()
