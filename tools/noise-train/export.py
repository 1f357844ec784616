#!/usr/bin/python3
"""Writes a checkpoint's weights in the form the build reads (tools/noise-models/weights): one file
of little-endian float32 values per tensor and manifest.json with names, shapes, SHA-256 sums, the
network's sizes, the run's settings (a run started from another's weights names that checkpoint) and its
last validation figures.

    export.py --run DIR [--out DIR]
"""

import argparse
import hashlib
import json
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import net  # noqa: E402

DEFAULT_OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "noise-models", "weights")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--run", required=True)
    p.add_argument("--out", default=DEFAULT_OUT)
    args = p.parse_args()
    state = torch.load(os.path.join(args.run, "checkpoint.pt"))
    os.makedirs(args.out, exist_ok=True)
    for old in os.listdir(args.out):
        if old.endswith(".f32"):
            os.remove(os.path.join(args.out, old))
    tensors = []
    for name, value in sorted(state["model"].items()):
        data = value.detach().numpy().astype("<f4")
        blob = data.tobytes()
        fname = name + ".f32"
        with open(os.path.join(args.out, fname), "wb") as f:
            f.write(blob)
        tensors.append({"name": name, "shape": list(data.shape), "file": fname,
                        "sha256": hashlib.sha256(blob).hexdigest()})
    figures = None
    path = os.path.join(args.run, "figures.jsonl")
    if os.path.exists(path):
        with open(path) as f:
            lines = [json.loads(line) for line in f if line.strip()]
        if lines:
            figures = {k: v for k, v in lines[-1].items()}
    settings = None
    path = os.path.join(args.run, "settings.json")
    if os.path.exists(path):
        with open(path) as f:
            settings = json.load(f)["settings"]
    manifest = {
        "format": "one file per tensor: little-endian float32, row-major, PyTorch's layout and names",
        "network": {k: getattr(net, k) for k in ("ENC", "H_ENC", "H_ERB", "H_DF", "DF_HIDDEN", "EMB_USED", "H_VAD")},
        "training": {"step": state["step"], "seconds": round(state["seconds"]), "settings": settings, "validation": figures},
        "tensors": tensors,
    }
    with open(os.path.join(args.out, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=1, sort_keys=True)
        f.write("\n")


if __name__ == "__main__":
    main()
