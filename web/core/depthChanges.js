// Where a field changed between versions, so that what is drawn from it (the 2D picture, the fast mesh)
// redoes only that part. Rectangles are { x0, y0, x1, y1 }, inclusive pixel bounds; x0 > x1 is empty.
// Pure: imports nothing.

export const EMPTY_RECT = Object.freeze({ x0: 0, y0: 0, x1: -1, y1: -1 });

export const isEmptyRect = (rect) => rect.x0 > rect.x1 || rect.y0 > rect.y1;

export function unionRect(a, b) {
  if (isEmptyRect(a)) return b;
  if (isEmptyRect(b)) return a;
  return { x0: Math.min(a.x0, b.x0), y0: Math.min(a.y0, b.y0), x1: Math.max(a.x1, b.x1), y1: Math.max(a.y1, b.y1) };
}

export const rectsIntersect = (a, b) => !isEmptyRect(a) && !isEmptyRect(b)
  && a.x0 <= b.x1 && b.x0 <= a.x1 && a.y0 <= b.y1 && b.y0 <= a.y1;

export const fullRect = (width, height) => ({ x0: 0, y0: 0, x1: width - 1, y1: height - 1 });

/**
 * The versions of one field and what changed between them. `serial` names the current content;
 * `since(serial)` gives the rectangle that holds every change made after that version, or null when
 * it cannot say (too old, another size, or everything changed), in which case the reader redoes it all.
 */
export function createDepthChangeLog(capacity = 64) {
  let serial = 0;
  // Oldest version that since() can still answer for.
  let floor = 0;
  const rects = new Array(capacity).fill(EMPTY_RECT);

  /** A new version that may differ anywhere from the last. */
  function changedEverywhere() {
    serial += 1;
    floor = serial;
  }

  /** A new version that differs from the last only inside `rect` (null: anywhere); an empty one is no new version. */
  function changedWithin(rect) {
    if (rect === null) {
      changedEverywhere();
      return;
    }
    if (isEmptyRect(rect)) return;
    serial += 1;
    rects[serial % capacity] = rect;
    if (serial - floor > capacity) floor = serial - capacity;
  }

  function since(version) {
    if (!Number.isInteger(version) || version < floor || version > serial) return null;
    let rect = EMPTY_RECT;
    for (let v = version + 1; v <= serial; v += 1) rect = unionRect(rect, rects[v % capacity]);
    return rect;
  }

  return {
    get serial() {
      return serial;
    },
    changedEverywhere,
    changedWithin,
    since,
  };
}
