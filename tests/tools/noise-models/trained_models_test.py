#!/usr/bin/python3
"""The graph builder: the same bytes on every run, and weights that do not match their manifest
refused with a line naming the file, writing nothing."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOOL = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools", "noise-models")
BUILDER = os.path.join(TOOL, "trained_models.py")
WEIGHTS = os.path.join(TOOL, "weights")


def build(weights, out):
    return subprocess.run(["/usr/bin/python3", BUILDER, "--weights", weights, "--out", out], capture_output=True, text=True)


class Builder(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def test_same_bytes_every_run(self):
        outputs = []
        for run in ("a", "b"):
            out = os.path.join(self.tmp, run)
            result = build(WEIGHTS, out)
            self.assertEqual(result.returncode, 0, result.stderr)
            outputs.append({n: open(os.path.join(out, n), "rb").read() for n in ("v3.onnx", "vad_v3.onnx")})
        self.assertEqual(outputs[0], outputs[1])

    def test_damaged_or_missing_weights_are_refused(self):
        first = sorted(f for f in os.listdir(WEIGHTS) if f.endswith(".f32"))[0]

        def flip(path):
            data = bytearray(open(path, "rb").read())
            data[0] ^= 1
            open(path, "wb").write(bytes(data))

        for name, damage in (("changed", flip), ("missing", os.remove)):
            with self.subTest(name):
                weights = os.path.join(self.tmp, name)
                shutil.copytree(WEIGHTS, weights)
                damage(os.path.join(weights, first))
                out = os.path.join(self.tmp, name + "-out")
                result = build(weights, out)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(first, result.stderr)
                self.assertNotIn("Traceback", result.stderr)
                self.assertFalse(os.path.exists(os.path.join(out, "v3.onnx")))


if __name__ == "__main__":
    unittest.main()
