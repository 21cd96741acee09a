// Long passes are written as generators that yield between small pieces of work. The same generator
// runs to its end in one call (drainSteps: the result every synchronous caller gets) or over many
// short turns of the event loop (runSteps), so the page keeps answering and both give the same bits.
// A generator may yield a number from 0 to 1: how far it has got. Pure: imports nothing from the DOM.

/** How long one turn of runSteps may work before it gives the event loop back. */
export const SLICE_MS = 6;

/** A zero-delay turn of the event loop that is not throttled like nested timers. */
export function nextTurn() {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(0);
  });
}

/**
 * Writes zeros over `field`, `band` values a turn: the first writes of fresh memory, which cost far more
 * than any later ones. Stops before a band once `stop()` is true; true once all of it is written.
 */
export async function zeroInTurns(field, band, stop) {
  for (let o = 0; o < field.length; o += band) {
    if (stop()) return false;
    field.fill(0, o, o + band);
    await nextTurn();
  }
  return true;
}

/** Runs `steps` to its end now; gives what it returns. */
export function drainSteps(steps) {
  for (;;) {
    const { done, value } = steps.next();
    if (done) return value;
  }
}

/** Copies `source` into `target` from its start, `band` values a step, yielding the share copied. */
export function* copyInSteps(target, source, band) {
  for (let o = 0; o < source.length; o += band) {
    const end = Math.min(source.length, o + band);
    target.set(source.subarray(o, end), o);
    yield end / source.length;
  }
}

/** The error a run rejects with when `isCurrent()` turned false before it ended. */
export function canceledRunError() {
  const error = new Error('Superseded.');
  error.canceledRun = true;
  return error;
}

export const isCanceledRun = (error) => error?.canceledRun === true;

/**
 * Runs `steps` in turns of about `sliceMs` each, the first one at once in the caller's task, and
 * resolves with what it returns. Before each later turn `isCurrent()` is asked: when it is false the
 * generator is closed (its finally blocks run) and the run rejects with canceledRunError(). The last
 * number yielded in a turn goes to `onProgress` at the end of that turn.
 */
export async function runSteps(steps, { sliceMs = SLICE_MS, isCurrent = () => true, onProgress = null, now = () => performance.now() } = {}) {
  for (;;) {
    const end = now() + sliceMs;
    let progress = null;
    do {
      const { done, value } = steps.next();
      if (done) return value;
      if (typeof value === 'number') progress = value;
    } while (now() < end);
    if (progress !== null && onProgress) onProgress(progress);
    await nextTurn();
    if (!isCurrent()) {
      steps.return();
      throw canceledRunError();
    }
  }
}

/**
 * For work that awaits between its pieces (streams, workers), where a generator cannot hold it: the
 * returned pause() resolves at once while the turn has time left, else after the next turn of the
 * event loop, and then rejects with canceledRunError() when `isCurrent()` has turned false. Awaiting it
 * between pieces keeps each turn to about `sliceMs`, as runSteps does. Promise callbacks alone never
 * end a turn.
 */
export function createTurnPacer({ sliceMs = SLICE_MS, isCurrent = () => true, now = () => performance.now() } = {}) {
  let end = now() + sliceMs;
  return async function pause() {
    if (now() < end) return;
    await nextTurn();
    if (!isCurrent()) throw canceledRunError();
    end = now() + sliceMs;
  };
}

/**
 * Yields a progress fraction of a stage that covers [from, to] of a whole, for each fraction the inner
 * generator yields; other yields pass through. Gives what the inner generator returns.
 */
export function* scaledProgress(steps, from, to) {
  try {
    for (;;) {
      const { done, value } = steps.next();
      if (done) return value;
      yield typeof value === 'number' ? from + (to - from) * Math.min(1, Math.max(0, value)) : value;
    }
  } finally {
    // Closed early (a canceled run): the inner generator's own finally blocks run too.
    steps.return();
  }
}
