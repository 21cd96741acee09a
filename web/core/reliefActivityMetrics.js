// Per-pixel relief activity for the diagnostics. Allocation-free when given a record to fill: the
// diagnostics call it once per pixel of the composed depth, and a new record a pixel is a collection of
// the young generation every few milliseconds of the page's thread.

// The cleanup engine holds its own copy of these; a test runs both over random fields.
const RELIEF_ACTIVE_LOCAL_RANGE_THRESHOLD = 0.015;
const RELIEF_ACTIVE_SLOPE_THRESHOLD = 0.006;
const RELIEF_ACTIVE_LOCAL_DEVIATION_THRESHOLD = 0.004;

function readUnit(value) {
  const v = +value;
  return v > 0 ? (v < 1 ? v : 1) : 0; // NaN reads as 0
}

export function calculateLocalReliefActivity({ depth, width, height, x, y, isUsefulIndex } = {}, into = null) {
  const total = width * height;
  const index = y * width + x;
  if (!depth || depth.length !== total || !(index >= 0 && index <= total - 1)) return null;
  // Without a predicate every index inside the field is useful, and neighbours found by
  // coordinates always are.
  const useful = typeof isUsefulIndex === 'function' ? isUsefulIndex : null;
  if (useful !== null && !useful(index)) return null;

  const c = readUnit(depth[index]);
  let localMin = c;
  let localMax = c;
  let sum = 0;
  let count = 0;
  let west = c;
  let east = c;
  let north = c;
  let south = c;
  for (let dy = -1; dy <= 1; dy++) {
    const ny = y + dy;
    if (ny < 0 || ny >= height) continue;
    for (let dx = -1; dx <= 1; dx++) {
      const nx = x + dx;
      if ((dx === 0 && dy === 0) || nx < 0 || nx >= width) continue;
      const j = ny * width + nx;
      if (useful !== null && !useful(j)) continue;
      const v = readUnit(depth[j]);
      if (v < localMin) localMin = v;
      if (v > localMax) localMax = v;
      sum += v;
      count++;
      if (dy === 0) {
        if (dx < 0) west = v;
        else east = v;
      } else if (dx === 0) {
        if (dy < 0) north = v;
        else south = v;
      }
    }
  }
  const localRange = localMax - localMin;
  const sx = (east - west) * 0.5;
  const sy = (south - north) * 0.5;
  const slope = Math.sqrt(sx * sx + sy * sy);
  const localDeviation = Math.abs(c - (count > 0 ? sum / count : c));
  const isReliefActive = localRange > RELIEF_ACTIVE_LOCAL_RANGE_THRESHOLD
    || slope > RELIEF_ACTIVE_SLOPE_THRESHOLD
    || localDeviation > RELIEF_ACTIVE_LOCAL_DEVIATION_THRESHOLD;
  if (into === null) return { value: c, localRange, slope, localDeviation, isReliefActive };
  into.value = c;
  into.localRange = localRange;
  into.slope = slope;
  into.localDeviation = localDeviation;
  into.isReliefActive = isReliefActive;
  return into;
}
