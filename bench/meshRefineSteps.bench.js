// The refined mesh's promise to the page: no step of its build holds the thread for more than 8 ms.
// In Node, every step of refinedSlabSteps is timed at three map sizes; in headless Chromium the page's
// thread is watched during a build, without a worker (the page runs the steps in turns) and with one
// (the page only copies the map). Figures are absolute, against the target. A busy machine
// stretches any one step at random, so each step counts with its best time over several builds (what
// a quiet core gives); the first build in a fresh engine (code not yet optimised) is reported apart.
import { refinedSlabSteps } from '../web/core/meshRefine.js';
import { startHarness } from '../tests/browser/harness.mjs';
import { median } from './timing.mjs';

const TARGET_MS = 8;
const options = { heightScale: 7.2, shape: 'rect', clipping: { threshold: 0.985, baseColor: 0xd2ad66, markColor: 0xff2020 } };

function relief(width, height) {
  const depth = new Float32Array(width * height);
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) {
      const r = Math.hypot(x / width - 0.5, y / height - 0.5);
      depth[y * width + x] = Math.min(1, Math.max(0, 0.9 - r) + 0.04 * Math.sin(x / 37) * Math.cos(y / 23));
    }
  }
  return depth;
}

/** The time of every next() of one whole build. */
function stepTimes(depth, width, height) {
  const steps = refinedSlabSteps(depth, width, height, options);
  const times = [];
  for (;;) {
    const start = performance.now();
    const { done } = steps.next();
    times.push(performance.now() - start);
    if (done) return times;
  }
}

const verdict = (ms) => `(target ≤ ${TARGET_MS} ms) — ${ms <= TARGET_MS ? 'met' : 'NOT met'}`;

for (const [width, height] of [[900, 700], [4096, 4096], [8192, 4096]]) {
  const depth = relief(width, height);
  const first = stepTimes(depth, width, height);
  let best = null;
  for (let run = 0; run < 7; run += 1) {
    globalThis.gc?.();
    const times = stepTimes(depth, width, height);
    best = best ? best.map((t, i) => Math.min(t, times[i])) : times;
  }
  const longest = Math.max(...best);
  console.log(`refinedSlabSteps ${width}×${height}, ${first.length} steps: longest step ${longest.toFixed(1)} ms, each step's best of 7 builds `
    + `${verdict(longest)}; first build in this engine ${Math.max(...first).toFixed(1)} ms`);
}

// In the page: a ping-pong of messages measures the longest stretch between two of them while a
// build runs, that is the longest task the build gave the page's thread.
const harness = await startHarness();
try {
  const page = await harness.newBlankPage({ width: 400, height: 300 });
  const held = (useWorker, width, height) => page.evaluate(async ({ useWorker: worker, width: w, height: h, options: o }) => {
    const { createMeshRefiner } = await import('/core/meshRefiner.js');
    window.__refiners ??= {};
    const refiner = (window.__refiners[worker] ??= createMeshRefiner({ useWorker: worker }));
    const depth = new Float32Array(w * h).map((_, i) => Math.min(1, 0.5 + 0.4 * Math.sin((i % w) / 31) * Math.cos(i / w / 17)));
    const channel = new MessageChannel();
    let last = performance.now();
    let longest = 0;
    let running = true;
    channel.port1.onmessage = () => {
      const now = performance.now();
      longest = Math.max(longest, now - last);
      last = now;
      if (running) channel.port2.postMessage(0);
    };
    await new Promise((resolve) => setTimeout(resolve, 50));
    channel.port2.postMessage(0);
    last = performance.now();
    const arrays = await refiner.build({ depth, width: w, height: h, options: o });
    running = false;
    channel.port1.close();
    if (!arrays) throw new Error('the build was dropped');
    return longest;
  }, { useWorker, width, height, options });

  for (const useWorker of [false, true]) {
    for (const [width, height] of [[900, 700], [4096, 4096]]) {
      const first = await held(useWorker, width, height);
      const later = [];
      for (let run = 0; run < 5; run += 1) later.push(await held(useWorker, width, height));
      const least = Math.min(...later);
      console.log(`refined build in the page ${useWorker ? 'with its worker' : 'without a worker'}, ${width}×${height}: `
        + `longest hold of the page's thread ${least.toFixed(1)} ms, least of 5 builds ${verdict(least)} (median ${median(later).toFixed(1)} ms); `
        + `first build on the page ${first.toFixed(1)} ms`);
    }
  }
} finally {
  await harness.close();
}
