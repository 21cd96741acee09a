// Order statistics without a full sort: a 16.7 M-value sort costs seconds, a selection a fraction.
import { drainSteps } from './slicedRun.js';

// Elements scanned between two yields of the selection.
const SELECT_STEP = 1 << 19;

/**
 * Advances the selection in `st` by about `budget` element visits; true once it is over. A pause falls
 * inside a scan (rerunning the scans from the top of a partition step moves neither index again) or
 * between two partition steps, so pausing changes no swap.
 */
function selectSome(values, k, st, budget) {
  let { lo, hi, i, j, pivot, partitioning } = st;
  let done = false;
  search: for (;;) {
    if (!partitioning) {
      if (!(lo < hi)) { done = true; break; }
      // Median of three keeps sorted and reversed runs linear.
      const a = values[lo];
      const b = values[k];
      const c = values[hi];
      pivot = a < b ? (b < c ? b : a < c ? c : a) : a < c ? a : b < c ? c : b;
      i = lo;
      j = hi;
      partitioning = true;
    }
    while (values[i] < pivot) {
      i++;
      if (--budget <= 0) break search;
    }
    while (pivot < values[j]) {
      j--;
      if (--budget <= 0) break search;
    }
    if (i <= j) {
      const t = values[i];
      values[i] = values[j];
      values[j] = t;
      i++;
      j--;
    }
    budget--;
    if (i > j) {
      if (j < k) lo = i;
      if (k < i) hi = j;
      partitioning = false;
    }
    if (budget <= 0) break;
  }
  Object.assign(st, { lo, hi, i, j, pivot, partitioning });
  return done;
}

/**
 * Gives the value that `values[k]` would hold if `values[0..count)` were sorted ascending, partially
 * reordering that range in place. The values must not contain NaN.
 */
export function* selectKthSmallestSteps(values, count, k) {
  const st = { lo: 0, hi: count - 1, i: 0, j: 0, pivot: 0, partitioning: false };
  while (!selectSome(values, k, st, SELECT_STEP)) yield;
  return values[k];
}

export function selectKthSmallest(values, count, k) {
  return drainSteps(selectKthSmallestSteps(values, count, k));
}
