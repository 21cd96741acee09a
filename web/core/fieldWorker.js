// Makes fields of zeros for the page (readyFieldsAhead in incrementalStack.js), so that the first writes
// of their memory, which cost far more than any later ones, are paid on this thread and not the page's.
// In: { id, length, count } starts a request and ends the one before; { id: null } ends it. Out: each
// field once all of it is written, as { id, field } (moved), then { id, done: true }; a field the end
// of its request cut short goes back as { id, dropped } (moved), for the page to let go: an idle
// worker may not collect for a long time.
import { zeroInTurns } from './slicedRun.js';

const BAND = 1 << 18;

let current = null;

self.onmessage = async ({ data }) => {
  const { id, length, count } = data;
  current = id;
  if (id === null) return;
  try {
    for (let k = 0; k < count; k += 1) {
      const field = new Float32Array(length);
      // A newer message may end the request between bands, or in the turn after the last.
      if (!(await zeroInTurns(field, BAND, () => current !== id)) || current !== id) {
        self.postMessage({ id, dropped: field }, [field.buffer]);
        return;
      }
      self.postMessage({ id, field }, [field.buffer]);
    }
  } catch {
    // No memory for another field: the page makes what it lacks.
  }
  if (current === id) self.postMessage({ id, done: true });
};
