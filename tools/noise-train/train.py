#!/usr/bin/python3
"""Trains the noise network on mixtures made on the fly; resumes from the run folder's checkpoint.
Writes settings.json, figures.jsonl and checkpoint.pt in the run folder.

    train.py --data DIR --run DIR [--minutes M] [--threads N] [--workers N] [--init CHECKPOINT]
             [--set KEY=VALUE ...]
"""

import argparse
import json
import math
import os
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import torch  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402
import mix  # noqa: E402
import net  # noqa: E402

SETTINGS = {
    "seed": 7, "batch": 24, "hops": 200, "lr": 1e-3, "lr_final": 1e-4, "decay_steps": 4000, "clip": 1.0,
    "compress": 0.3, "vad_weight": 0.1, "under_weight": 1.0, "sisdr_weight": 0.0, "sisdr_max": 30.0,
    "validation_items": 40, "validation_hops": 400, "validate_every": 100,
    "threads": 2, "workers": 2,
    "validation_seed": 1000000,
}


def to_torch(batch):
    out = {k: torch.as_tensor(v) for k, v in batch.items()}
    return out


def neg_si_sdr(yr, yi, sr, si, max_db):
    """Minus the SI-SDR in dB of the resynthesised output against the resynthesised clean speech,
    per mixture with speech in it, averaged. Thresholded (Wisdom et al.): 10 log10(t / (e + tau t))
    with tau = 10^(-max_db / 10) tops out at max_db, so that mixtures the network already gets
    nearly right (clean speech, little noise), whose error e is tiny and whose plain log ratio
    would have gradients that grow as 1 / e, do not outweigh the rest of the batch."""
    # from hop 1 on, as played() and the program
    out = net.synthesise(yr, yi)[:, common.HOP:]
    with torch.no_grad():
        ref = net.synthesise(sr, si)[:, common.HOP:]
    out = out - out.mean(-1, keepdim=True)
    ref = ref - ref.mean(-1, keepdim=True)
    rr = (ref * ref).sum(-1)
    speech = rr > 1e-10
    if not bool(speech.any()):
        return yr.sum() * 0.0
    out, ref, rr = out[speech], ref[speech], rr[speech]
    target = ((out * ref).sum(-1) / rr)[:, None] * ref
    t = (target * target).sum(-1)
    e = ((out - target) ** 2).sum(-1)
    tau = 10.0 ** (-max_db / 10.0)
    return -torch.mean(10.0 * torch.log10((t + 1e-12) / (e + tau * t + 1e-12)))


def losses(model, b, compress, vad_weight, under_weight=1.0, sisdr_weight=0.0, sisdr_max=30.0):
    mask, coefs, vad = model(b["feat_erb"], b["feat_spec"])
    yr, yi = net.apply(mask, coefs, b["x_re"], b["x_im"])
    t = yr.shape[1]
    sr, si = b["s_re"][:, :t], b["s_im"][:, :t]
    ya = torch.sqrt(yr ** 2 + yi ** 2 + 1e-12)
    sa = torch.sqrt(sr ** 2 + si ** 2 + 1e-12)
    yc, sc = ya ** compress, sa ** compress
    # Speech taken away is heard more than noise left in: under_weight > 1 weighs the output's
    # shortfall below the clean magnitude more than its excess.
    d = yc - sc
    mag = torch.mean(torch.where(d < 0, under_weight * d ** 2, d ** 2))
    fy, fs = yc / ya, sc / sa
    cplx = torch.mean((yr * fy - sr * fs) ** 2 + (yi * fy - si * fs) ** 2)
    bce = torch.nn.functional.binary_cross_entropy_with_logits(vad, b["vad"][:, :vad.shape[1]])
    loss = mag + cplx + vad_weight * bce
    parts = {"mag": mag.item(), "cplx": cplx.item(), "vad": bce.item()}
    if sisdr_weight > 0:
        # The spectral terms weigh each bin alone; the time signal's error also counts how the
        # hops' phases and gains add up in the overlap, which is where speech gets smeared.
        sdr = neg_si_sdr(yr, yi, sr, si, sisdr_max)
        loss = loss + sisdr_weight * sdr
        parts["neg_si_sdr"] = sdr.item()
    y = torch.complex(yr, yi)
    return loss, parts, y, vad


def si_sdr(est, ref):
    ref = ref - ref.mean()
    est = est - est.mean()
    a = np.dot(est, ref) / (np.dot(ref, ref) + 1e-12)
    target = a * ref
    return 10 * np.log10(np.sum(target ** 2) / (np.sum((est - target) ** 2) + 1e-12) + 1e-12)


def played(spec):
    """The samples the program plays from the targets' spectra: from output hop 1 on. Output hop 0
    holds the hop before the stream; its first samples are divided by a window near 0 and, once the
    deep filter has put signal from later hops into that frame, reach up to a hundred times the
    peak of the rest, which then swamps any measure of the whole."""
    return common.istft(spec)[..., common.HOP:]


def validate(model, items, compress):
    model.eval()
    rows = []
    with torch.no_grad():
        for noisy, clean, family, snr in items:
            b = to_torch(mix.prepare_batch(noisy[None], clean[None]))
            _, parts, y, vad = losses(model, b, compress, 0.0)
            t = y.shape[1]
            out = played(y.numpy()[0])
            ref = played((b["s_re"] + 1j * b["s_im"])[:, :t].numpy()[0])
            inp = played((b["x_re"] + 1j * b["x_im"])[:, :t].numpy()[0])
            labels = b["vad"][0, :t].numpy()
            row = {"family": family, "snr": snr, "vad_acc": float(np.mean((vad[0].numpy() > 0) == (labels > 0.5)))}
            if labels.sum() > 10 and np.any(clean):
                row["si_sdr_i"] = float(si_sdr(out, ref) - si_sdr(inp, ref))
            pause = labels < 0.5
            if pause.sum() > 10:
                pin = np.sum(b["x_re"][0, :t].numpy()[pause] ** 2 + b["x_im"][0, :t].numpy()[pause] ** 2)
                pout = np.sum(np.abs(y[0].numpy()[pause]) ** 2)
                row["pause_atten_db"] = float(10 * np.log10((pin + 1e-12) / (pout + 1e-12)))
                row["vad_false_alarm"] = float(np.mean(vad[0].numpy()[pause] > 0))
            rows.append(row)
    model.train()

    def mean(key, rs):
        v = [r[key] for r in rs if key in r]
        return float(np.mean(v)) if v else None

    summary = {k: mean(k, rows) for k in ("si_sdr_i", "pause_atten_db", "vad_acc", "vad_false_alarm")}
    summary["families"] = {f: {k: mean(k, [r for r in rows if r["family"] == f]) for k in ("si_sdr_i", "pause_atten_db", "vad_acc")}
                           for f in mix.FAMILIES}
    return summary


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--data", required=True)
    p.add_argument("--run", required=True)
    p.add_argument("--minutes", type=float, default=1e9, help="stop after this long (a checkpoint is written)")
    p.add_argument("--threads", type=int, help="torch threads (default %d)" % SETTINGS["threads"])
    p.add_argument("--workers", type=int, help="processes making the batches, one BLAS thread each (default %d)" % SETTINGS["workers"])
    p.add_argument("--init", help="start a new run from the weights of this checkpoint (a fresh optimiser and schedule)")
    p.add_argument("--set", action="append", default=[], metavar="KEY=VALUE",
                   help="a new run's setting other than its default (numbers only); a resumed run keeps its own")
    args = p.parse_args()
    os.makedirs(args.run, exist_ok=True)
    cfg = dict(SETTINGS)
    settings_path = os.path.join(args.run, "settings.json")
    if os.path.exists(settings_path):
        # a resumed run keeps the settings it started with
        with open(settings_path) as f:
            cfg.update(json.load(f)["settings"])
    if not os.path.exists(settings_path):
        for item in args.set:
            key, sep, value = item.partition("=")
            if not sep or key not in SETTINGS or key in ("threads", "workers"):
                p.error(f"--set {item}: expected KEY=VALUE with KEY one of the run's settings")
            try:
                cfg[key] = type(SETTINGS[key])(value) if isinstance(SETTINGS[key], int) else float(value)
            except ValueError:
                p.error(f"--set {item}: {value!r} is not a number")
    elif args.set:
        print("resumed run: --set ignored, the run keeps its settings", flush=True)
    for key in ("threads", "workers"):
        if getattr(args, key) is not None:
            cfg[key] = getattr(args, key)
    if cfg["workers"] < 1 or cfg["threads"] < 1:
        p.error("--threads and --workers must be at least 1")
    torch.set_num_threads(cfg["threads"])
    torch.manual_seed(cfg["seed"])
    model = net.NoiseNet()
    opt = torch.optim.AdamW(model.parameters(), lr=cfg["lr"], weight_decay=1e-4)
    step, seconds = 0, 0.0
    ckpt = os.path.join(args.run, "checkpoint.pt")
    if os.path.exists(ckpt):
        state = torch.load(ckpt)
        model.load_state_dict(state["model"])
        opt.load_state_dict(state["opt"])
        step, seconds = state["step"], state["seconds"]
        print(f"resumed at step {step}", flush=True)
    elif args.init:
        model.load_state_dict(torch.load(args.init)["model"])
        cfg["init"] = os.path.abspath(args.init)
        print(f"started from {args.init}", flush=True)
    with open(settings_path, "w") as f:
        json.dump({"settings": cfg, "parameters": sum(p.numel() for p in model.parameters()),
                   "network": {k: getattr(net, k) for k in ("ENC", "H_ENC", "H_ERB", "H_DF", "DF_HIDDEN", "EMB_USED", "H_VAD")}},
                  f, indent=1)
    validation = mix.validation_set(args.data, cfg["validation_items"], cfg["validation_hops"], cfg["validation_seed"])

    # Worker processes make the batches, taking turns; each step's seeds follow from the step number.
    class Batches(torch.utils.data.IterableDataset):
        def __iter__(self):
            info = torch.utils.data.get_worker_info()
            mixer = mix.Mixer(args.data, "train")
            s = step + info.id
            while True:
                seeds = [(s * cfg["batch"] + i) % cfg["validation_seed"] for i in range(cfg["batch"])]
                yield mixer.batch(seeds, cfg["hops"])
                s += info.num_workers

    loader = torch.utils.data.DataLoader(Batches(), batch_size=None, num_workers=cfg["workers"], prefetch_factor=2)
    start, last_save = time.time(), time.time()
    base_seconds = seconds
    for batch in loader:
        progress = min(step / cfg["decay_steps"], 1.0)
        lr = cfg["lr_final"] + 0.5 * (cfg["lr"] - cfg["lr_final"]) * (1 + math.cos(math.pi * progress))
        for group in opt.param_groups:
            group["lr"] = lr
        loss, parts, _, _ = losses(model, to_torch(batch), cfg["compress"], cfg["vad_weight"], cfg["under_weight"],
                                   cfg["sisdr_weight"], cfg["sisdr_max"])
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), cfg["clip"])
        opt.step()
        step += 1
        seconds = base_seconds + time.time() - start
        if step % 25 == 0:
            print(json.dumps({"step": step, "seconds": round(seconds), "loss": round(loss.item(), 5), **{k: round(v, 5) for k, v in parts.items()}}), flush=True)
        done = seconds - base_seconds > args.minutes * 60
        if step % cfg["validate_every"] == 0 or done:
            figures = validate(model, validation, cfg["compress"])
            figures.update({"step": step, "seconds": round(seconds)})
            with open(os.path.join(args.run, "figures.jsonl"), "a") as f:
                f.write(json.dumps(figures) + "\n")
            print("validation", json.dumps({k: v for k, v in figures.items() if k != "families"}), flush=True)
        if done or time.time() - last_save > 180 or step % cfg["validate_every"] == 0:
            tmp = ckpt + ".tmp"
            torch.save({"model": model.state_dict(), "opt": opt.state_dict(), "step": step, "seconds": seconds}, tmp)
            os.replace(tmp, ckpt)
            last_save = time.time()
        if done:
            break


if __name__ == "__main__":
    main()
