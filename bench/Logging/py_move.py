"""The peer of the move serialization: json.dumps of the same sample sets, gzip level 6 and
Base64, timed inside Python (reading the input is not timed). Prints the seconds per round."""
import base64
import gzip
import json
import sys
import time

samples = json.load(open(sys.argv[1]))
rounds = int(sys.argv[2])
start = time.perf_counter()
for _ in range(rounds):
    text = json.dumps(samples, separators=(",", ":"), sort_keys=True)
    base64.b64encode(gzip.compress(text.encode("utf-8"), compresslevel=6))
print((time.perf_counter() - start) / rounds)
