// The display picture of a changing field, kept up to date by the part that changed. The picture is
// stretched over the field's lowest and highest value, so a change anywhere can move every level: the
// range is kept per tile, a change rescans only its tiles, and the whole picture is redone only when
// the range itself moves. Pure: the caller's `paint` puts the words where the picture lives.
import { isEmptyRect } from './depthChanges.js';
import { writeDisplayWords } from './depthMap.js';

const TILE = 64;
// A band of at most this many pixels is painted at once (4 MiB of words).
const BAND_PIXELS = 1 << 20;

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

  function scanTiles(depth, tx0, ty0, tx1, ty1) {
    for (let ty = ty0; ty <= ty1; ty += 1) {
      const y1 = Math.min(height, (ty + 1) * TILE);
      for (let tx = tx0; tx <= tx1; tx += 1) {
        const x0 = tx * TILE;
        const x1 = Math.min(width, x0 + TILE);
        let min = Infinity;
        let max = -Infinity;
        for (let y = ty * TILE; y < y1; y += 1) {
          for (let i = y * width + x0, end = y * width + x1; i < end; i += 1) {
            const v = depth[i];
            if (v < min) min = v;
            if (v > max) max = v;
          }
        }
        tileMin[ty * tilesX + tx] = min;
        tileMax[ty * tilesX + tx] = max;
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

  function paintRect(depth, x0, y0, x1, y1, paint) {
    const span = x1 - x0 + 1;
    const rowsPerBand = Math.max(1, Math.floor(BAND_PIXELS / span));
    if (words.length < Math.min(rowsPerBand, y1 - y0 + 1) * span) words = new Uint32Array(Math.min(rowsPerBand, y1 - y0 + 1) * span);
    for (let top = y0; top <= y1; top += rowsPerBand) {
      const rows = Math.min(rowsPerBand, y1 - top + 1);
      for (let r = 0; r < rows; r += 1) writeDisplayWords(depth, (top + r) * width + x0, span, lo, range, words, r * span);
      paint(x0, top, span, rows, words.subarray(0, span * rows));
    }
  }

  /**
   * Brings the picture to `depth`. `changed` is where it differs from the field of the last update
   * (an empty rectangle: nowhere), or null for anywhere. `paint(x, y, w, h, words)` receives row-major
   * opaque RGBA words (little-endian) for a rectangle of the picture; `words` is reused after the call.
   * Returns the rectangle repainted, or null when it was the whole picture.
   */
  function update(depth, fieldWidth, fieldHeight, changed, paint) {
    if (!valid || changed === null || fieldWidth !== width || fieldHeight !== height) {
      if (fieldWidth !== width || fieldHeight !== height) {
        width = fieldWidth;
        height = fieldHeight;
        tilesX = Math.ceil(width / TILE);
        const count = tilesX * Math.ceil(height / TILE);
        tileMin = new Float32Array(count);
        tileMax = new Float32Array(count);
      }
      scanTiles(depth, 0, 0, tilesX - 1, Math.ceil(height / TILE) - 1);
      ({ lo, range } = rangeFromTiles());
      valid = true;
      paintRect(depth, 0, 0, width - 1, height - 1, paint);
      return null;
    }
    if (isEmptyRect(changed)) return changed;
    scanTiles(depth, Math.floor(changed.x0 / TILE), Math.floor(changed.y0 / TILE), Math.floor(changed.x1 / TILE), Math.floor(changed.y1 / TILE));
    const next = rangeFromTiles();
    if (next.lo !== lo || next.range !== range) {
      ({ lo, range } = next);
      paintRect(depth, 0, 0, width - 1, height - 1, paint);
      return null;
    }
    paintRect(depth, changed.x0, changed.y0, changed.x1, changed.y1, paint);
    return changed;
  }

  /** Forgets the picture: the next update paints it whole. */
  function invalidate() {
    valid = false;
  }

  return { update, invalidate };
}
