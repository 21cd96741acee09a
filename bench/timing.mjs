// Shared timing for the benchmarks: the median of several runs after a warm-up.
export function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

export function timeMs(fn, { runs = 7, warmup = 2 } = {}) {
  for (let i = 0; i < warmup; i += 1) fn();
  const times = [];
  for (let i = 0; i < runs; i += 1) {
    globalThis.gc?.();
    const start = performance.now();
    fn();
    times.push(performance.now() - start);
  }
  return median(times);
}

export async function timeMsAsync(fn, { runs = 5, warmup = 1 } = {}) {
  for (let i = 0; i < warmup; i += 1) await fn();
  const times = [];
  for (let i = 0; i < runs; i += 1) {
    globalThis.gc?.();
    const start = performance.now();
    await fn();
    times.push(performance.now() - start);
  }
  return median(times);
}

/** Prints the ratio to the reference; a "target ≤ N×" in `extra` is checked and said met or not. */
export function report(name, ours, reference, extra = '') {
  const ratio = ours / reference;
  const target = /target ≤ ([\d.]+)×(?!:)/.exec(extra);
  const verdict = target ? ` — ${ratio <= Number(target[1]) ? 'met' : 'NOT met'}` : '';
  console.log(`${name}: ${ratio.toFixed(2)}× reference (ours ${ours.toFixed(1)} ms, reference ${reference.toFixed(1)} ms)${extra ? ' ' + extra : ''}${verdict}`);
  return ratio;
}

/**
 * Resolves once no task has held the page for 20 ms during `calmMs`, or after `limitMs` at the latest:
 * idle work the last action started (statistics, diagnostics) ends before the next figure is timed.
 */
export function waitForCalmPage(page, { calmMs = 500, limitMs = 30000 } = {}) {
  return page.evaluate(({ calmMs, limitMs }) => new Promise((resolve) => {
    const deadline = performance.now() + limitMs;
    let calmSince = performance.now();
    let last = performance.now();
    const step = () => {
      const now = performance.now();
      if (now - last > 20) calmSince = now;
      last = now;
      if (now - calmSince >= calmMs || now > deadline) resolve();
      else setTimeout(step, 5);
    };
    setTimeout(step, 5);
  }), { calmMs, limitMs });
}

/**
 * A user picks a file a while after the page shows: by then what the page starts on its own (the 3D
 * preview's renderer, which waits on the graphics process for seconds at times) is done. Resolves once
 * it is and the page has been calm for two seconds.
 */
export async function waitForSettledStart(page) {
  await page.evaluate(async () => {
    const { prepareGraphics } = await import('/core/meshPreview.js');
    await prepareGraphics();
  });
  await waitForCalmPage(page, { calmMs: 2000 });
}

/**
 * Resolves once the 3D preview's drawing asked for so far is done, or after `limitMs` at the latest: on
 * software GL a frame of the refined mesh keeps every core busy for seconds after the page is calm, and
 * a figure timed meanwhile measures that.
 */
export function waitForPreviewDrawn(page, { limitMs = 60000 } = {}) {
  return page.evaluate((limitMs) => new Promise((resolve) => {
    // The canvas goes in once its renderer has made its context, which getContext then gives.
    const gl = document.querySelector('#mesh-preview-host canvas')?.getContext('webgl2');
    const sync = gl?.fenceSync(gl.SYNC_GPU_COMMANDS_COMPLETE, 0);
    if (!sync) {
      resolve();
      return;
    }
    gl.flush();
    const deadline = performance.now() + limitMs;
    const poll = () => {
      if (gl.getSyncParameter(sync, gl.SYNC_STATUS) !== gl.SIGNALED && performance.now() < deadline) {
        setTimeout(poll, 20);
        return;
      }
      gl.deleteSync(sync);
      resolve();
    };
    poll();
  }), limitMs);
}

/** Waits until the refined mesh has landed and been drawn, and the page is calm (waitForCalmPage). */
export async function waitForQuietPage(page, { meshTimeout = 180000 } = {}) {
  await page.waitForFunction(() => document.querySelector('#mesh-preview-host .mesh-preview-overlay')?.classList.contains('is-hidden') ?? true,
    null, { timeout: meshTimeout });
  await waitForPreviewDrawn(page);
  await waitForCalmPage(page);
}

/** The browser's own full decode of `window.__file` to pixels, in ms: createImageBitmap, then getImageData. */
export function decodeReferenceMs(page) {
  return page.evaluate(async () => {
    const start = performance.now();
    const bitmap = await createImageBitmap(window.__file);
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const context = canvas.getContext('2d', { willReadFrequently: true });
    context.drawImage(bitmap, 0, 0);
    context.getImageData(0, 0, bitmap.width, bitmap.height);
    bitmap.close();
    return performance.now() - start;
  });
}
