#!/usr/bin/python3
"""Writes the held-out list as the quality bench's evaluation set: WAV files and set.json in the
form `bench_noise_quality --set` reads, taken from the prepared data, so that the bench measures on
talkers and noise recordings the training never saw.

    bench_set.py --data DIR --out DIR [--heldout heldout.json] [--utterances N]

Each utterance joins a few prompts of one held-out talker with short pauses (the prompts are one
to three seconds long; the bench wants speech with pauses in it). The recordings stop at 8 kHz;
the faint mirrored band that prepare.py adds above for training is filtered off again, so the
bench's clean reference is the recording itself. Keyboard typing is laid out from
the held-out key sounds at a typist's pace; the other recordings are written as they are, and the
bench takes them in turn. The generated families are the bench's own (babble from the set's
other utterances).
"""

import argparse
import json
import os
import sys

import numpy as np
from scipy.io import wavfile
from scipy.signal import butter, sosfiltfilt

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402
import mix  # noqa: E402

GENERATED = ["pink", "hum", "fan", "babble", "clicks"]
PROMPTS_PER_UTTERANCE = 3
TYPING_SECONDS = 30
RECORDED_BAND = butter(12, 7500.0, btype="lowpass", fs=common.SR, output="sos")


def fail(what):
    sys.stderr.write(f"bench_set.py: {what}\n")
    sys.exit(2)


def pool_by_key(data_dir, name):
    try:
        pool = mix.Pool(data_dir, name)
    except OSError as e:
        fail(f"{data_dir}: {e.strerror}: {e.filename} (run prepare.py first)")
    return pool, {it["key"]: i for i, it in enumerate(pool.items)}


def take(pool, index, keys, what):
    missing = [k for k in keys if k not in index]
    if missing:
        fail(f"{len(missing)} held-out {what} file(s) not in the prepared data, e.g. {missing[0]} "
             "(prepared from another list? run prepare.py again)")
    return [pool.get(index[k]) for k in keys]


def pcm(x):
    return np.clip(np.round(np.asarray(x, dtype=np.float64) * 32767.0), -32768, 32767).astype(np.int16)


def utterances(heldout, pool, index, count):
    """count utterances, spread evenly over the held-out talkers, each of PROMPTS_PER_UTTERANCE
    prompts taken evenly through the talker's list (so the set does not depend on the list's order
    of adjacent, similar prompts)."""
    by_talker = {}
    for key in heldout["speech_files"]:
        by_talker.setdefault(key.split(":")[0], []).append(key)
    talkers = [t for t in heldout["speakers"] if by_talker.get(t)]
    if not talkers:
        fail("the held-out list names no speech files")
    out = []
    for u in range(count):
        talker = talkers[u % len(talkers)]
        keys = by_talker[talker]
        share = len(range(u % len(talkers), count, len(talkers)))  # this talker's utterances
        slots = share * PROMPTS_PER_UTTERANCE
        first = (u // len(talkers)) * PROMPTS_PER_UTTERANCE
        chosen = [keys[(first + j) * len(keys) // slots] for j in range(PROMPTS_PER_UTTERANCE)]
        gap = np.zeros(int(0.4 * common.SR), dtype=np.float32)
        parts = []
        for x in take(pool, index, chosen, "speech"):
            parts += [sosfiltfilt(RECORDED_BAND, x).astype(np.float32), gap]
        out.append((talker, np.concatenate(parts[:-1])))
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--data", required=True, help="the folder prepare.py wrote")
    p.add_argument("--out", required=True)
    p.add_argument("--heldout", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "heldout.json"))
    p.add_argument("--utterances", type=int, default=4)
    args = p.parse_args()
    if args.utterances < 1:
        p.error("--utterances must be at least 1")
    try:
        with open(args.heldout) as f:
            heldout = json.load(f)
        heldout["speakers"], heldout["speech_files"], heldout["noise_files"]
    except (OSError, ValueError, KeyError, TypeError) as e:
        fail(f"{args.heldout}: {e}")
    speech, speech_index = pool_by_key(args.data, "speech_heldout")
    noise, noise_index = pool_by_key(args.data, "noise_heldout")

    # everything is read before anything is written, so a bad list leaves no half-written set
    speech_out = utterances(heldout, speech, speech_index, args.utterances)
    families = {}
    for key in heldout["noise_files"]:
        families.setdefault(key.split(":")[0], []).append(key)
    noise_out = []
    for family, keys in sorted(families.items()):
        recordings = take(noise, noise_index, keys, "noise")
        if family == "keyboard":
            # single key sounds: typed at 3-10 keys a second, from a fixed seed
            keys_pool = type("Keys", (), {"get": lambda self, i: recordings[i]})()
            recordings = [mix.keyboard(np.random.default_rng(1), keys_pool, list(range(len(recordings))), TYPING_SECONDS * common.SR)]
        noise_out.append((family, recordings))

    os.makedirs(os.path.join(args.out, "speech"), exist_ok=True)
    os.makedirs(os.path.join(args.out, "noise"), exist_ok=True)
    written = {"speech": [], "noise": [{"family": f} for f in GENERATED]}
    for u, (talker, x) in enumerate(speech_out):
        name = f"speech/{u:02d}-{talker}.wav"
        wavfile.write(os.path.join(args.out, name), common.SR, pcm(x))
        written["speech"].append(name)
    for family, recordings in noise_out:
        files = []
        for i, x in enumerate(recordings):
            name = f"noise/{family}-{i:02d}.wav"
            wavfile.write(os.path.join(args.out, name), common.SR, pcm(x / max(np.abs(x).max(), 1e-9) * 0.9))
            files.append(name)
        written["noise"].append({"family": family, "files": files})
    with open(os.path.join(args.out, "set.json"), "w") as f:
        json.dump(written, f, indent=1)
        f.write("\n")
    print(f"{args.out}/set.json: {len(written['speech'])} utterance(s) of {', '.join(heldout['speakers'])}; "
          f"noise: {', '.join(n['family'] for n in written['noise'])}")


if __name__ == "__main__":
    main()
