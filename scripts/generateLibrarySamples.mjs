// Writes the online library's sample catalogue and its ten stamps:
//   web/data/library-catalog.sample.json and web/assets/borders/border_NNN.png.
// Every stamp is drawn from integer-hashed noise and closed-form shapes, so a run gives the same pixels
// on every machine. The PNGs are 8-bit gray with alpha and carry only IHDR, pHYs, IDAT and IEND: no
// gAMA or iCCP, so a browser decodes the stored samples as they are.
//
//   node scripts/generateLibrarySamples.mjs
import { mkdir, writeFile } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { PNG } from 'pngjs';
import { crc32 } from '../web/core/crc32.js';

export const STAMP_SIZE = 827;
const PIXELS_PER_METRE = 23622; // 600 dots per inch
const CENTRE = STAMP_SIZE / 2;
const DISC_RADIUS = 388; // leaves about 31 % of the square fully transparent
const EDGE_PX = 4; // alpha ramp: wide enough that the asset decoder lets the alpha shape the mask

// Relief heights 0..1 become grays 12..186: the corners are transparent, so the decoder takes white as
// the background level, and a stamp kept well below white keeps its full mask at its highest points.
const GRAY_LOW = 12;
const GRAY_SPAN = 174;

// ---- noise ------------------------------------------------------------------------------------------

function hash2(ix, iy, seed) {
  let h = Math.imul(ix, 0x27d4eb2d) ^ Math.imul(iy, 0x165667b1) ^ Math.imul(seed + 1, 0x9e3779b1);
  h = Math.imul(h ^ (h >>> 15), 0x85ebca6b);
  h = Math.imul(h ^ (h >>> 13), 0xc2b2ae35);
  return ((h ^ (h >>> 16)) >>> 0) / 4294967296;
}

const fade = (t) => t * t * (3 - 2 * t);

function valueNoise(x, y, seed) {
  const ix = Math.floor(x);
  const iy = Math.floor(y);
  const fx = fade(x - ix);
  const fy = fade(y - iy);
  const top = hash2(ix, iy, seed) + (hash2(ix + 1, iy, seed) - hash2(ix, iy, seed)) * fx;
  const bottom = hash2(ix, iy + 1, seed) + (hash2(ix + 1, iy + 1, seed) - hash2(ix, iy + 1, seed)) * fx;
  return top + (bottom - top) * fy;
}

/** Fractal sum of value noise, 0..1. */
function fbm(x, y, seed, octaves = 5) {
  let sum = 0;
  let weight = 0.5;
  let total = 0;
  for (let o = 0; o < octaves; o += 1) {
    sum += weight * valueNoise(x, y, seed + o * 101);
    total += weight;
    x *= 2.03;
    y *= 2.03;
    weight *= 0.5;
  }
  return sum / total;
}

/** Distances to the nearest and second-nearest feature point of a jittered grid of `cell` pixels. */
function worley(x, y, cell, seed) {
  const gx = Math.floor(x / cell);
  const gy = Math.floor(y / cell);
  let f1 = Infinity;
  let f2 = Infinity;
  for (let j = -1; j <= 1; j += 1) {
    for (let i = -1; i <= 1; i += 1) {
      const px = (gx + i + 0.15 + 0.7 * hash2(gx + i, gy + j, seed)) * cell;
      const py = (gy + j + 0.15 + 0.7 * hash2(gx + i, gy + j, seed + 7)) * cell;
      const d = Math.hypot(x - px, y - py);
      if (d < f1) { f2 = f1; f1 = d; } else if (d < f2) f2 = d;
    }
  }
  return [f1, f2];
}

// ---- shapes -----------------------------------------------------------------------------------------

const clamp01 = (v) => Math.min(1, Math.max(0, v));
/** Coverage from a signed distance in pixels (negative inside), ramped over the edge width. */
const coverage = (signedDistance) => clamp01(-signedDistance / EDGE_PX);
/** Rounded profile across a band: 1 on its centre line, 0 at |t| = 1. */
const dome = (t) => Math.sqrt(Math.max(0, 1 - t * t));

/** A band round the centre: its coverage and rounded height at radius r. */
function band(r, radius, halfWidth) {
  const t = (r - radius) / halfWidth;
  return { alpha: coverage(Math.abs(r - radius) - halfWidth), height: dome(t) };
}

/** The nearest of `count` round beads of `beadRadius` spaced evenly on a circle of `radius`. */
function bead(x, y, theta, radius, count, beadRadius, phase = 0) {
  const step = (2 * Math.PI) / count;
  const k = Math.round((theta - phase) / step);
  const a = phase + k * step;
  const d = Math.hypot(x - radius * Math.cos(a), y - radius * Math.sin(a));
  return { alpha: coverage(d - beadRadius), height: dome(d / beadRadius) };
}

/** The union of shapes: the highest coverage and the highest height among the covering ones. */
function union(...parts) {
  let alpha = 0;
  let height = 0;
  for (const part of parts) {
    alpha = Math.max(alpha, part.alpha);
    if (part.alpha > 0) height = Math.max(height, part.height);
  }
  return { alpha, height };
}

// ---- the ten stamps: (x, y) from the centre, r, theta → { alpha, height } -----------------------------

function beadsRing(x, y, r, theta) {
  const cord = band(r, 340, 5);
  return union({ alpha: cord.alpha, height: 0.3 * cord.height }, bead(x, y, theta, 340, 40, 22));
}

function thinRing(x, y, r) {
  return band(r, 360, 14);
}

function ornateRing(x, y, r, theta) {
  const plate = band(r, 350, 44);
  // Twenty-four pointed petals raised on the plate, between a row of outer and a row of inner beads.
  const step = (2 * Math.PI) / 24;
  const across = (theta - Math.round(theta / step) * step) * r; // pixels from the nearest petal's axis
  const along = (r - 350) / 34;
  const halfWidth = 15 * (1 - along * along);
  const petal = Math.abs(along) < 1 && Math.abs(across) < halfWidth ? dome(across / halfWidth) * dome(along) : 0;
  return union(
    { alpha: plate.alpha, height: 0.25 + 0.15 * Math.min(1, plate.height * 3) + 0.45 * petal },
    bead(x, y, theta, 398, 72, 9),
    bead(x, y, theta, 302, 60, 8, Math.PI / 60),
  );
}

function ropeRing(x, y, r, theta) {
  const rope = band(r, 345, 36);
  const t = (r - 345) / 36;
  // Strands wind round the rope: grooves run diagonally across the band, 48 turns round the ring.
  const strand = Math.abs(Math.sin(24 * theta + 1.6 * t));
  return { alpha: rope.alpha, height: rope.height * (0.45 + 0.55 * Math.sqrt(strand)) };
}

function disc(r, height) {
  return { alpha: coverage(r - DISC_RADIUS), height };
}

function woodTexture(x, y, r) {
  const warp = 3.2 * fbm(x / 140, y / 140, 11, 4);
  const rings = Math.hypot(x + 260, (y + 900) * 0.35) / 22 + warp;
  const grain = Math.pow(0.5 + 0.5 * Math.sin(2 * Math.PI * rings), 1.6);
  const fibre = fbm(x / 3, y / 40, 12, 2);
  return disc(r, 0.15 + 0.65 * grain + 0.2 * fibre);
}

function marbleTexture(x, y, r) {
  const turbulence = fbm(x / 110, y / 110, 21, 5);
  const vein = Math.abs(Math.sin((x + 0.6 * y) / 55 + 9 * turbulence));
  return disc(r, 0.2 + 0.55 * Math.pow(vein, 0.35) + 0.25 * fbm(x / 30, y / 30, 22, 3));
}

function metalTexture(x, y, r) {
  // Hammered dimples over a brushed surface.
  const [f1] = worley(x + CENTRE, y + CENTRE, 46, 31);
  const dimple = clamp01(f1 / 30);
  const brushed = fbm(x / 90, y / 1.5, 32, 2);
  return disc(r, 0.2 + 0.6 * dimple * dimple + 0.2 * brushed);
}

function fogTexture(x, y, r) {
  return disc(r, clamp01((fbm(x / 170, y / 170, 41, 6) - 0.2) / 0.6));
}

function cellsTexture(x, y, r) {
  const [f1, f2] = worley(x + CENTRE, y + CENTRE, 70, 51);
  const wall = clamp01((f2 - f1) / 14);
  return disc(r, 0.1 + 0.6 * wall + 0.3 * clamp01(1 - f1 / 60) * wall);
}

function leafPattern(x, y, r) {
  // Leaves on a 96 px grid, alternate rows turned the other way; each leaf a pointed oval with a midrib.
  const cell = 96;
  const row = Math.floor((y + CENTRE) / cell);
  const col = Math.floor((x + CENTRE + (row % 2) * cell * 0.5) / cell);
  const angle = (row % 2 === 0 ? 1 : -1) * 0.7 + 0.4 * (hash2(col, row, 61) - 0.5);
  const lx0 = ((x + CENTRE + (row % 2) * cell * 0.5) % cell) - cell / 2;
  const ly0 = ((y + CENTRE) % cell) - cell / 2;
  const u = (Math.cos(angle) * lx0 + Math.sin(angle) * ly0) / 42; // along the leaf, -1..1
  const v = (-Math.sin(angle) * lx0 + Math.cos(angle) * ly0) / 42;
  const halfWidth = 0.42 * (1 - u * u);
  const inside = Math.abs(u) < 1 && Math.abs(v) < halfWidth;
  let height = 0.12;
  if (inside) {
    const across = Math.abs(v) / Math.max(1e-6, halfWidth);
    const rib = Math.exp(-Math.pow(v * 42 / 1.6, 2));
    const veins = 0.08 * Math.pow(Math.abs(Math.sin(9 * (u + 1.4 * Math.abs(v)))), 4);
    height = 0.3 + 0.6 * dome(across) - 0.25 * rib - veins;
  }
  return disc(r, clamp01(height));
}

/** The catalogue's ten entries, in its order, with the stamp that draws each image. */
export const SAMPLE_STAMPS = [
  { id: 'beads_ring', name: 'Beads Ring', category: 'Frames', tier: 'free', file: 'border_001.png', draw: beadsRing },
  { id: 'thin_ring', name: 'Thin Ring', category: 'Frames', tier: 'community', file: 'border_002.png', draw: thinRing },
  { id: 'ornate_ring', name: 'Ornate Ring', category: 'Frames', tier: 'premium', file: 'border_025.png', draw: ornateRing },
  { id: 'rope_ring', name: 'Rope Ring', category: 'Frames', tier: 'free', file: 'border_022.png', draw: ropeRing },
  { id: 'wood_texture', name: 'Wood Texture', category: 'Textures', tier: 'free', file: 'border_014.png', draw: woodTexture },
  { id: 'marble_texture', name: 'Marble Texture', category: 'Textures', tier: 'community', file: 'border_015.png', draw: marbleTexture },
  { id: 'metal_texture', name: 'Metal Texture', category: 'Textures', tier: 'premium', file: 'border_023.png', draw: metalTexture },
  { id: 'fog_background', name: 'Fog Texture', category: 'Backgrounds', tier: 'free', file: 'border_020.png', draw: fogTexture },
  { id: 'cells_background', name: 'Cells Texture', category: 'Backgrounds', tier: 'community', file: 'border_021.png', draw: cellsTexture },
  { id: 'leaf_background', name: 'Leaf Pattern', category: 'Backgrounds', tier: 'premium', file: 'border_019.png', draw: leafPattern },
];

/** The stamp's pixels as interleaved gray, alpha bytes; fully transparent pixels store gray 0. */
export function renderStamp(draw, size = STAMP_SIZE) {
  const centre = size / 2;
  const pixels = new Uint8Array(size * size * 2);
  for (let py = 0; py < size; py += 1) {
    for (let px = 0; px < size; px += 1) {
      const x = px + 0.5 - centre;
      const y = py + 0.5 - centre;
      const { alpha, height } = draw(x, y, Math.hypot(x, y), Math.atan2(y, x));
      const a = Math.round(clamp01(alpha) * 255);
      const o = (py * size + px) * 2;
      pixels[o] = a === 0 ? 0 : Math.round(GRAY_LOW + GRAY_SPAN * clamp01(height));
      pixels[o + 1] = a;
    }
  }
  return pixels;
}

function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, 'latin1');
  out.set(data, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

/** A gray-with-alpha PNG with the physical pixel size in a pHYs chunk right after IHDR. */
export function encodeGrayAlphaPng(pixels, size = STAMP_SIZE) {
  const png = new PNG({ width: size, height: size, colorType: 4, inputColorType: 4, bitDepth: 8 });
  png.data = Buffer.from(pixels.buffer, pixels.byteOffset, pixels.byteLength);
  const encoded = PNG.sync.write(png, { colorType: 4, inputColorType: 4, bitDepth: 8, deflateLevel: 9, deflateStrategy: 0 });
  const phys = Buffer.alloc(9);
  phys.writeUInt32BE(PIXELS_PER_METRE, 0);
  phys.writeUInt32BE(PIXELS_PER_METRE, 4);
  phys[8] = 1; // unit: metre
  const afterIhdr = 8 + 25;
  return Buffer.concat([encoded.subarray(0, afterIhdr), chunk('pHYs', phys), encoded.subarray(afterIhdr)]);
}

export function sampleCatalog() {
  return {
    version: 1,
    sources: [{ id: 'local-sample', name: 'Quillmere Local Sample' }],
    assets: SAMPLE_STAMPS.map(({ id, name, category, tier, file }) => ({
      id,
      name,
      category,
      tier,
      author: 'Wendmoor',
      sourceId: 'local-sample',
      thumbnail: `../assets/borders/${file}`,
      asset: `../assets/borders/${file}`,
    })),
  };
}

async function main() {
  const web = new URL('../web/', import.meta.url);
  const borders = new URL('assets/borders/', web);
  await mkdir(borders, { recursive: true });
  await mkdir(new URL('data/', web), { recursive: true });
  for (const stamp of SAMPLE_STAMPS) {
    await writeFile(new URL(stamp.file, borders), encodeGrayAlphaPng(renderStamp(stamp.draw)));
  }
  await writeFile(new URL('data/library-catalog.sample.json', web), `${JSON.stringify(sampleCatalog(), null, 2)}\n`);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) await main();
