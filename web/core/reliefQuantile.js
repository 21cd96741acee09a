// Order statistics without a full sort: a 16.7 M-value sort costs seconds, a selection a fraction.

/**
 * Returns the value that `values[k]` would hold if `values[0..count)` were sorted ascending,
 * partially reordering that range in place. The values must not contain NaN.
 */
export function selectKthSmallest(values, count, k) {
  let lo = 0;
  let hi = count - 1;
  while (lo < hi) {
    // Median of three keeps sorted and reversed runs linear.
    const a = values[lo];
    const b = values[k];
    const c = values[hi];
    const pivot = a < b ? (b < c ? b : a < c ? c : a) : a < c ? a : b < c ? c : b;
    let i = lo;
    let j = hi;
    do {
      while (values[i] < pivot) i++;
      while (pivot < values[j]) j--;
      if (i <= j) {
        const t = values[i];
        values[i] = values[j];
        values[j] = t;
        i++;
        j--;
      }
    } while (i <= j);
    if (j < k) lo = i;
    if (k < i) hi = j;
  }
  return values[k];
}
