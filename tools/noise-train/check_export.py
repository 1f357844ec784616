#!/usr/bin/python3
"""Checks that the program computes what training computed: runs a noisy mixture from the held-out
set through the trained network and the program's synthesis as mirrored here, and through the
program itself (ostrelle-denoise, whose models the build made from the exported weights), and
prints how far the two outputs are apart.

    check_export.py --data DIR --denoise PATH/ostrelle-denoise [--run DIR]
"""

import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np
import torch
from scipy.io import wavfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402
import mix  # noqa: E402
import net  # noqa: E402


def load_exported(folder):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "noise-models"))
    import trained_models
    _, weights = trained_models.load_weights(folder)
    model = net.NoiseNet()
    model.load_state_dict({k: torch.from_numpy(v.copy()) for k, v in weights.items()})
    return model


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--data", required=True)
    p.add_argument("--denoise", required=True)
    p.add_argument("--weights", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "noise-models", "weights"))
    p.add_argument("--seed", type=int, default=1000003)
    args = p.parse_args()
    model = load_exported(args.weights).eval()
    noisy, _, family, snr = mix.Mixer(args.data, "heldout").example(args.seed, 600)
    pcm = np.clip(np.round(noisy * 32768.0), -32768, 32767).astype(np.int16)
    x = pcm.astype(np.float32) / np.float32(32768.0)
    spec = common.stft(x)
    erb, fs = common.features(spec)
    with torch.no_grad():
        mask, coefs, _ = model(torch.from_numpy(erb[None]), torch.from_numpy(fs[None]))
        yr, yi = net.apply(mask, coefs, torch.from_numpy(spec.real[None].copy()), torch.from_numpy(spec.imag[None].copy()))
    mirrored = common.istft((yr + 1j * yi).numpy()[0])[common.HOP:]
    with tempfile.TemporaryDirectory() as tmp:
        wavfile.write(os.path.join(tmp, "in.wav"), common.SR, pcm)
        subprocess.run([args.denoise, os.path.join(tmp, "in.wav"), os.path.join(tmp, "out.wav")], check=True)
        _, out = wavfile.read(os.path.join(tmp, "out.wav"))
    program = out.astype(np.float32) / 32768.0
    n = min(len(mirrored), len(program)) - 2 * common.HOP
    a, b = mirrored[common.HOP:n], program[common.HOP:n]
    err = np.sqrt(np.mean((a - b) ** 2)) / max(np.sqrt(np.mean(a ** 2)), 1e-9)
    print(f"{family} at {snr:.1f} dB: output rms {np.sqrt(np.mean(a ** 2)):.5f}, program against mirror "
          f"{20 * np.log10(err + 1e-12):.1f} dB, largest difference {np.abs(a - b).max():.6f}")
    return 0 if err < 0.01 else 1


if __name__ == "__main__":
    sys.exit(main())
