"""Reference values for the similarity tests: reads a JSON file with pairs of
texts and numbers, writes what Python's difflib and round() make of them."""
import difflib
import json
import sys

with open(sys.argv[1], encoding="utf-8") as f:
    data = json.load(f)
ratios = [difflib.SequenceMatcher(None, a, b).ratio() for a, b in data["pairs"]]
out = {
    "ratios": ratios,
    "rounded_ratios": [round(x, 3) for x in ratios],
    "rounded": [round(x, 3) for x in data["numbers"]],
}
with open(sys.argv[2], "w", encoding="utf-8") as f:
    json.dump(out, f)
