// RNNoise 0.2 (the WebAssembly build) over files of raw 32-bit float samples at 48 kHz, mono, 16-bit
// samples scaled to ±1: 480-sample frames, a fresh state for every file; each output is written as
// the same raw floats, frame for frame (RNNoise's own delay is left in).
// Usage: node denoise.mjs <in.f32> <out.f32> [<in.f32> <out.f32> ...]
import { readFileSync, writeFileSync } from "node:fs";
import createRNNWasmModuleSync from "@jitsi/rnnoise-wasm/dist/rnnoise-sync.js";

const files = process.argv.slice(2);
if (files.length === 0 || files.length % 2 !== 0) {
  console.error("usage: node denoise.mjs <in.f32> <out.f32> [<in.f32> <out.f32> ...]");
  process.exit(2);
}
const module = createRNNWasmModuleSync();
await module.ready;
const frame = 480;
const pointer = module._malloc(frame * 4);
for (let f = 0; f < files.length; f += 2) {
  const bytes = readFileSync(files[f]);
  const samples = new Float32Array(bytes.buffer, bytes.byteOffset, Math.floor(bytes.length / 4));
  const state = module._rnnoise_create(0);
  const out = new Float32Array(samples.length);
  for (let at = 0; at + frame <= samples.length; at += frame) {
    const heap = module.HEAPF32.subarray(pointer / 4, pointer / 4 + frame);
    for (let i = 0; i < frame; i++) heap[i] = samples[at + i] * 32768;
    module._rnnoise_process_frame(state, pointer, pointer);
    const processed = module.HEAPF32.subarray(pointer / 4, pointer / 4 + frame);
    for (let i = 0; i < frame; i++) out[at + i] = processed[i] / 32768;
  }
  module._rnnoise_destroy(state);
  writeFileSync(files[f + 1], Buffer.from(out.buffer));
}
module._free(pointer);
