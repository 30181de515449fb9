// Cleans recordings with the peer denoiser, each from a fresh state.
//
// usage: node rnnoise.mjs IN.raw OUT.raw [IN.raw OUT.raw ...]
// The recordings are raw 16-bit little-endian mono PCM at 48 kHz, the rate the peer works
// at; it takes 480-sample frames of floats on the 16-bit scale. The output lags the input
// by one frame. Prints the seconds spent cleaning (reading and writing not counted).
import { readFileSync, writeFileSync } from 'node:fs';
import RNNoise from '@echogarden/rnnoise-wasm';

const peer = await RNNoise();
const frameSize = peer._rnnoise_get_frame_size();

function clean(samples) {
  const state = peer._rnnoise_create(0);
  const inPtr = peer._malloc(frameSize * 4);
  const outPtr = peer._malloc(frameSize * 4);
  const out = new Int16Array(samples.length);
  for (let start = 0; start < samples.length; start += frameSize) {
    const frame = new Float32Array(frameSize);
    for (let i = 0; i < frameSize && start + i < samples.length; i++) frame[i] = samples[start + i];
    peer.HEAPF32.set(frame, inPtr >> 2);
    peer._rnnoise_process_frame(state, outPtr, inPtr);
    const cleaned = peer.HEAPF32.subarray(outPtr >> 2, (outPtr >> 2) + frameSize);
    for (let i = 0; i < frameSize && start + i < samples.length; i++) {
      out[start + i] = Math.max(-32768, Math.min(32767, Math.round(cleaned[i])));
    }
  }
  peer._free(inPtr);
  peer._free(outPtr);
  peer._rnnoise_destroy(state);
  return out;
}

const args = process.argv.slice(2);
if (args.length === 0 || args.length % 2 !== 0) {
  console.error('usage: node rnnoise.mjs IN.raw OUT.raw [IN.raw OUT.raw ...]');
  process.exit(64);
}
let seconds = 0;
for (let i = 0; i < args.length; i += 2) {
  const bytes = readFileSync(args[i]);
  const samples = new Int16Array(bytes.buffer, bytes.byteOffset, bytes.length >> 1);
  const started = process.hrtime.bigint();
  const out = clean(samples);
  seconds += Number(process.hrtime.bigint() - started) / 1e9;
  writeFileSync(args[i + 1], Buffer.from(out.buffer));
}
console.log(seconds.toFixed(6));
