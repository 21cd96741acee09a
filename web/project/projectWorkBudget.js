// What composing a project costs, counted from its model before anything is decoded, so a file that
// asks for far more than the interface can make is refused at once instead of costing the user hours.
// Pure: imports nothing from the DOM.
import { MAX_DEPTH_MAP_PIXELS, paddedDepthMapSize } from '../core/depthMap.js';
import { replayNumber, replayRadius } from '../operations/sculptOperation.js';

/**
 * Pixels one composition of an opened project may touch. The most the interface can record is one
 * stroke record of 5000 samples, each flung across the largest workspace at the widest brush: about
 * 2.5e11 on 16384 × 4096. This is four times that; 200 texts on a 4096² map touch 3.4e9.
 */
export const PROJECT_WORK_BUDGET = 2 ** 40;

// An asset's box grows by its feather (at most 24 px) and a pixel of rounding on each side.
const ASSET_BOX_MARGIN = 2 * (24 + 2);
// The field a base map of unknown size could make: the pixel limit as a square.
const UNKNOWN_SIDE = Math.sqrt(MAX_DEPTH_MAP_PIXELS);

/** The field a project composes on: its base map with the stored margin; the largest field when the size is unknown. */
export function projectWorkspaceSize(baseRelief, baseMapSize) {
  if (!(baseMapSize?.width > 0 && baseMapSize?.height > 0)) return { width: UNKNOWN_SIDE, height: UNKNOWN_SIDE };
  const { width, height } = paddedDepthMapSize(baseMapSize.width, baseMapSize.height, baseRelief?.baseMarginPercent ?? 0);
  return { width, height };
}

// Narrows [range[0], range[1]] to the t of p + t × delta that lie in [lo, hi].
function clipAxis(range, p, delta, lo, hi) {
  if (delta === 0) {
    if (p < lo || p > hi) range[1] = -1;
    return;
  }
  const a = (lo - p) / delta;
  const b = (hi - p) / delta;
  range[0] = Math.max(range[0], Math.min(a, b));
  range[1] = Math.min(range[1], Math.max(a, b));
}

// The stamps a drag's segment makes that can reach the field: steps + 1 centres along it, of which only
// those within r (and a pixel of rounding) of the field count; the replay passes over the others at once.
function segmentStamps(prev, sample, r, width, height) {
  const x0 = replayNumber(prev.x);
  const y0 = replayNumber(prev.y);
  const dx = replayNumber(sample.x) - x0;
  const dy = replayNumber(sample.y) - y0;
  const steps = Math.max(1, Math.floor(Math.hypot(dx, dy) / (r * 0.25)));
  const range = [0, 1];
  clipAxis(range, x0, dx, -r - 1, width + r);
  clipAxis(range, y0, dy, -r - 1, height + r);
  if (range[0] > range[1]) return 0;
  const first = Math.max(0, Math.ceil(range[0] * steps) - 1);
  const last = Math.min(steps, Math.floor(range[1] * steps) + 1);
  return Math.max(0, last - first + 1);
}

function sculptWork(strokes, width, height) {
  const area = width * height;
  let total = 0;
  let prev = null;
  for (const sample of strokes) {
    if (!sample) {
      prev = null;
      continue;
    }
    const r = replayRadius(sample.radius);
    const continues = prev !== null && sample.strokeId != null && sample.strokeId === prev.strokeId;
    total += (continues ? segmentStamps(prev, sample, r, width, height) : 1) * Math.min((2 * r + 1) ** 2, area);
    prev = sample;
  }
  return total;
}

/**
 * Pixels composing `operations` on a width × height field touches, at most: every brush stamp's box,
 * every asset's placement box, and every text's drawing surface (the whole field). Disabled records cost
 * nothing; the relief corrections are a few whole-field passes whatever the file holds, and not counted.
 */
export function estimateProjectWork(operations, width, height) {
  const area = width * height;
  const shortSide = Math.min(width, height);
  let total = 0;
  for (const operation of operations) {
    if (operation?.enabled === false) continue;
    if (operation.type === 'sculpt') total += sculptWork(operation.strokes ?? [], width, height);
    else if (operation.type === 'text' || operation.type === 'textCircular') total += area;
    else if (operation.type === 'depthAsset') {
      const side = shortSide * operation.scale * Math.SQRT2 + ASSET_BOX_MARGIN;
      total += Math.min(area, side * side);
    }
  }
  return total;
}

/** Throws when composing the normalised `projectModel` over its base map would pass the budget. */
export function assertProjectWorkFits(projectModel, baseMapSize) {
  const { width, height } = projectWorkspaceSize(projectModel.baseRelief, baseMapSize);
  const work = estimateProjectWork(projectModel.operations, width, height);
  if (work > PROJECT_WORK_BUDGET) {
    throw new Error(`Project would take too long to open: composing it touches about ${work.toPrecision(3)} pixels, over the limit of ${PROJECT_WORK_BUDGET}.`);
  }
}
