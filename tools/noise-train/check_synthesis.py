#!/usr/bin/python3
"""Checks that the loss's time-domain terms measure what validation and the program measure: the
torch resynthesis that training differentiates against common.istft, and the loss's SI-SDR against
validation's, on a batch of held-out mixtures run through the network. Prints the largest
differences; exits 1 if either is above float32 rounding.

    check_synthesis.py --data DIR [--checkpoint PATH] [--items N]
"""

import argparse
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402
import mix  # noqa: E402
import net  # noqa: E402
import train  # noqa: E402


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--data", required=True)
    p.add_argument("--checkpoint", help="the network's weights (default: a fresh network)")
    p.add_argument("--items", type=int, default=8)
    args = p.parse_args()
    torch.manual_seed(0)
    model = net.NoiseNet()
    if args.checkpoint:
        model.load_state_dict(torch.load(args.checkpoint)["model"])
    model.eval()
    items = mix.validation_set(args.data, args.items, 200, 1000000)
    b = train.to_torch(mix.prepare_batch(np.stack([i[0] for i in items]), np.stack([i[1] for i in items])))
    with torch.no_grad():
        mask, coefs, _ = model(b["feat_erb"], b["feat_spec"])
        yr, yi = net.apply(mask, coefs, b["x_re"], b["x_im"])
    t = yr.shape[1]
    sr, si = b["s_re"][:, :t], b["s_im"][:, :t]
    worst = 0.0
    for name, (re, im) in {"output": (yr, yi), "clean": (sr, si), "noisy": (b["x_re"][:, :t], b["x_im"][:, :t])}.items():
        mine = net.synthesise(re, im).numpy()
        theirs = common.istft((re + 1j * im).numpy())
        # hop 0 divides by a window near 0 at its start: compare from hop 1, as the loss uses it
        err = np.abs(mine[:, common.HOP:] - theirs[:, common.HOP:]).max() / np.abs(theirs[:, common.HOP:]).max()
        print(f"resynthesis of the {name}: largest difference {err:.2e} of the peak")
        worst = max(worst, err)
    loss = train.neg_si_sdr(yr, yi, sr, si, 1000.0).item()
    out = train.played((yr + 1j * yi).numpy())
    ref = train.played((sr + 1j * si).numpy())
    expected = -np.mean([train.si_sdr(o, r) for o, r in zip(out, ref) if np.any(r)])
    print(f"minus SI-SDR: loss {loss:.4f} dB, validation's {expected:.4f} dB")
    ok = worst < 1e-4 and abs(loss - expected) < 1e-2
    print("ok" if ok else "MISMATCH")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
