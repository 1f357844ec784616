// Recordings the mock program hands out: short WAV files (48 kHz, mono, 16-bit) in Base64 with
// their waveforms, a noisy voice-like tone and a cleaner copy of it.

function wav(samples: Int16Array): string {
  const bytes = new Uint8Array(44 + samples.length * 2);
  const view = new DataView(bytes.buffer);
  const text = (at: number, s: string) => [...s].forEach((c, i) => view.setUint8(at + i, c.charCodeAt(0)));
  text(0, "RIFF");
  view.setUint32(4, 36 + samples.length * 2, true);
  text(8, "WAVE");
  text(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, 48000, true);
  view.setUint32(28, 96000, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, "data");
  view.setUint32(40, samples.length * 2, true);
  samples.forEach((s, i) => view.setInt16(44 + i * 2, s, true));
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

function waveform(samples: Int16Array, bars = 64): number[] {
  const per = Math.floor(samples.length / bars);
  const rms: number[] = [];
  for (let b = 0; b < bars; b += 1) {
    let sum = 0;
    for (let i = b * per; i < (b + 1) * per; i += 1) sum += (samples[i]! / 32768) ** 2;
    rms.push(Math.sqrt(sum / Math.max(1, per)));
  }
  const peak = Math.max(0.02, ...rms);
  return rms.map((v) => Math.min(1, v / peak));
}

function tone(seconds: number, noise: number): Int16Array {
  const n = Math.round(48000 * seconds);
  const out = new Int16Array(n);
  let seed = 7;
  for (let i = 0; i < n; i += 1) {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    const t = i / 48000;
    const envelope = 0.5 + 0.5 * Math.sin(2 * Math.PI * 1.3 * t) ** 2;
    const voice = Math.sin(2 * Math.PI * 220 * t) * 0.4 * envelope;
    out[i] = Math.round((voice + (seed / 0x7fffffff - 0.5) * noise) * 20000);
  }
  return out;
}

export function recording() {
  const samples = tone(1, 0.5);
  return { wavBase64: wav(samples), waveform: waveform(samples), clipped: false };
}

export function processedSample(modelActive: boolean) {
  const original = tone(1, 0.5);
  const clean = modelActive ? tone(1, 0.02) : original;
  return {
    originalWavBase64: wav(original),
    cleanWavBase64: wav(clean),
    originalWaveform: waveform(original),
    cleanWaveform: waveform(clean),
    reductionDb: modelActive ? 12.5 : 0,
    clipped: false,
    modelActive,
    syntheticNoiseAdded: false,
  };
}
