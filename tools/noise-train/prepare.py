#!/usr/bin/python3
"""Prepares the training data from installed Debian packages (see README.md): decodes the recorded
speech and the noise recordings to 48 kHz, splits whole speakers and whole noise files into
training and held-out sets and writes the held-out list.

    prepare.py --data DIR [--heldout heldout.json]
"""

import argparse
import glob
import hashlib
import io
import json
import os
import subprocess
import sys

import numpy as np
from scipy.signal import butter, resample_poly, sosfilt

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

# Speakers: (name, package, file pattern). Allison reads both the English and the Spanish prompts.
SPEAKERS = [
    ("allison", "asterisk-core-sounds-en-g722", "/usr/share/asterisk/sounds/en_US_f_Allison/**/*.g722"),
    ("allison", "asterisk-core-sounds-es-g722", "/usr/share/asterisk/sounds/es_MX_f_Allison/**/*.g722"),
    ("ivrvoice_ru", "asterisk-core-sounds-ru-g722", "/usr/share/asterisk/sounds/ru_RU_f_IvrvoiceRU/**/*.g722"),
    ("nsh_ru", "festvox-ru", "/usr/share/festival/voices/russian/msu_ru_nsh_clunits/wav/*.wav"),
    ("june_fr", "asterisk-core-sounds-fr-g722", "/usr/share/asterisk/sounds/fr_CA_f_June/**/*.g722"),
    ("carlo_it", "asterisk-core-sounds-it-g722", "/usr/share/asterisk/sounds/it_IT_m_Carlo/**/*.g722"),
]
# Whole speakers the training never hears: a woman and a man.
HELDOUT_SPEAKERS = ["june_fr", "carlo_it"]

# Noise recordings: (family, package, file pattern).
NOISES = [
    ("keyboard", "bucklespring-data", "/usr/share/buckle/wav/*.wav"),
    ("machines", "colobot-common-sounds", "/usr/share/games/colobot/sounds/*.wav"),
    ("machines", "colobot-common-sounds", "/usr/share/games/colobot/sounds/*.ogg"),
    ("transport", "openttd-opensfx", "/usr/share/games/openttd/baseset/opensfx/opensfx.cat"),
]
HELDOUT_NOISE_SHARE = 5  # one noise file in five, chosen by its name's hash, is held out
SPEECH_RMS_DB = -25.0


def decode(path, rate, fmt=None, data=None):
    """Mono float32 samples at `rate` through ffmpeg."""
    cmd = ["ffmpeg", "-v", "error", "-nostdin"]
    if fmt:
        cmd += ["-f", fmt]
    cmd += ["-i", "-" if data is not None else path, "-ac", "1", "-ar", str(rate), "-f", "f32le", "-"]
    out = subprocess.run(cmd, input=data, capture_output=True, check=True).stdout
    return np.frombuffer(out, dtype=np.float32).copy()


def read_wav(source, rate):
    """Mono float32 samples of a PCM wave file at `rate`."""
    from math import gcd
    from scipy.io import wavfile
    sr, x = wavfile.read(source)
    if x.dtype == np.uint8:
        x = (x.astype(np.float32) - 128.0) / 128.0
    elif x.dtype == np.int16:
        x = x.astype(np.float32) / 32768.0
    elif x.dtype == np.int32:
        x = x.astype(np.float32) / 2147483648.0
    x = x.astype(np.float32)
    if x.ndim == 2:
        x = x.mean(axis=1)
    if sr != rate:
        g = gcd(sr, rate)
        x = resample_poly(x, rate // g, sr // g).astype(np.float32)
    return x


def held_out(name):
    return int(hashlib.sha1(name.encode()).hexdigest(), 16) % HELDOUT_NOISE_SHARE == 0


def riff_chunks(path):
    """The RIFF files inside a sound catalogue."""
    blob = open(path, "rb").read()
    pos = blob.find(b"RIFF")
    n = 0
    while pos >= 0:
        size = int.from_bytes(blob[pos + 4:pos + 8], "little") + 8
        yield f"{os.path.basename(path)}#{n:03d}", blob[pos:pos + size]
        n += 1
        pos = blob.find(b"RIFF", pos + size)


def full_band(speech16, rng):
    """48 kHz speech with a faint mirrored upper band (8-16 kHz): the recordings stop at 8 kHz, and
    without it the model would learn that speech never has energy up there and erase it."""
    up = resample_poly(speech16, 3, 1).astype(np.float32)
    stuffed = np.zeros(len(speech16) * 3, dtype=np.float32)
    stuffed[::3] = speech16 * 3.0
    sos = butter(8, [8300, 15500], btype="bandpass", fs=common.SR, output="sos")
    image = sosfilt(sos, stuffed).astype(np.float32)
    level = 10 ** (rng.uniform(-30.0, -12.0) / 20.0)
    return up + np.float32(level) * image


def trim_and_level(x):
    frame = 480
    n = len(x) // frame
    if n == 0:
        return None
    e = 10 * np.log10(np.mean(x[:n * frame].reshape(n, frame) ** 2, axis=1) + 1e-12)
    active = np.nonzero(e > e.max() - 45.0)[0]
    x = x[max(active[0] - 5, 0) * frame:min(active[-1] + 6, n) * frame]
    rms = np.sqrt(np.mean(x ** 2) + 1e-12)
    return x * np.float32(10 ** (SPEECH_RMS_DB / 20.0) / rms)


def write_set(data_dir, name, items):
    """items: list of (key, samples float32): one int16 array and an index."""
    offsets, pos = [], 0
    for key, x in items:
        offsets.append({"key": key, "offset": pos, "length": len(x)})
        pos += len(x)
    arr = np.lib.format.open_memmap(os.path.join(data_dir, name + ".npy"), mode="w+", dtype=np.int16, shape=(max(pos, 1),))
    for (key, x), o in zip(items, offsets):
        arr[o["offset"]:o["offset"] + o["length"]] = np.clip(np.round(x * 32767.0), -32768, 32767).astype(np.int16)
    arr.flush()
    with open(os.path.join(data_dir, name + ".json"), "w") as f:
        json.dump(offsets, f, indent=0)
    return pos


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--data", required=True)
    p.add_argument("--heldout", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "heldout.json"))
    args = p.parse_args()
    os.makedirs(args.data, exist_ok=True)
    rng = np.random.default_rng(20261218)

    speech = {"train": [], "heldout": []}
    for speaker, package, pattern in SPEAKERS:
        paths = sorted(glob.glob(pattern, recursive=True))
        if pattern.endswith(".g722"):
            # One decoder run over all of a speaker's prompts (G.722 at 64 kbit/s: two samples a
            # byte), cut back into files; starting each file from the last one's coder state only
            # touches its first milliseconds, which are silence.
            blobs = [open(path, "rb").read() for path in paths]
            samples = decode(None, 16000, "g722", b"".join(blobs))
            pos, clips = 0, []
            for blob in blobs:
                clips.append(samples[pos:pos + 2 * len(blob)])
                pos += 2 * len(blob)
        else:
            clips = [read_wav(path, 16000) for path in paths]
        for path, x in zip(paths, clips):
            x = trim_and_level(x)
            if x is None or len(x) < 16000 * 0.4:
                continue
            split = "heldout" if speaker in HELDOUT_SPEAKERS else "train"
            speech[split].append((f"{speaker}:{os.path.relpath(path, '/usr/share')}", full_band(x, rng)))

    noise = {"train": [], "heldout": []}
    for family, package, pattern in NOISES:
        for path in sorted(glob.glob(pattern)):
            if path.endswith(".cat"):
                sources = [(name, read_wav(io.BytesIO(blob), common.SR)) for name, blob in riff_chunks(path)]
            elif path.endswith(".wav"):
                sources = [(os.path.basename(path), read_wav(path, common.SR))]
            else:
                sources = [(os.path.basename(path), decode(path, common.SR))]
            for name, x in sources:
                if len(x) < common.HOP * 10 or np.sqrt(np.mean(x ** 2)) < 1e-4:
                    continue
                key = f"{family}:{package}:{name}"
                noise["heldout" if held_out(key) else "train"].append((key, x / np.float32(max(np.abs(x).max(), 1e-6))))

    sizes = {}
    for split in ("train", "heldout"):
        sizes[f"speech_{split}_s"] = write_set(args.data, f"speech_{split}", speech[split]) / common.SR
        sizes[f"noise_{split}_s"] = write_set(args.data, f"noise_{split}", noise[split]) / common.SR
    print(json.dumps(sizes, indent=1))
    heldout = {
        "speakers": HELDOUT_SPEAKERS,
        "speech_files": [k for k, _ in speech["heldout"]],
        "noise_files": [k for k, _ in noise["heldout"]],
        "generated_noise_seeds": "validation mixtures use seeds from 1000000 on; training draws below it",
    }
    with open(args.heldout, "w") as f:
        json.dump(heldout, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
