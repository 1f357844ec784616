#!/usr/bin/python3
"""The held-out mixtures training is measured on: each holds its noise at the stated SNR, so an
improvement can be measured on every one of them."""

import json
import os
import shutil
import sys
import tempfile
import unittest

import numpy as np

TOOL = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools", "noise-train")
sys.path.insert(0, TOOL)
import mix  # noqa: E402

SR = 48000


def write_pool(folder, name, clips):
    """clips: (key, float samples); written as prepare.py writes a set."""
    items, data, offset = [], [], 0
    for key, x in clips:
        pcm = np.round(np.clip(x, -1, 1) * 32767).astype(np.int16)
        items.append({"key": key, "offset": offset, "length": len(pcm)})
        data.append(pcm)
        offset += len(pcm)
    np.save(os.path.join(folder, name + ".npy"), np.concatenate(data))
    with open(os.path.join(folder, name + ".json"), "w") as f:
        json.dump(items, f)


def talker(rng, seconds):
    """A voiced-sounding clip: harmonics of a gliding pitch under a syllable envelope."""
    t = np.arange(int(seconds * SR)) / SR
    f0 = rng.uniform(100, 220) * (1 + 0.1 * np.sin(2 * np.pi * 0.7 * t))
    phase = 2 * np.pi * np.cumsum(f0) / SR
    x = sum(np.sin(h * phase) / h for h in range(1, 12))
    return 0.1 * x * np.abs(np.sin(2 * np.pi * 2.5 * t))


class MeasurementSet(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.data = tempfile.mkdtemp()
        rng = np.random.default_rng(3)
        speech = [(f"{who}:clip{i}", talker(rng, rng.uniform(0.8, 2.0))) for who in ("anna", "boris") for i in range(4)]
        noise = [(f"{family}:rec{i}", 0.1 * rng.standard_normal(int(0.3 * SR))) for family in mix.RECORDED for i in range(2)]
        write_pool(cls.data, "speech_heldout", speech)
        write_pool(cls.data, "noise_heldout", noise)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.data)

    def test_every_mixture_holds_its_noise_at_the_stated_snr(self):
        # Enough mixtures that training's occasional noise-free draw would turn up among them.
        items = mix.validation_set(self.data, 160, 40, 1000000)
        measured = 0
        for i, (noisy, clean, family, snr) in enumerate(items):
            with self.subTest(item=i, family=family, snr=snr):
                noise = noisy.astype(np.float64) - clean
                self.assertGreater(mix.rms(noise), 0.0)
                active = np.abs(clean) > 0
                if active.any():
                    got = 20 * np.log10(mix.rms(clean[active]) / mix.rms(noise))
                    self.assertAlmostEqual(got, snr, delta=0.5)
                    measured += 1
        self.assertGreater(measured, 100)


if __name__ == "__main__":
    unittest.main()
