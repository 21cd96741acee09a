// The display picture of a changing field, kept up to date by the part that changed. The picture is
// stretched over the field's lowest and highest value, so a change anywhere can move every level: the
// range is kept per tile, a change rescans only its tiles, and the whole picture is redone only when
// the range itself moves. Pure: the caller's `paint` puts the words where the picture lives.
import { isEmptyRect } from './depthChanges.js';
import { writeDisplayWords } from './depthMap.js';
import { drainSteps } from './slicedRun.js';

const TILE = 64;
// A band of at most this many pixels is painted at once (1 MiB of words, kept between updates).
const BAND_PIXELS = 1 << 18;
// The share of a whole picture's progress that finding its range takes.
const WHOLE_SCAN_SHARE = 0.2;
// A change over more pixels than this (an undo, say) is repainted in steps too; a brush sample's is not.
const STEPPED_CHANGE_PIXELS = 1 << 20;

// Levels looked up by a value's bit pattern. Floats whose bits agree but for the last 10 are 1024
// neighbours of one sign, and the level only grows with the value, so where the first and the last of
// them have one level, all of them have it. Only a few hundred runs straddle a level step; their values
// take the exact path. The table covers every bit pattern, so that the loop reads it without a bounds
// test, which cost it a third of its time; of its 16 MiB, only the pages a field's values fall in are
// ever touched.
const RUN_BITS = 10;
const TABLE_LENGTH = 2 ** (32 - RUN_BITS);
// Entries hold the picture's word itself; no word is 0 or 1, since every one is opaque.
const UNKNOWN = 0;
const MIXED = 1;

// The words of bits[i .. end) into words[o ..] while their runs have one level: gives the index of the
// first value of a mixed run or of one not looked at yet, or `end`. No call and nothing but the lookup
// in the loop: the exact level inside it made it a quarter slower, and few values take it.
function writeKnownRuns(bits, i, end, words, o, known) {
  for (; i < end; i += 1, o += 1) {
    const entry = known[bits[i] >>> RUN_BITS];
    if (entry >= 0) return i;
    words[o] = entry;
  }
  return end;
}

function createLevelTable() {
  // Signed, so that words stay small integers to the engine: an opaque word is negative.
  const table = new Int32Array(TABLE_LENGTH);
  const scratch = new Float32Array(1);
  const scratchBits = new Uint32Array(scratch.buffer);
  let lo = NaN;
  let range = NaN;
  // The runs written since the table was last all unknown: only they are cleared, as clearing the whole
  // table would touch all of it.
  let lowest = TABLE_LENGTH;
  let highest = -1;

  const levelAt = (bits) => {
    scratchBits[0] = bits;
    return Math.round(((scratch[0] - lo) / range) * 255);
  };

  function fillRun(run) {
    const first = levelAt(run << RUN_BITS);
    const last = levelAt((run << RUN_BITS) | ((1 << RUN_BITS) - 1));
    lowest = Math.min(lowest, run);
    highest = Math.max(highest, run);
    table[run] = first === last && first >= 0 && first <= 255 ? 0xff000000 | (first << 16) | (first << 8) | first : MIXED;
  }

  return {
    /** Levels for this black point and span from now on. */
    use(nextLo, nextRange) {
      if (nextLo === lo && nextRange === range) return;
      lo = nextLo;
      range = nextRange;
      if (highest >= lowest) table.fill(UNKNOWN, lowest, highest + 1);
      lowest = TABLE_LENGTH;
      highest = -1;
    },
    /** writeDisplayWords for depth[from .. from + count) into the signed view `words`, with `bits` the field's bit patterns. */
    write(depth, bits, from, count, words, at) {
      const end = from + count;
      let i = from;
      while ((i = writeKnownRuns(bits, i, end, words, at + (i - from), table)) < end) {
        const run = bits[i] >>> RUN_BITS;
        if (table[run] === UNKNOWN) fillRun(run);
        if (table[run] === MIXED) {
          writeDisplayWords(depth, i, 1, lo, range, words, at + (i - from));
          i += 1;
        }
      }
    },
  };
}

// One row of tiles tx0..tx1 into their running minima and maxima.
function scanTileRow(depth, row, width, tileMin, tileMax, first, tx0, tx1) {
  for (let tx = tx0; tx <= tx1; tx += 1) {
    let min = tileMin[first + tx];
    let max = tileMax[first + tx];
    for (let i = row + tx * TILE, end = row + Math.min(width, (tx + 1) * TILE); i < end; i += 1) {
      const v = depth[i];
      if (v < min) min = v;
      if (v > max) max = v;
    }
    tileMin[first + tx] = min;
    tileMax[first + tx] = max;
  }
}

export function createDepthPictureUpdater() {
  let width = 0;
  let height = 0;
  let tilesX = 0;
  let tileMin = new Float32Array(0);
  let tileMax = new Float32Array(0);
  let lo = Infinity;
  let range = 0;
  let valid = false;
  let words = new Uint32Array(0);
  let signedWords = new Int32Array(0);
  const levels = createLevelTable();

  // Row by row through the tiles' rows, so the field is read in memory order; one call per row keeps the
  // loop short enough for the engine to optimise the function rather than wait to swap it in mid-loop.
  function scanTileRows(depth, tx0, ty0, tx1, ty1) {
    for (let ty = ty0; ty <= ty1; ty += 1) {
      const first = ty * tilesX;
      tileMin.fill(Infinity, first + tx0, first + tx1 + 1);
      tileMax.fill(-Infinity, first + tx0, first + tx1 + 1);
      for (let y = ty * TILE, y1 = Math.min(height, (ty + 1) * TILE); y < y1; y += 1) {
        scanTileRow(depth, y * width, width, tileMin, tileMax, first, tx0, tx1);
      }
    }
  }

  // The same range as displayRange over the whole field: min and max do not depend on the order of the scan.
  function rangeFromTiles() {
    let min = Infinity;
    let max = -Infinity;
    for (let t = 0; t < tileMin.length; t += 1) {
      if (tileMin[t] < min) min = tileMin[t];
      if (tileMax[t] > max) max = tileMax[t];
    }
    return { lo: min, range: Math.max(0.000001, max - min) };
  }

  // Paints the rectangle a band of rows at a time; in steps, it yields after each band.
  function* paintRect(depth, x0, y0, x1, y1, paint, inSteps) {
    levels.use(lo, range);
    const bits = new Uint32Array(depth.buffer, depth.byteOffset, depth.length);
    const span = x1 - x0 + 1;
    const rowsPerBand = Math.max(1, Math.floor(BAND_PIXELS / span));
    if (words.length < Math.min(rowsPerBand, y1 - y0 + 1) * span) {
      words = new Uint32Array(Math.min(rowsPerBand, y1 - y0 + 1) * span);
      signedWords = new Int32Array(words.buffer);
    }
    // In steps, the first band is a quarter of one: on a fresh page its code is not yet optimised and its
    // put makes the canvas's memory, which together made it the longest step of a load.
    let band = inSteps ? Math.max(1, rowsPerBand >> 2) : rowsPerBand;
    for (let top = y0, rows = 0; top <= y1; top += rows, band = rowsPerBand) {
      rows = Math.min(band, y1 - top + 1);
      for (let r = 0; r < rows; r += 1) levels.write(depth, bits, (top + r) * width + x0, span, signedWords, r * span);
      paint(x0, top, span, rows, words.subarray(0, span * rows));
      if (inSteps) yield WHOLE_SCAN_SHARE + (1 - WHOLE_SCAN_SHARE) * ((top + rows - y0) / (y1 - y0 + 1));
    }
  }

  // The whole picture anew: the range from every tile, a tile row at a time, then every band.
  function* paintWhole(depth, paint) {
    valid = false;
    const tilesY = Math.ceil(height / TILE);
    for (let ty = 0; ty < tilesY; ty += 1) {
      scanTileRows(depth, 0, ty, tilesX - 1, ty);
      yield WHOLE_SCAN_SHARE * ((ty + 1) / tilesY);
    }
    ({ lo, range } = rangeFromTiles());
    yield* paintRect(depth, 0, 0, width - 1, height - 1, paint, true);
    valid = true;
  }

  /**
   * Brings the picture to `depth`, as a generator (see slicedRun.js). `changed` is where it differs from
   * the field of the last update (an empty rectangle: nowhere), or null for anywhere. `paint(x, y, w,
   * h, words)` receives row-major opaque RGBA words (little-endian) for a rectangle of the picture;
   * `words` is reused after the call. Returns the rectangle repainted, or null when it was the whole
   * picture. A whole picture and a large change yield (how far it has got, 0 to 1), between tile rows
   * and bands; a whole picture left unfinished is painted whole by the next update.
   */
  function* updateSteps(depth, fieldWidth, fieldHeight, changed, paint) {
    if (!valid || changed === null || fieldWidth !== width || fieldHeight !== height) {
      if (fieldWidth !== width || fieldHeight !== height) {
        width = fieldWidth;
        height = fieldHeight;
        tilesX = Math.ceil(width / TILE);
        const count = tilesX * Math.ceil(height / TILE);
        tileMin = new Float32Array(count);
        tileMax = new Float32Array(count);
      }
      yield* paintWhole(depth, paint);
      return null;
    }
    if (isEmptyRect(changed)) return changed;
    const inSteps = (changed.x1 - changed.x0 + 1) * (changed.y1 - changed.y0 + 1) > STEPPED_CHANGE_PIXELS;
    const tx0 = Math.floor(changed.x0 / TILE);
    const tx1 = Math.floor(changed.x1 / TILE);
    for (let ty = Math.floor(changed.y0 / TILE), ty1 = Math.floor(changed.y1 / TILE); ty <= ty1; ty += 1) {
      scanTileRows(depth, tx0, ty, tx1, ty);
      if (inSteps) yield;
    }
    const next = rangeFromTiles();
    if (next.lo !== lo || next.range !== range) {
      // The range moved: every level may have; the tiles already hold the new field's range.
      valid = false;
      ({ lo, range } = next);
      yield* paintRect(depth, 0, 0, width - 1, height - 1, paint, true);
      valid = true;
      return null;
    }
    yield* paintRect(depth, changed.x0, changed.y0, changed.x1, changed.y1, paint, inSteps);
    return changed;
  }

  /** updateSteps at once. */
  function update(depth, fieldWidth, fieldHeight, changed, paint) {
    return drainSteps(updateSteps(depth, fieldWidth, fieldHeight, changed, paint));
  }

  /** Forgets the picture: the next update paints it whole. */
  function invalidate() {
    valid = false;
  }

  return { update, updateSteps, invalidate };
}
