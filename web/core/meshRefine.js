// The refined slab built in steps: the four smoothing passes, the detail boost and the debanding run as
// a pipeline over the map's rows, each keeping only the three rows it reads, and the grid takes its
// heights as the rows come out. It gives exactly what buildSlabArrays gives for quality "refined",
// without a full-size temporary field, and yields often, so a worker can stop it or the page can
// run it in slices. Pure: imports nothing from the DOM.
import {
  binomialCombine, binomialRow, buildSlabArrays, debandRow, enhanceRow, paintBottomColorSteps, paintTopColorSteps,
  REFINED_DEPTH_SMOOTH_ITERATIONS, REFINED_MICRO_DETAIL_FACTOR, rowsPerStep, slabArrays, slabLayout, slabNormalSteps,
  slabTopologySteps,
} from './meshPreviewGeometry.js';

const PIPELINE_STEP_PIXELS = 8192;
// The first rows go one a step: until the row kernels are compiled each row costs many times more.
const COLD_ROWS = 16;

// A stage takes rows in order and hands on each of its rows once the row below it has arrived.
function smoothingStage(width, next) {
  const sums = [new Float64Array(width), new Float64Array(width), new Float64Array(width)];
  const out = new Float32Array(width);
  let received = 0;
  const emit = (y, below) => {
    const middle = sums[y % 3];
    binomialCombine(y > 0 ? sums[(y + 2) % 3] : middle, middle, below, width, out, 0);
    next.push(out);
  };
  return {
    push(row) {
      binomialRow(row, 0, width, sums[received % 3]);
      received += 1;
      if (received >= 2) emit(received - 2, sums[(received - 1) % 3]);
    },
    end() {
      emit(received - 1, sums[(received - 1) % 3]);
      next.end();
    },
  };
}

function neighbourhoodStage(width, kernel, next) {
  const rows = [new Float32Array(width), new Float32Array(width), new Float32Array(width)];
  const out = new Float32Array(width);
  let received = 0;
  const emit = (y, below) => {
    const middle = rows[y % 3];
    kernel(y > 0 ? rows[(y + 2) % 3] : middle, middle, below, out);
    next.push(out);
  };
  return {
    push(row) {
      rows[received % 3].set(row);
      received += 1;
      if (received >= 2) emit(received - 2, rows[(received - 1) % 3]);
    },
    end() {
      emit(received - 1, rows[(received - 1) % 3]);
      next.end();
    },
  };
}

// Takes the conditioned rows and lifts every grid row once both map rows it samples have come.
function gridSink(arrays) {
  const { layout, positions } = arrays;
  const { width, segX, segY, cols, rows, heightScale } = layout;
  const byLowerRow = new Map();
  for (let j = 0; j <= segY; j += 1) {
    const list = byLowerRow.get(rows.hi[j]) ?? [];
    list.push(j);
    byLowerRow.set(rows.hi[j], list);
  }
  let previous = new Float32Array(width);
  let current = new Float32Array(width);
  let y = 0;
  return {
    push(row) {
      current.set(row);
      for (const j of byLowerRow.get(y) ?? []) {
        const upper = rows.lo[j] === y ? current : previous;
        const fy = rows.frac[j];
        for (let i = 0; i <= segX; i += 1) {
          const x0 = cols.lo[i]; const x1 = cols.hi[i]; const fx = cols.frac[i];
          const a = upper[x0]; const b = upper[x1];
          const c = current[x0]; const d = current[x1];
          const top = a + (b - a) * fx;
          const bottom = c + (d - c) * fx;
          positions[(j * (segX + 1) + i) * 3 + 2] = (top + (bottom - top) * fy) * heightScale;
        }
      }
      [previous, current] = [current, previous];
      y += 1;
    },
    end() {},
  };
}

/**
 * The refined slab of `depth` (options as buildSlabArrays takes them), as a generator: it yields every
 * few rows and returns the arrays. The field must not change until it has returned.
 */
export function* refinedSlabSteps(depth, width, height, options = {}) {
  const layout = slabLayout(width, height, { ...options, quality: 'refined' });
  // Fields without a neighbourhood in both directions are small: the whole-field build serves.
  if (width <= 1 || height <= 1) return buildSlabArrays(depth, width, height, { ...options, quality: 'refined' });
  const arrays = slabArrays(layout, yield* slabTopologySteps(layout));
  const gain = REFINED_MICRO_DETAIL_FACTOR;
  let stage = gridSink(arrays);
  stage = neighbourhoodStage(width, (a, b, c, out) => debandRow(a, b, c, width, out, 0), stage);
  stage = neighbourhoodStage(width, (a, b, c, out) => enhanceRow(a, b, c, width, gain, out, 0), stage);
  for (let pass = 0; pass < REFINED_DEPTH_SMOOTH_ITERATIONS; pass += 1) stage = smoothingStage(width, stage);
  // Each map pixel passes through six row kernels: a step takes a fixed number of pixels, whatever the width.
  const rows = rowsPerStep(width, PIPELINE_STEP_PIXELS);
  for (let y = 0; y < height; y += 1) {
    stage.push(depth.subarray(y * width, (y + 1) * width));
    if (y % rows === rows - 1 || y < COLD_ROWS) yield;
  }
  stage.end();
  yield;
  yield* paintTopColorSteps(arrays, depth);
  yield* paintBottomColorSteps(arrays);
  arrays.normals = yield* slabNormalSteps(arrays.positions, arrays.indices);
  return arrays;
}
