#!/usr/bin/python3
"""Builds the program's noise model "v3.onnx" and its voice-activity sidecar "vad_v3.onnx" from the
trained weights in weights/ (written by tools/noise-train/export.py), byte-identical on every run.

One call of the noise model takes two new hops. The graph:

  x    = [feat_erb, feat_spec] of both hops (448 values)
  e    = relu(W_enc x + b)                           the pair's encoding
  win  = [e of the two calls before, e]              kept in hist_df_convp (its first 2*ENC values)
  h    = GRU(win;  h_enc)                            h_enc holds the state (its first H_ENC values)
  m    = sigmoid(W_m GRU(h; h_erb) + b)              erb_mask for the two target hops
  c    = W_2 relu(W_1 GRU(h; h_df) + b_1) + b_2      df_coefs, all seven taps, 96 bins, two hops,
         + m's gains per low bin on the target tap      added to the band gains on the target tap
  emb  = tanh(W_e h + b), EMB_USED values per target hop, the rest of the 512 zero

The sidecar runs a GRU over the two hops' embeddings (its state the first H_VAD values of h_vad)
and a linear read-out to vad_logit. GRUs are ONNX GRU nodes (linear_before_reset = 1, the
formulation the weights were trained with); state values a model does not use pass through.

    trained_models.py --weights DIR --out DIR
"""

import argparse
import hashlib
import json
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8
BANDS = 32
DF_BINS = 96
DF_ORDER = 7
TARGET_TAP = 2  # taps multiply hops target-2 .. target+4
# First and last FFT bin of each ERB band, as the program builds them.
BAND_BINS = [
    (0, 2), (0, 2), (1, 3), (2, 4), (3, 5), (4, 6), (6, 8), (8, 10), (10, 12), (12, 15), (15, 18),
    (18, 21), (21, 25), (25, 30), (30, 36), (36, 42), (42, 50), (50, 58), (58, 68), (68, 79),
    (79, 93), (93, 108), (108, 126), (126, 146), (146, 170), (170, 197), (197, 229), (229, 266),
    (266, 308), (308, 357), (357, 414), (414, 480),
]
EMB = 512
VAD_STATE = 176
STATE = 3 * 8 * 64
HIST = 64 * 5 * 96


def load_weights(folder):
    with open(os.path.join(folder, "manifest.json")) as f:
        manifest = json.load(f)
    weights = {}
    for t in manifest["tensors"]:
        try:
            with open(os.path.join(folder, t["file"]), "rb") as f:
                blob = f.read()
        except OSError as e:
            raise SystemExit(f"{t['file']}: cannot be read: {e.strerror}")
        if hashlib.sha256(blob).hexdigest() != t["sha256"]:
            raise SystemExit(f"{t['file']}: contents do not match the manifest")
        weights[t["name"]] = np.frombuffer(blob, dtype="<f4").reshape(t["shape"]).astype(np.float32)
    return manifest["network"], weights


class Graph:
    def __init__(self, name):
        self.name = name
        self.nodes, self.initializers, self.inputs, self.outputs = [], [], [], []
        self.count = 0

    def _name(self, stem):
        self.count += 1
        return f"{stem}_{self.count}"

    def const(self, value, dtype=np.float32):
        name = self._name("c")
        self.initializers.append(numpy_helper.from_array(np.ascontiguousarray(np.asarray(value, dtype=dtype)), name))
        return name

    def ints(self, values):
        return self.const(values, np.int64)

    def op(self, op_type, *inputs, out=None, outputs=1, **attrs):
        names = [out] if out else [self._name(op_type.lower()) for _ in range(outputs)]
        self.nodes.append(helper.make_node(op_type, list(inputs), names, name=self._name("n_" + op_type.lower()), **attrs))
        return names[0] if outputs == 1 else names

    def input(self, name, shape):
        self.inputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, shape))
        return name

    def output(self, name, value, shape):
        assert value == name
        self.outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, shape))

    def slice(self, x, start, end, axis):
        return self.op("Slice", x, self.ints([start]), self.ints([end]), self.ints([axis]))

    def dense(self, x, w, b):
        """x [1, in] times the PyTorch weight w [out, in], plus b."""
        return self.op("Gemm", x, self.const(w), self.const(b), transB=1)

    def gru(self, x, state, size, w, prefix):
        """One GRU node over x [seq, 1, in] from the first `size` values of the flat state [1, n];
        returns (outputs [seq, 1, 1, size], last [1, size])."""
        def reorder(m):  # PyTorch stacks the gates r, z, n; ONNX z, r, h
            r, z, n = np.split(m, 3, axis=0)
            return np.concatenate([z, r, n], axis=0)
        W = reorder(w[prefix + ".weight_ih_l0"])[None]
        R = reorder(w[prefix + ".weight_hh_l0"])[None]
        B = np.concatenate([reorder(w[prefix + ".bias_ih_l0"]), reorder(w[prefix + ".bias_hh_l0"])])[None]
        h0 = self.op("Reshape", self.slice(state, 0, size, 1), self.ints([1, 1, size]))
        y, yh = self.op("GRU", x, self.const(W), self.const(R), self.const(B), "", h0, outputs=2,
                        hidden_size=size, linear_before_reset=1)
        return y, self.op("Reshape", yh, self.ints([1, size]))

    def model(self):
        graph = helper.make_graph(self.nodes, self.name, self.inputs, self.outputs, self.initializers)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                                  producer_name="ostrelle-noise-models", producer_version="2")
        model.ir_version = IR_VERSION
        onnx.checker.check_model(model)
        return model


def gain_to_bins():
    """[BANDS, DF_BINS]: a bin's gain is the mean of the gains of the bands that contain it."""
    coverage = np.zeros(481)
    for first, last in BAND_BINS:
        coverage[first:last + 1] += 1
    m = np.zeros((BANDS, DF_BINS), dtype=np.float32)
    for b, (first, last) in enumerate(BAND_BINS):
        for k in range(first, min(last, DF_BINS - 1) + 1):
            m[b, k] = 1.0 / coverage[k]
    return m


def base_taps():
    """[2 * BANDS, df_coefs values]: each target's band gains as its low bins' gains on the tap that
    multiplies the target hop; the deep filter's layers add to them."""
    m = np.zeros((2, BANDS, 2, DF_BINS, DF_ORDER, 2), dtype=np.float32)
    for hop in range(2):
        m[hop, :, hop, :, TARGET_TAP, 0] = gain_to_bins()
    return m.reshape(2 * BANDS, 2 * DF_BINS * DF_ORDER * 2)


def with_rest(g, new, state, size, total, shape, name):
    """The state output: `new` in the first `size` values, the rest passed through."""
    rest = g.slice(state, size, total, 1)
    return g.op("Reshape", g.op("Concat", new, rest, axis=1), g.ints(shape), out=name)


def noise_model(net, w):
    enc, h_enc_n, h_erb_n, h_df_n, emb_n = net["ENC"], net["H_ENC"], net["H_ERB"], net["H_DF"], net["EMB_USED"]
    g = Graph("ostrelle_noise_v3")
    feat_erb = g.input("feat_erb", [1, 1, 2, BANDS])
    feat_spec = g.input("feat_spec", [1, 1, 2, DF_BINS, 2])
    states = {n: g.op("Reshape", g.input(n, [3, 8, 64]), g.ints([1, STATE])) for n in ("h_enc", "h_erb", "h_df")}
    passthrough = [("hist_erb_conv0", [1, 1, 3, 32]), ("hist_df_conv0", [1, 2, 3, 96])]
    for name, shape in passthrough:
        g.input(name, shape)
    hist = g.op("Reshape", g.input("hist_df_convp", [1, 64, 5, 96]), g.ints([1, HIST]))

    x = g.op("Concat", g.op("Reshape", feat_erb, g.ints([1, 2 * BANDS])), g.op("Reshape", feat_spec, g.ints([1, 4 * DF_BINS])), axis=1)
    e = g.op("Relu", g.dense(x, w["enc.weight"], w["enc.bias"]))
    window = g.op("Concat", g.slice(hist, 0, 2 * enc, 1), e, axis=1)  # [1, 3 * ENC]
    new_hist = g.op("Concat", g.slice(window, enc, 3 * enc, 1), g.slice(hist, 2 * enc, HIST, 1), axis=1)

    _, h = g.gru(g.op("Reshape", window, g.ints([1, 1, 3 * enc])), states["h_enc"], h_enc_n, w, "gru_enc")
    h_seq = g.op("Reshape", h, g.ints([1, 1, h_enc_n]))
    _, he = g.gru(h_seq, states["h_erb"], h_erb_n, w, "gru_erb")
    _, hd = g.gru(h_seq, states["h_df"], h_df_n, w, "gru_df")

    mask = g.op("Sigmoid", g.dense(he, w["mask.weight"], w["mask.bias"]))
    g.output("erb_mask", g.op("Reshape", mask, g.ints([1, 1, 2, BANDS]), out="erb_mask"), [1, 1, 2, BANDS])
    residual = g.dense(g.op("Relu", g.dense(hd, w["df1.weight"], w["df1.bias"])), w["df2.weight"], w["df2.bias"])
    coefs = g.op("Add", residual, g.op("MatMul", mask, g.const(base_taps())))
    g.output("df_coefs", g.op("Reshape", coefs, g.ints([1, 2, DF_BINS, DF_ORDER, 2]), out="df_coefs"),
             [1, 2, DF_BINS, DF_ORDER, 2])
    emb = g.op("Reshape", g.op("Tanh", g.dense(h, w["emb.weight"], w["emb.bias"])), g.ints([2, emb_n]))
    emb = g.op("Concat", emb, g.const(np.zeros((2, EMB - emb_n))), axis=1)
    g.output("emb", g.op("Reshape", emb, g.ints([1, 2, EMB]), out="emb"), [1, 2, EMB])

    for name, new, size in (("h_enc", h, h_enc_n), ("h_erb", he, h_erb_n), ("h_df", hd, h_df_n)):
        g.output("new_" + name, with_rest(g, new, states[name], size, STATE, [3, 8, 64], "new_" + name), [3, 8, 64])
    for name, shape in passthrough:
        g.output("new_" + name, g.op("Identity", name, out="new_" + name), shape)
    g.output("new_hist_df_convp", g.op("Reshape", new_hist, g.ints([1, 64, 5, 96]), out="new_hist_df_convp"), [1, 64, 5, 96])
    return g.model()


def vad_model(net, w):
    emb_n, size = net["EMB_USED"], net["H_VAD"]
    g = Graph("ostrelle_vad_v3")
    emb = g.input("emb", [1, 2, EMB])
    state = g.op("Reshape", g.input("h_vad", [1, 1, VAD_STATE]), g.ints([1, VAD_STATE]))
    x = g.op("Reshape", g.slice(emb, 0, emb_n, 2), g.ints([2, 1, emb_n]))  # the two hops in order
    y, last = g.gru(x, state, size, w, "gru_vad")
    logits = g.dense(g.op("Reshape", y, g.ints([2, size])), w["vad.weight"], w["vad.bias"])
    g.output("vad_logit", g.op("Reshape", logits, g.ints([2]), out="vad_logit"), [2])
    g.output("new_h_vad", with_rest(g, last, state, size, VAD_STATE, [1, 1, VAD_STATE], "new_h_vad"), [1, 1, VAD_STATE])
    return g.model()


def write(model, path):
    data = model.SerializeToString(deterministic=True)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--weights", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "weights"))
    parser.add_argument("--out", required=True, help="folder for v3.onnx and vad_v3.onnx")
    args = parser.parse_args()
    net, w = load_weights(args.weights)
    os.makedirs(args.out, exist_ok=True)
    write(noise_model(net, w), os.path.join(args.out, "v3.onnx"))
    write(vad_model(net, w), os.path.join(args.out, "vad_v3.onnx"))


if __name__ == "__main__":
    main()
