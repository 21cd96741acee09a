// 4096² test images with the content of a real depth map or photo: smooth relief with mild noise,
// generated here and kept in the temporary folder between runs.
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import pngjs from 'pngjs';

const { PNG } = pngjs;
const VERSION = 'v1';

function noise(seed) {
  let s = seed >>> 0;
  return () => {
    s = (Math.imul(s, 1103515245) + 12345) >>> 0;
    return (s >>> 8) / 16777216 - 0.5;
  };
}

/** A relief in 0..1: a dome with ridges and waves on a dark ground, plus noise of about ±`grain`. */
function reliefAt(u, v, grain, random) {
  const dx = u - 0.5;
  const dy = v - 0.5;
  const r = Math.hypot(dx, dy);
  let z = r < 0.45 ? 0.15 + 0.6 * Math.cos((r / 0.45) * (Math.PI / 2)) : 0.05;
  z += 0.05 * Math.sin(u * 61) * Math.cos(v * 47) + 0.03 * Math.sin((u + v) * 23);
  return Math.min(1, Math.max(0, z + grain * random()));
}

// The file's path: a chooser hands the page a file on disk, as the benches' chooser does.
function cached(name, make) {
  const file = path.join(tmpdir(), `quillmere-bench-${VERSION}-${name}`);
  if (!existsSync(file)) writeFileSync(file, make());
  return file;
}

/** The path of an 8-bit gray PNG of a relief with mild noise. */
export function grayPng8(size) {
  return cached(`gray8-${size}.png`, () => {
    const random = noise(11);
    const data = Buffer.alloc(size * size);
    for (let y = 0, i = 0; y < size; y += 1) for (let x = 0; x < size; x += 1, i += 1) data[i] = Math.round(255 * reliefAt(x / size, y / size, 0.02, random));
    const png = new PNG({ width: size, height: size, colorType: 0, inputColorType: 0, inputHasAlpha: false });
    png.data = data;
    return PNG.sync.write(png, { colorType: 0, inputColorType: 0, inputHasAlpha: false });
  });
}

/** The path of a 16-bit gray PNG of the same kind of relief. */
export function grayPng16(size) {
  return cached(`gray16-${size}.png`, () => {
    const random = noise(13);
    const samples = new Uint16Array(size * size);
    for (let y = 0, i = 0; y < size; y += 1) for (let x = 0; x < size; x += 1, i += 1) samples[i] = Math.round(65535 * reliefAt(x / size, y / size, 0.01, random));
    const png = new PNG({ width: size, height: size, colorType: 0, inputColorType: 0, bitDepth: 16, inputHasAlpha: false });
    png.data = Buffer.from(samples.buffer);
    return PNG.sync.write(png, { colorType: 0, inputColorType: 0, bitDepth: 16, inputHasAlpha: false });
  });
}

/** RGBA bytes of a photo-like colour image: the relief lit in warm and cool tones, with sensor-like noise. */
export function photoRgba(size) {
  const random = noise(17);
  const rgba = Buffer.alloc(size * size * 4);
  for (let y = 0, p = 0; y < size; y += 1) {
    for (let x = 0; x < size; x += 1, p += 4) {
      const u = x / size;
      const v = y / size;
      const z = reliefAt(u, v, 0, random);
      const shade = 0.5 + 0.5 * Math.sin(u * 9 + v * 5);
      rgba[p] = Math.max(0, Math.min(255, Math.round(255 * (0.85 * z + 0.15 * shade) + 6 * random())));
      rgba[p + 1] = Math.max(0, Math.min(255, Math.round(255 * (0.75 * z + 0.1 * (1 - shade)) + 6 * random())));
      rgba[p + 2] = Math.max(0, Math.min(255, Math.round(255 * (0.55 * z + 0.2 * v) + 6 * random())));
      rgba[p + 3] = 255;
    }
  }
  return rgba;
}

/** The path of an RGB PNG of the photo-like image. */
export function rgbPng(size) {
  return cached(`rgb-${size}.png`, () => {
    const png = new PNG({ width: size, height: size, colorType: 2, inputColorType: 6, inputHasAlpha: true });
    png.data = photoRgba(size);
    return PNG.sync.write(png, { colorType: 2, inputColorType: 6, inputHasAlpha: true });
  });
}

/**
 * The path of a JPEG of the photo-like image, encoded by the page's canvas (Node has no JPEG encoder):
 * `encode` receives the RGB PNG's bytes and returns the JPEG's.
 */
export async function jpeg(size, encode) {
  const file = path.join(tmpdir(), `quillmere-bench-${VERSION}-photo-${size}.jpg`);
  if (!existsSync(file)) writeFileSync(file, Buffer.from(await encode(readFileSync(rgbPng(size)))));
  return file;
}
