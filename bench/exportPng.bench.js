// Grayscale PNG export of a 4096 × 4096 relief at 8 and 16 bits, against fast-png and pngjs encoding
// the same samples (one gray channel, same depth), and against the floor: the platform deflate alone
// on our row bytes. Every contender starts from the same float field: the references' time includes
// quantising it, as ours does.
import { decode, encode as fastPngEncode } from 'fast-png';
import pngjs from 'pngjs';
import { encodePng8Grayscale } from '../web/core/exportPng8.js';
import { encodePng16Grayscale } from '../web/core/exportPng16.js';
import { median, report } from './timing.mjs';

const SIZE = 4096;
const RUNS = 5;

/** A dome, waves, a ring of raised bands and fine ripples over half the map: smooth, with detail. */
function reliefField(width, height) {
  const depth = new Float32Array(width * height);
  for (let y = 0; y < height; y += 1) {
    const v = y / height;
    for (let x = 0; x < width; x += 1) {
      const u = x / width;
      const dx = u - 0.5;
      const dy = v - 0.5;
      const r = Math.sqrt(dx * dx + dy * dy);
      let z = 0.2 + 0.35 * Math.exp(-r * r * 6) + 0.06 * Math.sin(u * 9) * Math.cos(v * 7);
      if (r > 0.2 && r < 0.42) z += 0.12 * Math.max(0, Math.cos(r * 90));
      if (v < 0.5) z += 0.01 * Math.sin(x * 0.15) * Math.sin(y * 0.11);
      depth[y * width + x] = z;
    }
  }
  return depth;
}

function quantise(depth, bitDepth) {
  const max = bitDepth === 16 ? 65535 : 255;
  const out = bitDepth === 16 ? new Uint16Array(depth.length) : new Uint8Array(depth.length);
  for (let i = 0; i < depth.length; i += 1) out[i] = Math.round(Math.min(1, Math.max(0, depth[i])) * max);
  return out;
}

function rowBytes(samples, width, height, bitDepth) {
  const b = bitDepth / 8;
  const rows = new Uint8Array((1 + width * b) * height);
  for (let y = 0, o = 0, i = 0; y < height; y += 1) {
    rows[o++] = 0;
    for (let x = 0; x < width; x += 1, i += 1) {
      if (b === 1) rows[o++] = samples[i];
      else {
        rows[o++] = samples[i] >> 8;
        rows[o++] = samples[i] & 255;
      }
    }
  }
  return rows;
}

/** The floor: the platform deflate on the row bytes, read out as fast as it comes. */
async function deflateOnly(bytes) {
  const stream = new CompressionStream('deflate');
  const writer = stream.writable.getWriter();
  const writing = writer.write(bytes).then(() => writer.close());
  const reader = stream.readable.getReader();
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    size += value.length;
  }
  await writing;
  return size;
}

function pngjsEncode(samples, width, height, bitDepth) {
  const options = { width, height, bitDepth, colorType: 0, inputColorType: 0, inputHasAlpha: false };
  const png = new pngjs.PNG(options);
  // pngjs takes 16-bit samples in the machine's byte order
  png.data = Buffer.from(samples.buffer, samples.byteOffset, samples.byteLength);
  return pngjs.PNG.sync.write(png, options);
}

async function ours(depth, width, height, bitDepth) {
  const encode = bitDepth === 16 ? encodePng16Grayscale : encodePng8Grayscale;
  return (await encode(depth, width, height)).size;
}

/** Median time of each contender, the contenders taking turns so that drift hits all alike. */
async function medians(contenders) {
  const times = contenders.map(() => []);
  const sizes = [];
  for (let run = 0; run < RUNS; run += 1) {
    for (const [k, fn] of contenders.entries()) {
      globalThis.gc?.();
      const start = performance.now();
      sizes[k] = await fn();
      times[k].push(performance.now() - start);
    }
  }
  return times.map((list, k) => ({ ms: median(list), size: sizes[k] }));
}

/** Every encoder must give the same samples, or the timings compare different work. */
async function checkAgreement() {
  const w = 67;
  const h = 9;
  const depth = reliefField(w, h);
  for (const bitDepth of [8, 16]) {
    const samples = quantise(depth, bitDepth);
    const encode = bitDepth === 16 ? encodePng16Grayscale : encodePng8Grayscale;
    const files = {
      ours: new Uint8Array(await (await encode(depth, w, h)).arrayBuffer()),
      'fast-png': fastPngEncode({ width: w, height: h, data: samples, depth: bitDepth, channels: 1 }),
      pngjs: pngjsEncode(samples, w, h, bitDepth),
    };
    for (const [name, file] of Object.entries(files)) {
      const image = decode(file);
      if (image.channels !== 1 || image.depth !== bitDepth || !image.data.every((q, i) => q === samples[i])) {
        throw new Error(`${name} does not encode the same ${bitDepth}-bit samples`);
      }
    }
  }
}

const line = (name, a, b) => report(name, a.ms, b.ms);
const mib = (bytes) => (bytes / 1048576).toFixed(2) + ' MiB';

await checkAgreement();
const depth = reliefField(SIZE, SIZE);
for (const bitDepth of [8, 16]) {
  const samples = quantise(depth, bitDepth);
  const rows = rowBytes(samples, SIZE, SIZE, bitDepth);
  await ours(depth, SIZE, SIZE, bitDepth); // warm-up
  const [mine, floor, fast, pj] = await medians([
    () => ours(depth, SIZE, SIZE, bitDepth),
    () => deflateOnly(rowBytes(quantise(depth, bitDepth), SIZE, SIZE, bitDepth)),
    async () => fastPngEncode({ width: SIZE, height: SIZE, data: quantise(depth, bitDepth), depth: bitDepth, channels: 1 }).length,
    async () => pngjsEncode(quantise(depth, bitDepth), SIZE, SIZE, bitDepth).length,
  ]);
  line(`exportPng${bitDepth} 4096² vs fast-png`, mine, fast);
  line(`exportPng${bitDepth} 4096² vs pngjs`, mine, pj);
  line(`exportPng${bitDepth} 4096² vs deflate alone`, mine, floor);
  console.log(
    `  sizes at ${bitDepth} bits: ours ${mib(mine.size)}, fast-png ${mib(fast.size)}, pngjs ${mib(pj.size)}, deflate alone ${mib(floor.size)} (rows ${mib(rows.length)})`,
  );
}
