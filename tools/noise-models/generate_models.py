#!/usr/bin/python3
"""Generates the program's noise model "v3.onnx" and its voice-activity sidecar "vad_v3.onnx".

"v3.onnx" and "vad_v3.onnx" here are a classical estimator written as an ONNX graph that meets the
tensor contract of the model step exactly (see README.md):

  * band levels on a fixed dB scale, recovered from the normalised ERB features by mirroring the
    runtime's running mean in the recurrent state: dB = s_prev + 40 * feat / alpha;
  * a per-band noise floor tracked in the state (falls fast, rises fast only near the floor and
    slowly under speech);
  * decision-directed a-priori SNR and Wiener gains with a floor, for the target hop four hops
    behind the newest one, through a delay line of band levels in the state;
  * erb_mask = the band gains; df_coefs = per-bin gains below 4.8 kHz (bin powers recovered from
    the normalised complex features by mirroring the runtime's running mean magnitude, each bin's
    gain at most its bands' gain) on the tap that multiplies the target hop, all other taps zero;
  * emb = per target hop the band SNRs and a look-ahead speech score, which the sidecar smooths
    into a speech logit.

The output is byte-identical on every run: no random numbers, no time stamps, fixed names.

    generate_models.py --out DIR [--probe]
"""

import argparse
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8

BANDS = 32
DF_BINS = 96
DF_ORDER = 7
TARGET_TAP = 2  # the tap that multiplies the target hop's spectrum
EMB = 512
VAD_STATE = 176

# The running-mean factor of the runtime's ERB normalisation: the f32 nearest to e^-0.01.
ALPHA = float(np.frombuffer(np.uint32(0x3F7D73E8).tobytes(), dtype=np.float32)[0])

# First and last FFT bin of each ERB band (960-point FFT at 48 kHz), as the runtime builds them.
BAND_BINS = [
    (0, 2), (0, 2), (1, 3), (2, 4), (3, 5), (4, 6), (6, 8), (8, 10), (10, 12), (12, 15), (15, 18),
    (18, 21), (21, 25), (25, 30), (30, 36), (36, 42), (42, 50), (50, 58), (58, 68), (68, 79),
    (79, 93), (93, 108), (108, 126), (126, 146), (146, 170), (170, 197), (197, 229), (229, 266),
    (266, 308), (308, 357), (357, 414), (414, 480),
]

# --- the estimator's settings ---------------------------------------------------------------
LEVEL_SMOOTHING = 0.35     # share of the new level in the smoothed level the floor follows
FLOOR_FALL = 0.5           # share of a drop below the floor taken at once
FLOOR_NEAR_RATE = 0.12     # rise rate just above the floor...
FLOOR_NEAR_WIDTH_DB = 2.0  # ...fading with the distance above it
FLOOR_MAX_RISE_DB = 0.03   # the least rise a hop, so a louder noise is followed (3 dB/s)
FLOOR_START_DB = 20.0      # floor of a new stream: above anything, falls to the noise in a few hops
NOISE_BIAS_DB = -2.0       # the noise's level over the floor the gains assume
DD_BETA = 0.94             # decision-directed smoothing of the a-priori SNR
GAIN_FLOOR_DB = -18.0      # the most a band or bin is attenuated
SILENT_DB = -100.0         # level of a hop not yet seen (state zero)
SPEECH_BANDS = range(5, 22)  # about 250 Hz to 5.4 kHz
SNR_CLIP_DB = 30.0

# --- the sidecar's settings -----------------------------------------------------------------
VAD_RELEASE = 0.85       # share of the previous score kept when the score falls
VAD_CENTRE_DB = 6.5      # smoothed speech score at probability 0.5
VAD_SLOPE = 0.9          # logit per dB of score

LN10 = float(np.log(10.0))

# State layout of h_enc, seen as 48 rows of 32 bands.
ROW_MIRROR = 0        # runtime's running mean minus its initial value
ROW_SMOOTHED = 1      # smoothed level minus FLOOR_START_DB
ROW_FLOOR = 2         # noise floor minus FLOOR_START_DB
ROW_DD = 3            # previous target's G^2 * gamma
ROW_DELAY = 4         # four rows: levels of hops first-4 .. first-1, minus SILENT_DB
DELAY_ROWS = 4
STATE_ROWS = 48

# State layout of h_erb, seen as 16 rows of the 96 deep-filter bins.
BIN_ROW_MIRROR = 0     # runtime's running mean magnitude minus its initial value
BIN_ROW_DD = 1         # previous target's G^2 * gamma, per bin
BIN_ROW_DELAY = 2      # four rows: powers of hops first-4 .. first-1
BIN_ROWS = 16


class Graph:
    """A small builder: every node and constant gets a fixed, numbered name."""

    def __init__(self, name):
        self.name = name
        self.nodes = []
        self.initializers = []
        self.inputs = []
        self.outputs = []
        self.count = 0

    def _name(self, stem):
        self.count += 1
        return f"{stem}_{self.count}"

    def const(self, value, dtype=np.float32):
        name = self._name("c")
        self.initializers.append(numpy_helper.from_array(np.asarray(value, dtype=dtype), name))
        return name

    def ints(self, values):
        return self.const(values, np.int64)

    def op(self, op_type, *inputs, out=None, **attrs):
        output = out or self._name(op_type.lower())
        self.nodes.append(helper.make_node(op_type, list(inputs), [output], name=self._name("n_" + op_type.lower()), **attrs))
        return output

    def input(self, name, shape):
        self.inputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, shape))
        return name

    def output(self, name, value, shape):
        """Declares `value`, which must carry the output's name, as a graph output."""
        assert value == name
        self.outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, shape))

    # Arithmetic helpers.
    def add(self, a, b): return self.op("Add", a, b)
    def sub(self, a, b): return self.op("Sub", a, b)
    def mul(self, a, b): return self.op("Mul", a, b)
    def div(self, a, b): return self.op("Div", a, b)
    def maximum(self, a, b): return self.op("Max", a, b)
    def minimum(self, a, b): return self.op("Min", a, b)
    def scale(self, a, k): return self.mul(a, self.const(k))
    def offset(self, a, k): return self.add(a, self.const(k))

    def split(self, tensor, sizes, axis=0):
        outputs = [self._name("split") for _ in sizes]
        self.nodes.append(helper.make_node("Split", [tensor, self.ints(sizes)], outputs, name=self._name("n_split"), axis=axis))
        return outputs

    def row(self, matrix, index, count=1):
        """Rows index .. index+count-1 of a [rows, BANDS] matrix."""
        return self.op("Slice", matrix, self.ints([index]), self.ints([index + count]), self.ints([0]))

    def db_to_power(self, db):
        return self.op("Exp", self.scale(db, LN10 / 10.0))

    def power_to_db(self, power):
        return self.scale(self.op("Log", power), 10.0 / LN10)

    def model(self):
        graph = helper.make_graph(self.nodes, self.name, self.inputs, self.outputs, self.initializers)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                                  producer_name="ostrelle-noise-models", producer_version="1")
        model.ir_version = IR_VERSION
        onnx.checker.check_model(model)
        return model


def bin_map_matrix():
    """[BANDS, DF_BINS]: bin k's gain is the mean of the gains of the bands that contain it."""
    coverage = np.zeros(481)
    for first, last in BAND_BINS:
        coverage[first:last + 1] += 1
    m = np.zeros((BANDS, DF_BINS), dtype=np.float32)
    for b, (first, last) in enumerate(BAND_BINS):
        for k in range(first, min(last, DF_BINS - 1) + 1):
            m[b, k] = np.float32(1.0) / np.float32(coverage[k])
    return m


def initial_unit_mean():
    return np.array([0.001 - 0.0009 * k / 95.0 for k in range(DF_BINS)], dtype=np.float32)


def initial_running_mean():
    return np.array([-60.0 - 30.0 * b / 31.0 for b in range(BANDS)], dtype=np.float32)


def noise_model():
    g = Graph("ostrelle_noise_v3")
    feat_erb = g.input("feat_erb", [1, 1, 2, BANDS])
    feat_spec = g.input("feat_spec", [1, 1, 2, DF_BINS, 2])
    h_enc = g.input("h_enc", [3, 8, 64])
    h_erb = g.input("h_erb", [3, 8, 64])
    passthrough = [("h_df", [3, 8, 64]), ("hist_erb_conv0", [1, 1, 3, 32]),
                   ("hist_df_conv0", [1, 2, 3, 96]), ("hist_df_convp", [1, 64, 5, 96])]
    for name, shape in passthrough:
        g.input(name, shape)

    state = g.op("Reshape", h_enc, g.ints([STATE_ROWS, BANDS]))
    mirror, smoothed, floor, dd, delay, rest = g.split(state, [1, 1, 1, 1, DELAY_ROWS, STATE_ROWS - ROW_DELAY - DELAY_ROWS])
    one = g.const(1.0)
    zero = g.const(0.0)

    # Band levels of the two new hops, the runtime's running mean after them, and their mean, from
    # the running mean before them: L0 = s + c f0, L1 = s + (1-a) c f0 + c f1,
    # s' = s + (1-a) c (f0 + f1), with c = 40 / alpha.
    c = 40.0 / ALPHA
    k = (1.0 - ALPHA) * c
    recover = np.array([[c, 0.0], [k, c], [k, k], [(c + k) / 2, c / 2]], dtype=np.float32)
    running = g.add(g.const(initial_running_mean().reshape(1, BANDS)), mirror)
    feats = g.op("Reshape", feat_erb, g.ints([2, BANDS]))
    recovered = g.add(g.op("MatMul", g.const(recover), feats), running)
    levels, new_running, mean_level = g.split(recovered, [2, 1, 1])

    # The noise floor follows a smoothed level once per pair of hops: it falls fast, rises fast
    # only just above itself and slowly under speech.
    smoothed_db = g.offset(smoothed, FLOOR_START_DB)
    smoothed_db = g.add(smoothed_db, g.scale(g.sub(mean_level, smoothed_db), 1.0 - (1.0 - LEVEL_SMOOTHING) ** 2))
    floor_db = g.offset(floor, FLOOR_START_DB)
    d = g.sub(smoothed_db, floor_db)
    near = g.op("Exp", g.offset(g.scale(d, -1.0 / FLOOR_NEAR_WIDTH_DB), float(np.log(2.0 * FLOOR_NEAR_RATE))))
    rise = g.maximum(g.mul(near, d), g.minimum(d, g.const(2.0 * FLOOR_MAX_RISE_DB)))
    step = g.op("Where", g.op("Less", d, zero), g.scale(d, 1.0 - (1.0 - FLOOR_FALL) ** 2), rise)
    floor_db = g.add(floor_db, step)

    # Levels of hops first-4 .. first+1 against the floor; the targets are the first two.
    hops = g.op("Concat", g.offset(delay, SILENT_DB), levels, axis=0)  # [6, 32]
    excess = g.sub(hops, floor_db)
    snr_db = g.op("Clip", excess, g.const(-SNR_CLIP_DB), g.const(SNR_CLIP_DB))
    target_excess = g.op("Slice", excess, g.ints([0]), g.ints([2]), g.ints([0]))
    gamma = g.op("Exp", g.offset(g.scale(target_excess, LN10 / 10.0), -NOISE_BIAS_DB * LN10 / 10.0))
    fresh = g.scale(g.maximum(g.sub(gamma, one), zero), 1.0 - DD_BETA)
    gamma0, gamma1 = g.split(gamma, [1, 1])
    fresh0, fresh1 = g.split(fresh, [1, 1])
    gain_floor = g.const(10.0 ** (GAIN_FLOOR_DB / 20.0))
    gains, xis = [], []
    for gam, fr in ((gamma0, fresh0), (gamma1, fresh1)):
        xi = g.add(g.scale(dd, DD_BETA), fr)
        gain = g.maximum(g.div(xi, g.add(xi, one)), gain_floor)
        dd = g.mul(g.mul(gain, gain), gam)
        gains.append(gain)
        xis.append(xi)

    gain_pair = g.op("Concat", *gains, axis=0)  # [2, 32]
    g.output("erb_mask", g.op("Reshape", gain_pair, g.ints([1, 1, 2, BANDS]), out="erb_mask"), [1, 1, 2, BANDS])

    # Below 4.8 kHz the deep filter takes a gain per bin (50 Hz), fine enough to tell a voice's
    # harmonics from the noise between them. A bin's power is its normalised feature's times the
    # runtime's running mean magnitude u (mirrored in h_erb): |f|^2 = m^2 / u'. Taking u' as the
    # mean before the hop (it differs by (1 - a)(m - u)) keeps the steady noise exact and only
    # shades loud onsets, where the SNR is high anyway.
    bins = g.op("Reshape", h_erb, g.ints([BIN_ROWS, DF_BINS]))
    unit, bin_dd, bin_delay, bin_rest = g.split(bins, [1, 1, DELAY_ROWS, BIN_ROWS - BIN_ROW_DELAY - DELAY_ROWS])
    q = g.op("ReduceSumSquare", g.op("Reshape", feat_spec, g.ints([2, DF_BINS, 2])), axes=[2], keepdims=0)  # [2, 96]
    u_init = g.const(initial_unit_mean().reshape(1, DF_BINS))
    u = g.add(u_init, unit)
    powers = []
    for qi in g.split(q, [1, 1]):
        power = g.mul(qi, u)
        u = g.add(g.scale(u, ALPHA), g.scale(g.op("Sqrt", power), 1.0 - ALPHA))
        powers.append(power)
    bin_hops = g.op("Concat", bin_delay, *powers, axis=0)  # [6, 96]: hops first-4 .. first+1
    bin_noise = g.op("MatMul", g.db_to_power(g.offset(floor_db, NOISE_BIAS_DB)), g.const(bin_map_matrix()))  # [1, 96]
    bin_gamma = g.div(g.op("Slice", bin_hops, g.ints([0]), g.ints([2]), g.ints([0])), g.maximum(bin_noise, g.const(1e-20)))
    bin_fresh = g.scale(g.maximum(g.sub(bin_gamma, one), zero), 1.0 - DD_BETA)
    bin_gains = []
    for gam, fr in zip(g.split(bin_gamma, [1, 1]), g.split(bin_fresh, [1, 1])):
        xi = g.add(g.scale(bin_dd, DD_BETA), fr)
        gain = g.maximum(g.div(xi, g.add(xi, one)), gain_floor)
        bin_dd = g.mul(g.mul(gain, gain), gam)
        bin_gains.append(gain)
    # A bin never keeps more than its bands allow: noise peaks in a quiet band stay down.
    band_bin_gains = g.op("MatMul", gain_pair, g.const(bin_map_matrix()))  # [2, 96]
    bin_gain_pair = g.minimum(g.op("Concat", *bin_gains, axis=0), band_bin_gains)
    tap_slot = np.zeros((1, 1, 2 * DF_ORDER), dtype=np.float32)
    tap_slot[0, 0, 2 * TARGET_TAP] = 1.0  # the real part of the tap that multiplies the target hop
    taps = g.mul(g.op("Reshape", bin_gain_pair, g.ints([2, DF_BINS, 1])), g.const(tap_slot))
    g.output("df_coefs", g.op("Reshape", taps, g.ints([1, 2, DF_BINS, DF_ORDER, 2]), out="df_coefs"),
             [1, 2, DF_BINS, DF_ORDER, 2])
    new_bins = g.op("Concat", g.sub(u, u_init), bin_dd, g.op("Slice", bin_hops, g.ints([2]), g.ints([6]), g.ints([0])),
                    bin_rest, axis=0)
    g.output("new_h_erb", g.op("Reshape", new_bins, g.ints([3, 8, 64]), out="new_h_erb"), [3, 8, 64])

    # Per target hop: its band SNRs, its a-priori SNRs, the look-ahead over it and the four hops
    # after it, and the look-ahead speech score the sidecar reads.
    target_snr, middle, last = g.split(snr_db, [2, 3, 1])
    first_snr, second_snr = g.split(target_snr, [1, 1])
    shared = g.op("ReduceMax", g.op("Concat", second_snr, middle, axis=0), axes=[0], keepdims=1)
    ahead = g.op("Concat", g.maximum(shared, first_snr), g.maximum(shared, last), axis=0)  # [2, 32]
    speech = np.zeros((1, BANDS), dtype=np.float32)
    speech[0, list(SPEECH_BANDS)] = 1.0 / len(SPEECH_BANDS)
    score = g.op("ReduceSum", g.mul(g.maximum(ahead, zero), g.const(speech)), g.ints([1]), keepdims=1)  # [2, 1]
    xi_db = g.op("Clip", g.power_to_db(g.maximum(g.op("Concat", *xis, axis=0), g.const(1e-3))),
                 g.const(-SNR_CLIP_DB), g.const(SNR_CLIP_DB))
    emb = g.op("Concat", target_snr, xi_db, ahead, score, g.const(np.zeros((2, EMB - 3 * BANDS - 1))), axis=1)
    g.output("emb", g.op("Reshape", emb, g.ints([1, 2, EMB]), out="emb"), [1, 2, EMB])

    new_state = g.op("Concat",
                     g.sub(new_running, g.const(initial_running_mean().reshape(1, BANDS))),
                     g.offset(smoothed_db, -FLOOR_START_DB),
                     g.offset(floor_db, -FLOOR_START_DB),
                     dd,
                     g.offset(g.op("Slice", hops, g.ints([2]), g.ints([6]), g.ints([0])), -SILENT_DB),
                     rest, axis=0)
    g.output("new_h_enc", g.op("Reshape", new_state, g.ints([3, 8, 64]), out="new_h_enc"), [3, 8, 64])
    for name, shape in passthrough:
        g.output("new_" + name, g.op("Identity", name, out="new_" + name), shape)
    return g.model()


def vad_model():
    g = Graph("ostrelle_vad_v3")
    emb = g.input("emb", [1, 2, EMB])
    h_vad = g.input("h_vad", [1, 1, VAD_STATE])
    rows = g.op("Reshape", emb, g.ints([2, EMB]))
    scores = g.op("Slice", rows, g.ints([3 * BANDS]), g.ints([3 * BANDS + 1]), g.ints([1]))  # [2, 1]
    state = g.op("Reshape", h_vad, g.ints([VAD_STATE]))
    smoothed = g.op("Slice", state, g.ints([0]), g.ints([1]), g.ints([0]))  # [1]
    logits = []
    for i in range(2):
        score = g.op("Reshape", g.op("Slice", scores, g.ints([i]), g.ints([i + 1]), g.ints([0])), g.ints([1]))
        decayed = g.add(g.scale(smoothed, VAD_RELEASE), g.scale(score, 1.0 - VAD_RELEASE))
        smoothed = g.maximum(score, decayed)  # rises at once, falls slowly
        logits.append(g.scale(g.offset(smoothed, -VAD_CENTRE_DB), VAD_SLOPE))
    g.output("vad_logit", g.op("Concat", *logits, axis=0, out="vad_logit"), [2])
    rest = g.op("Slice", state, g.ints([1]), g.ints([VAD_STATE]), g.ints([0]))
    g.output("new_h_vad", g.op("Reshape", g.op("Concat", smoothed, rest, axis=0), g.ints([1, 1, VAD_STATE]), out="new_h_vad"),
             [1, 1, VAD_STATE])
    return g.model()


def probe_model():
    """A model for tests of the runtime's API: y = x * 2 + 1 over a float tensor [2, 3]."""
    g = Graph("ostrelle_probe")
    x = g.input("x", [2, 3])
    g.output("y", g.op("Add", g.scale(x, 2.0), g.const(1.0), out="y"), [2, 3])
    return g.model()


def write(model, path):
    data = model.SerializeToString(deterministic=True)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True, help="folder for v3.onnx and vad_v3.onnx")
    parser.add_argument("--probe", action="store_true", help="write only probe.onnx, a model for tests")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    if args.probe:
        write(probe_model(), os.path.join(args.out, "probe.onnx"))
        return
    write(noise_model(), os.path.join(args.out, "v3.onnx"))
    write(vad_model(), os.path.join(args.out, "vad_v3.onnx"))


if __name__ == "__main__":
    main()
