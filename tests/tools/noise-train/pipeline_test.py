#!/usr/bin/python3
"""The training pipeline's held-out material: the mixtures training is measured on hold their noise
at the stated SNR, and the held-out list becomes the quality bench's evaluation set."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np

TOOL = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools", "noise-train")
sys.path.insert(0, TOOL)
import mix  # noqa: E402
from scipy.io import wavfile  # noqa: E402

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
    """A voiced-sounding clip: harmonics of a gliding pitch under a syllable envelope, and a faint
    tone at 11 kHz standing for the mirrored band prepare.py adds above the recordings' 8 kHz."""
    t = np.arange(int(seconds * SR)) / SR
    f0 = rng.uniform(100, 220) * (1 + 0.1 * np.sin(2 * np.pi * 0.7 * t))
    phase = 2 * np.pi * np.cumsum(f0) / SR
    x = sum(np.sin(h * phase) / h for h in range(1, 12)) + 0.1 * np.sin(2 * np.pi * 11000 * t)
    return 0.1 * x * np.abs(np.sin(2 * np.pi * 2.5 * t))


def band_db(x, low, high):
    spec = np.abs(np.fft.rfft(x.astype(np.float64))) ** 2
    f = np.fft.rfftfreq(len(x), 1 / SR)
    return 10 * np.log10(spec[(f >= low) & (f < high)].sum() + 1e-9)


SPEAKERS = ("anna", "boris")


class HeldOut(unittest.TestCase):
    """A prepared data folder in small: two held-out talkers and two recordings per family."""

    @classmethod
    def setUpClass(cls):
        cls.data = tempfile.mkdtemp()
        rng = np.random.default_rng(3)
        speech = [(f"{who}:clip{i}", talker(rng, rng.uniform(0.8, 2.0))) for who in SPEAKERS for i in range(4)]
        noise = [(f"{family}:rec{i}", 0.1 * rng.standard_normal(int(0.3 * SR))) for family in mix.RECORDED for i in range(2)]
        write_pool(cls.data, "speech_heldout", speech)
        write_pool(cls.data, "noise_heldout", noise)
        cls.heldout = {"speakers": list(SPEAKERS), "speech_files": [k for k, _ in speech],
                       "noise_files": [k for k, _ in noise], "generated_noise_seeds": ""}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.data)

    def setUp(self):
        self.tmp = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.tmp)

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

    def bench_set(self, heldout):
        listing = os.path.join(self.tmp, "heldout.json")
        with open(listing, "w") as f:
            json.dump(heldout, f)
        out = os.path.join(self.tmp, "set")
        result = subprocess.run(["/usr/bin/python3", os.path.join(TOOL, "bench_set.py"), "--data", self.data,
                                 "--heldout", listing, "--out", out, "--utterances", "3"], capture_output=True, text=True)
        return result, out

    def test_the_list_becomes_the_benchs_set(self):
        result, out = self.bench_set(self.heldout)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(out, "set.json")) as f:
            written = json.load(f)
        # talkers in turn, each utterance joining prompts of one talker
        self.assertEqual([os.path.basename(s).split("-", 1)[1] for s in written["speech"]], ["anna.wav", "boris.wav", "anna.wav"])
        families = {n["family"]: n.get("files") for n in written["noise"]}
        self.assertEqual(set(families), {"pink", "hum", "fan", "babble", "clicks", *mix.RECORDED})
        self.assertEqual(len(families["keyboard"]), 1)  # key sounds laid out as typing
        self.assertEqual(len(families["machines"]), 2)
        for name in written["speech"] + [f for files in families.values() if files for f in files]:
            with self.subTest(name):
                rate, x = wavfile.read(os.path.join(out, name))
                self.assertEqual((rate, x.dtype), (SR, np.int16))
                self.assertGreater(np.abs(x).max(), 1000)
        rate, first = wavfile.read(os.path.join(out, written["speech"][0]))
        self.assertGreater(len(first), 3 * 0.8 * SR)
        # the recording itself is the bench's reference: the training's mirrored upper band is gone
        self.assertLess(band_db(first, 10000, 12000) - band_db(first, 50, 7000), -60)

    def test_a_list_naming_unprepared_files_is_refused_and_nothing_written(self):
        for what in ("speech_files", "noise_files"):
            with self.subTest(what):
                heldout = json.loads(json.dumps(self.heldout))
                heldout[what].append(heldout[what][0] + "-missing")
                result, out = self.bench_set(heldout)
                self.assertEqual(result.returncode, 2)
                self.assertIn(heldout[what][-1], result.stderr)
                self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
