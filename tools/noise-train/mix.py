"""Noisy mixtures drawn from the prepared sets and from generated noise families, with the
program's features, the clean target and voice labels per hop."""

import json
import os

import numpy as np
from scipy.signal import butter, fftconvolve, resample_poly, sosfilt

import common

GENERATED = ["coloured", "hum", "fan", "clicks", "babble"]
RECORDED = ["keyboard", "machines", "transport"]
FAMILIES = GENERATED + RECORDED


class Pool:
    """One prepared set: an int16 array and its index."""

    def __init__(self, data_dir, name):
        self.samples = np.load(os.path.join(data_dir, name + ".npy"), mmap_mode="r")
        with open(os.path.join(data_dir, name + ".json")) as f:
            self.items = json.load(f)

    def by_family(self):
        out = {}
        for i, it in enumerate(self.items):
            out.setdefault(it["key"].split(":")[0], []).append(i)
        return out

    def get(self, i):
        it = self.items[i]
        return np.asarray(self.samples[it["offset"]:it["offset"] + it["length"]], dtype=np.float32) / np.float32(32767.0)


def rms(x):
    return float(np.sqrt(np.mean(np.square(x, dtype=np.float64)) + 1e-20))


def coloured(rng, n):
    slope = rng.uniform(-1.0, 2.0)  # 0 white, 1 pink, 2 brown, below 0 bluish
    spec = np.fft.rfft(rng.standard_normal(n))
    f = np.maximum(np.fft.rfftfreq(n, 1.0 / common.SR), 20.0)
    return np.fft.irfft(spec / f ** (slope / 2.0), n=n)


def hum(rng, n):
    t = np.arange(n) / common.SR
    f0 = rng.choice([50.0, 60.0]) * rng.uniform(0.99, 1.01)
    x = np.zeros(n)
    decay = rng.uniform(0.5, 3.0)
    for h in range(1, int(rng.integers(5, 40))):
        x += rng.uniform(0.2, 1.0) * np.exp(-decay * (h - 1) / 10.0) * np.sin(2 * np.pi * f0 * h * t + rng.uniform(0, 2 * np.pi))
    return x + 0.01 * rng.standard_normal(n) * rng.uniform(0, 1)


def fan(rng, n):
    t = np.arange(n) / common.SR
    sos = butter(2, rng.uniform(300, 4000), btype="lowpass", fs=common.SR, output="sos")
    x = sosfilt(sos, coloured(rng, n))
    x /= rms(x)
    blade = rng.uniform(60, 400)
    for h in range(1, 6):
        x += rng.uniform(0.0, 0.8) / h * np.sin(2 * np.pi * blade * h * t + rng.uniform(0, 2 * np.pi))
    am = 1.0 + rng.uniform(0.05, 0.5) * np.sin(2 * np.pi * rng.uniform(0.1, 1.0) * t + rng.uniform(0, 2 * np.pi))
    return x * am


def clicks(rng, n):
    x = np.zeros(n)
    rate = rng.uniform(2, 20)
    count = rng.poisson(rate * n / common.SR)
    for pos in rng.integers(0, n, count):
        length = int(rng.uniform(0.001, 0.02) * common.SR)
        burst = rng.standard_normal(length) * np.exp(-np.arange(length) / (length / rng.uniform(2, 8)))
        end = min(n, pos + length)
        x[pos:end] += rng.uniform(0.2, 1.0) * burst[:end - pos]
    sos = butter(2, rng.uniform(200, 3000), btype="highpass", fs=common.SR, output="sos")
    return sosfilt(sos, x) + 1e-3 * rng.standard_normal(n)


def tiled(rng, pool, indices, n):
    out = np.zeros(n)
    pos = int(-rng.integers(0, common.SR))
    while pos < n:
        x = pool.get(indices[int(rng.integers(len(indices)))])
        start = max(pos, 0)
        seg = x[start - pos:]
        out[start:start + len(seg)] += seg[:n - start]
        pos += len(x)
    return out


def keyboard(rng, pool, indices, n):
    """Typing from recorded key sounds at a random pace."""
    out = np.zeros(n)
    pos = int(rng.integers(0, common.SR // 4))
    rate = rng.uniform(3, 10)
    while pos < n:
        x = pool.get(indices[int(rng.integers(len(indices)))]) * rng.uniform(0.3, 1.0)
        end = min(n, pos + len(x))
        out[pos:end] += x[:end - pos]
        pos += int(rng.exponential(1.0 / rate) * common.SR) + 480
    return out


def babble(rng, speech, indices, n):
    out = np.zeros(n)
    for _ in range(int(rng.integers(3, 8))):
        out += tiled(rng, speech, indices, n) * rng.uniform(0.5, 1.0)
    return out


# Pitch and formant shifts of a talker: played back at 48 kHz after resampling by up/down.
VOICE_SHIFTS = [(4, 5), (5, 6), (6, 7), (8, 9), (9, 8), (7, 6), (6, 5), (5, 4)]


class Voice:
    """A training talker made into another voice: the whole voice shifted in pitch and formants by up
    to a quarter, and the spectrum tilted as by another mouth or microphone. A handful of talkers
    otherwise teach the network that speech is those few voices, and it takes other voices, with a
    steadier pitch or a brighter timbre, for a droning machine."""

    def __init__(self, rng):
        self.shift = VOICE_SHIFTS[int(rng.integers(len(VOICE_SHIFTS)))] if rng.uniform() < 0.7 else None
        self.tilt = None
        if rng.uniform() < 0.6:
            self.tilt = (butter(1, rng.uniform(800.0, 4000.0), btype="highpass", fs=common.SR, output="sos"),
                         rng.uniform(-0.6, 1.5))

    def __call__(self, x):
        if self.shift:
            x = resample_poly(x, *self.shift).astype(np.float32)
        if self.tilt:
            sos, k = self.tilt
            x = (x + k * sosfilt(sos, x)).astype(np.float32)
        return x


def reverb(rng, x):
    t60 = rng.uniform(0.15, 0.6)
    length = int(t60 * common.SR)
    rir = rng.standard_normal(length) * np.exp(-6.9 * np.arange(length) / length)
    rir[:int(0.002 * common.SR)] *= 0.1
    rir = rir / np.sqrt(np.sum(rir ** 2)) * rng.uniform(0.2, 0.7)
    rir[0] = 1.0
    return fftconvolve(x, rir)[:len(x)]


class Mixer:
    def __init__(self, data_dir, split):
        self.speech = Pool(data_dir, f"speech_{split}")
        self.noise = Pool(data_dir, f"noise_{split}")
        self.noise_families = self.noise.by_family()
        speakers = {}
        for i, it in enumerate(self.speech.items):
            speakers.setdefault(it["key"].split(":")[0], []).append(i)
        self.speakers = speakers

    def noise_signal(self, rng, family, n, speaker):
        if family == "coloured":
            return coloured(rng, n)
        if family == "hum":
            return hum(rng, n)
        if family == "fan":
            return fan(rng, n)
        if family == "clicks":
            return clicks(rng, n)
        if family == "babble":
            # other talkers than the one speaking
            others = [s for s in self.speakers if s != speaker] or list(self.speakers)
            indices = [i for s in others for i in self.speakers[s]]
            return babble(rng, self.speech, indices, n)
        indices = self.noise_families.get(family)
        if not indices:
            return coloured(rng, n)
        if family == "keyboard":
            return keyboard(rng, self.noise, indices, n)
        return tiled(rng, self.noise, indices, n)

    def example(self, seed, hops, family=None, snr_db=None, always_noisy=False, new_voices=True):
        """One mixture: (noisy, clean) samples, hops * HOP long, and its family and SNR. Training
        sometimes leaves the noise out so the network learns to pass clean speech untouched;
        always_noisy keeps it in, as a measurement at a stated SNR needs (a noise-free mixture
        has no improvement to measure, and its input SI-SDR of 150 dB would swamp any mean).
        new_voices: the talker may be made into another voice (see Voice)."""
        rng = np.random.default_rng(seed)
        n = hops * common.HOP
        clean = np.zeros(n)
        speaker = list(self.speakers)[int(rng.integers(len(self.speakers)))]
        voice = Voice(rng) if new_voices else None
        if rng.uniform() > 0.06:
            pos = int(rng.integers(-common.SR, common.SR))
            while pos < n:
                x = self.speech.get(self.speakers[speaker][int(rng.integers(len(self.speakers[speaker])))])
                if voice:
                    x = voice(x)
                start = max(pos, 0)
                seg = x[start - pos:][:n - start]
                clean[start:start + len(seg)] += seg
                pos += len(x) + int(rng.uniform(0.1, 1.5) * common.SR)
            if rng.uniform() < 0.2:
                clean = reverb(rng, clean)
        clean *= 10 ** (rng.uniform(-12, 8) / 20.0)
        family = family or FAMILIES[int(rng.integers(len(FAMILIES)))]
        noise = self.noise_signal(rng, family, n, speaker)
        noise /= max(rms(noise), 1e-9)
        if rng.uniform() < 0.3 and family != "babble":
            second = FAMILIES[int(rng.integers(len(FAMILIES)))]
            extra = self.noise_signal(rng, second, n, speaker)
            noise += extra / max(rms(extra), 1e-9) * 10 ** (rng.uniform(-15, 0) / 20.0)
            noise /= max(rms(noise), 1e-9)
        snr_db = rng.uniform(-5.0, 25.0) if snr_db is None else snr_db
        active = np.abs(clean) > 0
        level = rms(clean[active]) if active.any() else 10 ** (-25 / 20.0) * 10 ** (rng.uniform(-12, 8) / 20.0)
        noise *= level / 10 ** (snr_db / 20.0)
        if rng.uniform() < 0.03 and not always_noisy:
            noise *= 0.0
        noisy = clean + noise
        peak = np.abs(noisy).max()
        if peak > 0.95:
            noisy *= 0.95 / peak
            clean *= 0.95 / peak
        return noisy.astype(np.float32), clean.astype(np.float32), family, snr_db

    def batch(self, seeds, hops):
        noisy, clean = zip(*[self.example(s, hops)[:2] for s in seeds])
        return prepare_batch(np.stack(noisy), np.stack(clean))


def validation_set(data_dir, count, hops, seed0):
    """The held-out mixtures training is measured on: the families in turn, SNR stepping through
    -5..20 dB, every one with its noise in."""
    mixer = Mixer(data_dir, "heldout")
    items = []
    for i in range(count):
        family = FAMILIES[i % len(FAMILIES)]
        items.append(mixer.example(seed0 + i, hops, family=family, snr_db=-5.0 + 25.0 * (i % 6) / 5.0, always_noisy=True, new_voices=False))
    return items


def voice_labels(clean_spec):
    """1 where a hop holds speech: its energy within 35 dB of the loudest hop and above -70 dB."""
    e = 10 * np.log10(np.sum(np.abs(clean_spec) ** 2, axis=-1) + 1e-12)
    top = e.max(axis=-1, keepdims=True)
    return ((e > top - 35.0) & (e > -70.0 + 10 * np.log10(common.BINS))).astype(np.float32)


def prepare_batch(noisy, clean):
    x = common.stft(noisy)
    s = common.stft(clean)
    erb, spec = common.features(x)
    return {
        "feat_erb": erb, "feat_spec": spec,
        "x_re": x.real.copy(), "x_im": x.imag.copy(), "s_re": s.real.copy(), "s_im": s.imag.copy(),
        "vad": voice_labels(s),
    }
