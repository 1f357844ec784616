"""What the program's noise-model step computes, mirrored in numpy: the analysis the model sees,
the ERB bands, the way its outputs are applied and the resynthesis. Shared by prepare, train,
export and the graph builder."""

import numpy as np

SR = 48000
HOP = 480
FFT = 960
BINS = 481
BANDS = 32
DF_BINS = 96
DF_ORDER = 7
TARGET_TAP = 2        # the tap that multiplies the target hop: taps span target-2 .. target+4
LOOKAHEAD = 4         # the targets of a call are the hops 4 and 3 before its newest
WARMUP_PAIRS = 2      # the step runs no model for the first two pairs of a stream
EMB = 512
VAD_STATE = 176
SQRT_FFT = np.float32(30.983868)
# The f32 nearest to e^-0.01: the smoothing of both feature normalisations.
ALPHA = np.frombuffer(np.uint32(0x3F7D73E8).tobytes(), dtype=np.float32)[0]

# First and last FFT bin of each ERB band, as the program builds them.
BAND_BINS = [
    (0, 2), (0, 2), (1, 3), (2, 4), (3, 5), (4, 6), (6, 8), (8, 10), (10, 12), (12, 15), (15, 18),
    (18, 21), (21, 25), (25, 30), (30, 36), (36, 42), (42, 50), (50, 58), (58, 68), (68, 79),
    (79, 93), (93, 108), (108, 126), (126, 146), (146, 170), (170, 197), (197, 229), (229, 266),
    (266, 308), (308, 357), (357, 414), (414, 480),
]


def window():
    n = np.arange(FFT, dtype=np.float32)
    return (np.float32(0.5) - np.float32(0.5) * np.cos(np.float32(2 * np.pi) * n / np.float32(FFT))).astype(np.float32)


def band_matrix():
    """[BINS, BANDS]: a band's energy is the mean power of its bins."""
    m = np.zeros((BINS, BANDS), dtype=np.float32)
    for b, (first, last) in enumerate(BAND_BINS):
        m[first:last + 1, b] = 1.0 / (last - first + 1)
    return m


def gain_matrix():
    """[BANDS, BINS]: a bin's gain is the mean of the gains of the bands that contain it."""
    coverage = np.zeros(BINS)
    for first, last in BAND_BINS:
        coverage[first:last + 1] += 1
    m = np.zeros((BANDS, BINS), dtype=np.float32)
    for b, (first, last) in enumerate(BAND_BINS):
        m[b, first:last + 1] = 1.0 / coverage[first:last + 1]
    return m


def erb_norm_init():
    return np.array([-60.0 - 30.0 * b / 31.0 for b in range(BANDS)], dtype=np.float32)


def unit_norm_init():
    return np.array([0.001 - 0.0009 * k / 95.0 for k in range(DF_BINS)], dtype=np.float32)


def stft(x):
    """Spectra of hops 0 .. len(x)/HOP - 1: hop t's frame is the hop before it and hop t, windowed,
    scaled by 1/sqrt(FFT). x: [..., samples] with samples a multiple of HOP."""
    hops = x.shape[-1] // HOP
    padded = np.concatenate([np.zeros(x.shape[:-1] + (HOP,), dtype=np.float32), x[..., :hops * HOP]], axis=-1)
    idx = np.arange(hops)[:, None] * HOP + np.arange(FFT)[None, :]
    frames = padded[..., idx] * window()
    return (np.fft.rfft(frames, axis=-1) / SQRT_FFT).astype(np.complex64)


def running_mean(values, init):
    """m_t = alpha m_{t-1} + (1 - alpha) v_t over axis -2 (time), from m_{-1} = init."""
    from scipy.signal import lfilter
    a = float(ALPHA)
    v = values.astype(np.float64)
    zi = np.broadcast_to(a * init.astype(np.float64), v.shape[:-2] + (1, v.shape[-1])).copy()
    out, _ = lfilter([1.0 - a], [1.0, -a], v, axis=-2, zi=zi)
    return out.astype(np.float32)


def features(spec):
    """The model's inputs per hop from the spectra [..., hops, BINS]: feat_erb [..., hops, 32] and
    feat_spec [..., hops, 96, 2]."""
    power = (spec.real ** 2 + spec.imag ** 2).astype(np.float32)
    db = (10.0 * np.log10(power @ band_matrix() + np.float32(1e-10))).astype(np.float32)
    erb = (db - running_mean(db, erb_norm_init())) / np.float32(40.0)
    low = spec[..., :DF_BINS]
    unit = running_mean(np.abs(low).astype(np.float32), unit_norm_init())
    d = np.sqrt(np.maximum(unit, np.float32(1e-12)))
    feat_spec = np.stack([low.real / d, low.imag / d], axis=-1).astype(np.float32)
    return erb.astype(np.float32), feat_spec


def istft(spec):
    """Samples from hop spectra as the program resynthesises them: output hop t holds input hop t-1."""
    w = window()
    frames = np.fft.irfft(spec, n=FFT, axis=-1).astype(np.float32) * SQRT_FFT * w
    hops = spec.shape[-2]
    out = np.zeros(spec.shape[:-2] + ((hops + 1) * HOP,), dtype=np.float32)
    weight = np.zeros((hops + 1) * HOP, dtype=np.float32)
    for t in range(hops):
        out[..., t * HOP:t * HOP + FFT] += frames[..., t, :]
        weight[t * HOP:t * HOP + FFT] += w * w
    return out[..., :hops * HOP] / np.maximum(weight[:hops * HOP], 1e-8)
