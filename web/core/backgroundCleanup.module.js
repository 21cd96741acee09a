// Removes the exterior background of a loaded depth map: the border band gives
// the background level, everything near that level 4-connected to the outermost
// ring is background, and of the remaining 8-connected components only the main
// one (and those at least 12 % of its size) survive. Pure: no DOM.

import { drainSteps } from "./slicedRun.js";

export const ALGORITHM_NAME = "background-cleanup-v1";
export const MIN_EDGE_THICKNESS = 1;
export const MAX_EDGE_THICKNESS = 3;
export const MIN_DIMENSION = 2;
export const MIN_TOLERANCE = 0.015;
export const MAX_TOLERANCE = 0.12;
export const TOLERANCE_SPREAD_SCALE = 1.35;
export const MIN_SECONDARY_COMPONENT_RATIO = 0.12;

const CENTRALITY_BONUS = 0.25;
const BORDER_PENALTY = 0.35;

// Walk marks, one byte per pixel; after the walks they are the result mask, once the components that are
// not kept are marked removed: exterior and removed 1, kept 0.
const UNVISITED = 2; // not yet reached by either walk
const EXTERIOR = 1;
const LABELLED = 0;

function clamp(value, low, high) {
  return value < low ? low : value > high ? high : value;
}

function isWholeNumber(value) {
  return typeof value === "number" && Number.isInteger(value);
}

/** Whether the pass cleans this input; anything else comes back uncleaned (see uncleanedResult). */
export function isValidDepthInput(depth, width, height) {
  return depth instanceof Float32Array
    && isWholeNumber(width) && width >= MIN_DIMENSION
    && isWholeNumber(height) && height >= MIN_DIMENSION
    && depth.length === width * height;
}

function edgeThickness(width, height) {
  return clamp(Math.round(Math.min(width, height) * 0.01), MIN_EDGE_THICKNESS, MAX_EDGE_THICKNESS);
}

function sampleEdgeValues(depth, width, height) {
  const t = edgeThickness(width, height);
  const leftEnd = Math.min(t, width);
  const rightStart = Math.max(leftEnd, width - t);
  const sideCount = leftEnd + (width - rightStart);
  let count = 0;
  for (let y = 0; y < height; y += 1) {
    count += y < t || y >= height - t ? width : sideCount;
  }
  const values = new Float64Array(count);
  let k = 0;
  for (let y = 0; y < height; y += 1) {
    const row = y * width;
    if (y < t || y >= height - t) {
      for (let x = 0; x < width; x += 1) values[k++] = depth[row + x];
    } else {
      for (let x = 0; x < leftEnd; x += 1) values[k++] = depth[row + x];
      for (let x = rightStart; x < width; x += 1) values[k++] = depth[row + x];
    }
  }
  return values;
}

// `sorted` ascending; interpolates between neighbouring ranks.
function quantile(sorted, ratio) {
  const n = sorted.length;
  if (n === 0) return 0;
  const position = ratio * (n - 1);
  const lower = Math.floor(position);
  const fraction = position - lower;
  if (fraction === 0) return sorted[lower];
  return sorted[lower] + (sorted[lower + 1] - sorted[lower]) * fraction;
}

function estimateBackgroundBand(values) {
  const sorted = Float64Array.from(values).sort();
  const estimatedBackgroundValue = quantile(sorted, 0.5);
  const spread = Math.max(0, quantile(sorted, 0.9) - quantile(sorted, 0.1));
  const tolerance = clamp(Math.max(MIN_TOLERANCE, spread * TOLERANCE_SPREAD_SCALE), MIN_TOLERANCE, MAX_TOLERANCE);
  return { estimatedBackgroundValue, tolerance };
}

// Both walks are breadth-first over row runs rather than single pixels: a queue
// entry is the first pixel of a maximal horizontal run, marked when it is found,
// so each run is queued once and the walks read memory along rows. Two runs of
// one row are separated by at least one other pixel, so there are fewer runs
// than pixels and a queue of width * height entries cannot overflow.

// Index of the first byte equal to `value` in [from, to), else `to`. A short
// probe first: most runs are short, and the native search needs a view object.
function findByte(bytes, value, from, to) {
  const probeEnd = to - from > 32 ? from + 32 : to;
  let i = from;
  while (i < probeEnd) {
    if (bytes[i] === value) return i;
    i += 1;
  }
  if (i === to) return to;
  const found = bytes.subarray(i, to).indexOf(value);
  return found < 0 ? to : i + found;
}

// The native fill costs more than a loop on the short runs that dominate
// thin or noisy shapes.
function fillBytes(bytes, value, from, to) {
  if (to - from > 16) bytes.fill(value, from, to);
  else for (let i = from; i < to; i += 1) bytes[i] = value;
}

// Both walks advance by a budget of pixels per call, so a generator can pause between calls; each call
// is a plain function, which the engine optimises as it would a whole walk.

// 4-connected fill from the background candidates on the outermost ring.
// advance(budget) walks on until about `budget` pixels are marked and answers
// whether the walk is over; then `used` is the number of queue entries used,
// `marked` the pixels marked, and `orBits` the bitwise OR of every exterior
// pixel's bits (0 when each of them is +0).
function createExteriorFill(depth, width, height, level, tolerance, marks, queue) {
  const invWidth = 1 / width;
  const bits = new Int32Array(depth.buffer, depth.byteOffset, depth.length);
  const walk = { used: 0, marked: 0, orBits: 0, advance };
  let tail = 0;
  let head = 0;
  let orBits = 0;
  let marked = 0;

  // Marks the maximal candidate run through pixel p of the row starting at
  // `row`, queues it and returns the index just past it. Its neighbours within
  // the row are not candidates, so none of its pixels can be marked yet.
  function discover(p, row) {
    const rowEnd = row + width;
    let a = p;
    orBits |= bits[p];
    while (a > row && Math.abs(depth[a - 1] - level) <= tolerance) orBits |= bits[--a];
    let b = p + 1;
    while (b < rowEnd && Math.abs(depth[b] - level) <= tolerance) orBits |= bits[b++];
    fillBytes(marks, EXTERIOR, a, b);
    marked += b - a;
    queue[tail++] = a;
    return b;
  }

  // Tests every unmarked pixel of [from, to) in the row starting at `row`.
  function scan(from, to, row) {
    let i = findByte(marks, UNVISITED, from, to);
    while (i < to) {
      i = Math.abs(depth[i] - level) <= tolerance ? discover(i, row) : i + 1;
      i = findByte(marks, UNVISITED, i, to);
    }
  }

  // The seeds: the top and bottom rows, then the first and last pixel of every row between. A seed's
  // run reaches along its row, so seeding alone can mark most of a map: it goes a row at a time too.
  const lastRow = (height - 1) * width;
  let seedRow = -2;

  function seed(stop) {
    if (seedRow === -2) {
      scan(0, width, 0);
      seedRow = -1;
    }
    if (seedRow === -1) {
      scan(lastRow, lastRow + width, lastRow);
      seedRow = width;
    }
    for (; seedRow < lastRow; seedRow += width) {
      if (marked >= stop) return false;
      scan(seedRow, seedRow + 1, seedRow);
      scan(seedRow + width - 1, seedRow + width, seedRow);
    }
    return true;
  }

  function advance(budget) {
    const stop = marked + budget;
    if (seedRow < lastRow && !seed(stop)) {
      walk.marked = marked;
      return false;
    }
    // A run whose neighbours are marked already marks nothing: its length counts as the work done.
    let spent = 0;
    while (head < tail && marked + spent < stop) {
      const a = queue[head++];
      // +0.5 keeps the product off the integer so truncation cannot drop a row.
      const y = ((a + 0.5) * invWidth) | 0;
      const row = y * width;
      const b = findByte(marks, UNVISITED, a, row + width);
      if (y > 0) scan(a - width, b - width, row - width);
      if (y < height - 1) scan(a + width, b + width, row + width);
      spent += b - a;
    }
    walk.used = tail;
    walk.marked = marked;
    walk.orBits = orBits;
    return head >= tail;
  }

  return walk;
}

// 8-connected components of the unmarked pixels, numbered in row-major order of
// their first pixel. A component's runs end up contiguous in `queue`, so
// component k owns the next `runCounts[k]` entries. advance(budget) labels
// about `budget` more pixels and answers whether every component is done;
// `labelled` counts the pixels labelled so far.
function createForegroundLabelling(width, height, marks, queue) {
  const invWidth = 1 / width;
  const components = { areas: [], sumsX: [], sumsY: [], ringCounts: [], runCounts: [], queueUsed: 0 };
  const walk = { components, labelled: 0, advance, reached: () => walk.labelled + area };
  let head = 0;
  let tail = 0;
  let first = -1;
  let open = false;
  let runsBefore = 0;
  let area = 0;
  let sumX = 0;
  let sumY = 0;
  let ring = 0;

  // A foreground run is bounded within its row by exterior pixels only.
  function discover(p, row) {
    let a = p;
    while (a > row && marks[a - 1] === UNVISITED) a -= 1;
    const b = findByte(marks, EXTERIOR, p + 1, row + width);
    fillBytes(marks, LABELLED, a, b);
    queue[tail++] = a;
    return b;
  }

  function scan(from, to, row) {
    let i = findByte(marks, UNVISITED, from, to);
    while (i < to) i = findByte(marks, UNVISITED, discover(i, row), to);
  }

  function close() {
    components.areas.push(area);
    components.sumsX.push(sumX);
    components.sumsY.push(sumY);
    components.ringCounts.push(ring);
    components.runCounts.push(head - runsBefore);
    walk.labelled += area;
    area = 0;
    open = false;
  }

  // Each component started costs as much work as this many pixels: a map of specks is mostly starts.
  const START_COST = 32;

  function advance(budget) {
    const stop = walk.labelled + area + budget;
    let spent = 0;
    for (;;) {
      if (head >= tail) {
        if (open) close();
        first = marks.indexOf(UNVISITED, first + 1);
        if (first < 0) {
          components.queueUsed = tail;
          return true;
        }
        if (walk.labelled + spent >= stop) {
          first -= 1;
          return false;
        }
        spent += START_COST;
        discover(first, first - (first % width));
        open = true;
        runsBefore = head;
        area = 0;
        sumX = 0;
        sumY = 0;
        ring = 0;
      }
      if (walk.labelled + area + spent >= stop) return false;
      const start = queue[head++];
      const y = ((start + 0.5) * invWidth) | 0;
      const row = y * width;
      const rowEnd = row + width;
      const end = findByte(marks, EXTERIOR, start + 1, rowEnd);
      const length = end - start;
      const a = start - row;
      area += length;
      sumX += (2 * a + length - 1) * length * 0.5;
      sumY += y * length;
      if (y === 0 || y === height - 1) ring += length;
      else ring += (start === row ? 1 : 0) + (end === rowEnd ? 1 : 0);
      const from = start > row ? start - 1 : start;
      const to = end < rowEnd ? end + 1 : end;
      if (y > 0) scan(from - width, to - width, row - width);
      if (y < height - 1) scan(from + width, to + width, row + width);
    }
  }

  return walk;
}

// The component of [from, to) with the best score, against `best` ({ index, score }), which it updates.
function scoreComponents(components, from, to, cx, cy, maxDistance, best) {
  const { areas, sumsX, sumsY, ringCounts } = components;
  for (let k = from; k < to; k += 1) {
    const area = areas[k];
    const distance = Math.hypot(sumsX[k] / area - cx, sumsY[k] / area - cy);
    const centrality = 1 - clamp(distance / maxDistance, 0, 1);
    const borderTouchRatio = ringCounts[k] / area;
    const score = area + centrality * area * CENTRALITY_BONUS - borderTouchRatio * area * BORDER_PENALTY;
    if (score > best.score || (score === best.score && area > areas[best.index])) {
      best.score = score;
      best.index = k;
    }
  }
}

// Returns one flag per component (index = id − 1): 1 when it is kept. Yields between pieces of `step`
// components.
function* selectKeptComponentIds(components, width, height, step) {
  const { areas } = components;
  const count = areas.length;
  const kept = new Uint8Array(count);
  if (count === 0) return kept;
  const cx = (width - 1) * 0.5;
  const cy = (height - 1) * 0.5;
  const maxDistance = Math.max(1, Math.hypot(cx, cy));
  const best = { index: -1, score: -Infinity };
  for (let from = 0; from < count; from += step) {
    scoreComponents(components, from, Math.min(count, from + step), cx, cy, maxDistance, best);
    yield 0.8;
  }
  const minArea = MIN_SECONDARY_COMPONENT_RATIO * areas[best.index];
  for (let k = 0; k < count; k += 1) {
    if (k === best.index || areas[k] >= minArea) kept[k] = 1;
  }
  return kept;
}

function buildMetadata(width, height, totalPixels, backgroundPixels, estimatedBackgroundValue, tolerance) {
  return {
    width,
    height,
    totalPixels,
    backgroundPixels,
    preservedPixels: totalPixels - backgroundPixels,
    backgroundRatio: totalPixels > 0 ? backgroundPixels / totalPixels : 0,
    estimatedBackgroundValue,
    tolerance,
    algorithm: ALGORITHM_NAME,
  };
}

function allocateZeros(length) {
  try {
    return new Float32Array(length);
  } catch {
    // A bogus size (too large to allocate) is bad input, not a reason to throw.
    return new Float32Array(0);
  }
}

function uncleanedResult(depth, width, height) {
  const product = width * height;
  const totalPixels = Number.isFinite(product) ? Math.max(0, product) : 0;
  let out;
  if (depth instanceof Float32Array && depth.length === product) {
    out = depth.slice();
  } else {
    out = allocateZeros(Number.isFinite(product) && product > 0 ? Math.floor(product) : 0);
  }
  return {
    depth: out,
    mask: new Uint8Array(out.length),
    metadata: buildMetadata(
      isWholeNumber(width) ? width : 0,
      isWholeNumber(height) ? height : 0,
      totalPixels, 0, 0, 0,
    ),
  };
}

// Pixels a walk labels, or the output pass writes, between two pauses, unless the caller asks otherwise.
const STEP_PIXELS = 1 << 16;

/**
 * The pass as a generator (see slicedRun.js): it yields how far it has got, from 0 to 1, between pieces
 * of about `stepPixels` pixels of work, and returns the result.
 *
 * `into`, when given, is a field of width × height values that nobody else reads (a map's cleaned field
 * that a new load replaces): it becomes the result's `depth` in place of a new field, every value
 * written afresh. Fresh memory costs more than writing over memory in place. `mask`, when given, is a
 * byte field of width × height that nobody else reads, which takes the pass's marks and is the result's
 * `mask`.
 * `shareUnchanged`, when true, makes the result's `depth` the input itself when the pass changes no
 * value (every removed pixel is +0 already), so that the caller holds one field for both.
 */
export function* cleanupBackgroundDepthSteps(input, { stepPixels = STEP_PIXELS } = {}) {
  const { depth, width, height, into = null, mask: markInto = null, shareUnchanged = false } = input ?? {};
  if (!isValidDepthInput(depth, width, height)) return uncleanedResult(depth, width, height);

  const n = width * height;
  const { estimatedBackgroundValue, tolerance } = estimateBackgroundBand(sampleEdgeValues(depth, width, height));
  yield 0;

  const reuse = into instanceof Float32Array && into.length === n && into.buffer !== depth.buffer;
  const out = reuse ? into : new Float32Array(n);
  // Every mark is written before it is read.
  const mask = markInto instanceof Uint8Array && markInto.length === n ? markInto : new Uint8Array(n);
  for (let i = 0; i < n; i += 16 * stepPixels) {
    mask.fill(UNVISITED, i, i + 16 * stepPixels);
    yield 0;
  }
  // The walks' queue borrows the output's buffer: it is the same size (n 32-bit
  // slots), and every output value is written only after the last walk.
  const queue = new Int32Array(out.buffer, out.byteOffset, n);
  // The two walks together mark every pixel once; the output pass reads them all again.
  const walked = () => (exterior.marked + (labelling ? labelling.reached() : 0)) / n;

  const exterior = createExteriorFill(depth, width, height, estimatedBackgroundValue, tolerance, mask, queue);
  let labelling = null;
  while (!exterior.advance(stepPixels)) yield 0.8 * walked();
  labelling = createForegroundLabelling(width, height, mask, queue);
  while (!labelling.advance(stepPixels)) yield 0.8 * walked();
  const { components } = labelling;
  const kept = yield* selectKeptComponentIds(components, width, height, stepPixels);
  yield 0.8;

  // The runs of the components not kept become removed. The pass changes no value when every removed
  // pixel, exterior or not, is +0 already.
  const removal = { k: 0, r: 0, entry: 0, preservedPixels: 0, unchanged: exterior.orBits === 0 };
  const bits = new Int32Array(depth.buffer, depth.byteOffset, n);
  while (!removeComponents(removal, components, kept, queue, mask, bits, width, stepPixels)) yield 0.8;
  const { preservedPixels, unchanged } = removal;

  const metadata = buildMetadata(width, height, n, n - preservedPixels, estimatedBackgroundValue, tolerance);
  if (shareUnchanged && unchanged) return { depth, mask, metadata };

  // The queue is done with. In memory order, each kept stretch is copied and each removed one cleared;
  // a new output is 0 already past what the queue used.
  const written = reuse ? n : Math.max(exterior.used, components.queueUsed);
  for (let i = 0; i < n; i += stepPixels) {
    writeOutput(depth, mask, out, i, Math.min(n, i + stepPixels), written);
    if (i + stepPixels < n) yield 0.8 + 0.2 * ((i + stepPixels) / n);
  }

  return { depth: out, mask, metadata };
}

// Marks the runs of the components not kept as removed, from run `r` of component `k` of the cursor
// on, until about `budget` pixels are done; true once every component is.
function removeComponents(cursor, components, kept, queue, mask, bits, width, budget) {
  const { areas, runCounts } = components;
  let { k, r, entry, unchanged } = cursor;
  let spent = 0;
  for (; k < areas.length; k += 1, r = 0) {
    if (kept[k] === 1) {
      cursor.preservedPixels += areas[k];
      entry += runCounts[k];
      continue;
    }
    for (; r < runCounts[k]; r += 1) {
      if (spent >= budget) {
        Object.assign(cursor, { k, r, entry, unchanged });
        return false;
      }
      const start = queue[entry++];
      const end = findByte(mask, EXTERIOR, start + 1, start - (start % width) + width);
      if (unchanged) unchanged = zeroBits(bits, start, end);
      fillBytes(mask, EXTERIOR, start, end);
      spent += end - start + 1;
    }
  }
  Object.assign(cursor, { k, r, entry, unchanged });
  return true;
}

// Copies the kept stretches of [i, stop) and clears the removed ones; a new output is 0 already from
// `written` on.
function writeOutput(depth, mask, out, i, stop, written) {
  while (i < stop) {
    const keep = findByte(mask, 0, i, stop);
    if (keep > i && i < written) out.fill(0, i, Math.min(keep, written));
    if (keep === stop) return;
    const end = findByte(mask, EXTERIOR, keep + 1, stop);
    if (end - keep > 32) out.set(depth.subarray(keep, end), keep);
    else for (let j = keep; j < end; j += 1) out[j] = depth[j];
    i = end;
  }
}

// Results of the pass worked out where a map was read (see depthWorker.js), for the field the reader
// handed out, until the loader asks for them. A loaded field is never written in place.
const keptResults = new WeakMap();

/**
 * Keeps `result` as the pass's answer for `depth` at this size: { depth, metadata }, or { unchanged:
 * true, metadata } when the field itself is the answer, or { error } when the pass failed.
 */
export function keepCleanupResult(depth, width, height, result) {
  keptResults.set(depth, { width, height, result });
}

/** The result kept for `depth` at this size, taken once; null when there is none. */
export function takeCleanupResult(depth, width, height) {
  const kept = depth instanceof Float32Array ? keptResults.get(depth) : undefined;
  if (!kept) return null;
  keptResults.delete(depth);
  return kept.width === width && kept.height === height ? kept.result : null;
}

/** The pass at once: the same result as its generator's. */
export function cleanupBackgroundDepthV1(input) {
  return drainSteps(cleanupBackgroundDepthSteps(input));
}

// Whether bits[from .. to) are all 0: the floats there all +0.
function zeroBits(bits, from, to) {
  for (let i = from; i < to; i += 1) if (bits[i] !== 0) return false;
  return true;
}
