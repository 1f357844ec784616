"""The noise network and its voice-activity sidecar, one step per pair of hops as the program
calls them.

Per call the model gets the features of two new hops. An encoder maps them to a vector; the last
two calls' vectors are kept (in the convolution-history state) so that the recurrent layers see
the six newest hops, the targets' whole look-ahead. Three GRUs, their states in h_enc, h_erb and
h_df: an encoder GRU, and one each for the ERB gains and the deep-filter taps of the two targets.
`emb` is a learned vector per target hop; the sidecar's GRU reads it hop by hop."""

import numpy as np
import torch
from torch import nn

import common

ENC = 96
H_ENC = 128
H_ERB = 64
H_DF = 96
DF_HIDDEN = 48
EMB_USED = 64
H_VAD = 32
IN = 2 * common.BANDS + 2 * common.DF_BINS * 2
DF_OUT = 2 * common.DF_BINS * common.DF_ORDER * 2


def base_taps():
    """[2 * 32, DF_OUT]: the ERB gains of both targets as their low bins' gains on the target tap.
    The deep filter learns what it adds to them, so it starts as the plain band gains."""
    g = common.gain_matrix()[:, :common.DF_BINS]
    m = np.zeros((2, common.BANDS, 2, common.DF_BINS, common.DF_ORDER, 2), dtype=np.float32)
    for hop in range(2):
        m[hop, :, hop, :, common.TARGET_TAP, 0] = g
    return m.reshape(2 * common.BANDS, DF_OUT)


class NoiseNet(nn.Module):
    def __init__(self):
        super().__init__()
        self.enc = nn.Linear(IN, ENC)
        self.gru_enc = nn.GRU(3 * ENC, H_ENC, batch_first=True)
        self.gru_erb = nn.GRU(H_ENC, H_ERB, batch_first=True)
        self.mask = nn.Linear(H_ERB, 2 * common.BANDS)
        self.gru_df = nn.GRU(H_ENC, H_DF, batch_first=True)
        self.df1 = nn.Linear(H_DF, DF_HIDDEN)
        self.df2 = nn.Linear(DF_HIDDEN, DF_OUT)
        self.emb = nn.Linear(H_ENC, 2 * EMB_USED)
        self.gru_vad = nn.GRU(EMB_USED, H_VAD, batch_first=True)
        self.vad = nn.Linear(H_VAD, 1)
        with torch.no_grad():
            self.df2.weight.zero_()
            self.df2.bias.zero_()
        self.register_buffer("base", torch.from_numpy(base_taps()), persistent=False)

    def forward(self, feat_erb, feat_spec):
        """feat_erb [B, hops, 32], feat_spec [B, hops, 96, 2] from the stream's start, hops even.
        Returns per target hop 0 .. hops-5: mask [B, T, 32], coefs [B, T, 96, 7, 2], vad logit [B, T]."""
        b, hops = feat_erb.shape[:2]
        pairs = hops // 2
        x = torch.cat([feat_erb.reshape(b, pairs, 2 * common.BANDS), feat_spec.reshape(b, pairs, -1)], dim=-1)
        e = torch.relu(self.enc(x[:, common.WARMUP_PAIRS:]))
        pad = torch.zeros(b, 2, ENC, dtype=e.dtype)
        ep = torch.cat([pad, e], dim=1)
        window = torch.cat([ep[:, :-2], ep[:, 1:-1], ep[:, 2:]], dim=-1)
        h, _ = self.gru_enc(window)
        he, _ = self.gru_erb(h)
        hd, _ = self.gru_df(h)
        steps = h.shape[1]
        gains = torch.sigmoid(self.mask(he))
        mask = gains.reshape(b, steps * 2, common.BANDS)
        coefs = (self.df2(torch.relu(self.df1(hd))) + gains @ self.base).reshape(b, steps * 2, common.DF_BINS, common.DF_ORDER, 2)
        emb = torch.tanh(self.emb(h)).reshape(b, steps * 2, EMB_USED)
        v, _ = self.gru_vad(emb)
        return mask, coefs, self.vad(v).squeeze(-1)


GAIN = None


def apply(mask, coefs, xr, xi):
    """The program's synthesis of each target hop t: ERB gains on every bin, then for the 96 low bins
    the deep filter over hops t-2 .. t+4. x [B, hops, 481] as real and imaginary parts; returns the
    same for the targets [B, T, 481]."""
    global GAIN
    if GAIN is None:
        GAIN = torch.from_numpy(common.gain_matrix()[:, common.DF_BINS:].copy())
    t = mask.shape[1]
    g = mask @ GAIN
    yr_hi = g * xr[:, :t, common.DF_BINS:]
    yi_hi = g * xi[:, :t, common.DF_BINS:]
    pad = torch.zeros(xr.shape[0], 2, common.DF_BINS, dtype=xr.dtype)
    lr = torch.cat([pad, xr[:, :, :common.DF_BINS]], dim=1)
    li = torch.cat([pad, xi[:, :, :common.DF_BINS]], dim=1)
    tr = torch.stack([lr[:, j:j + t] for j in range(common.DF_ORDER)], dim=-1)  # [B, T, 96, 7]
    ti = torch.stack([li[:, j:j + t] for j in range(common.DF_ORDER)], dim=-1)
    cr, ci = coefs[..., 0], coefs[..., 1]
    dr = (tr * cr - ti * ci).sum(-1)
    di = (tr * ci + ti * cr).sum(-1)
    return torch.cat([dr, yr_hi], dim=-1), torch.cat([di, yi_hi], dim=-1)


SYNTH = None


def synthesise(yr, yi):
    """common.istft in torch, differentiable: samples [B, T * 480] from hop spectra [B, T, 481] given
    as real and imaginary parts. Output hop t is the first half of frame t over the second half of
    frame t-1, divided by the windows' summed squares."""
    global SYNTH
    if SYNTH is None:
        w = torch.from_numpy(common.window())
        head, tail = w[:common.HOP] ** 2, w[common.HOP:] ** 2
        SYNTH = (w, 1.0 / torch.clamp(head, min=1e-8), 1.0 / torch.clamp(head + tail, min=1e-8))
    w, first_norm, norm = SYNTH
    frames = torch.fft.irfft(torch.complex(yr, yi), n=common.FFT, dim=-1) * float(common.SQRT_FFT) * w
    b, t = frames.shape[:2]
    first, second = frames[..., :common.HOP], frames[..., common.HOP:]
    hops = torch.cat([first[:, :1] * first_norm, (first[:, 1:] + second[:, :-1]) * norm], dim=1)
    return hops.reshape(b, t * common.HOP)
