// Saving a project at 4096², in headless Chromium, as a user does (File > Save, as a plain page: a
// download): from the click to "Project saved as …" against the base map's PNG encode alone
// (encodePng8Grayscale of the same field in the same page), and the longest main-thread task (Long
// Tasks API) from the click until the page is quiet. The project holds two texts, two 256² depth
// assets and 1000 brush samples over a relief photo.
import path from 'node:path';
import { startHarness } from '../tests/browser/harness.mjs';
import { waitForWorkspaceReady } from '../tests/browser/workspacePage.mjs';
import { rgbPng } from './benchImages.mjs';
import { median, report, waitForCalmPage, waitForPreviewDrawn } from './timing.mjs';

const SIZE = 4096;
const RUNS = 4;
const TARGET = 1.2;
const TASK_TARGET_MS = 50;

async function openProject(harness) {
  const page = await harness.newPage({ width: 1200, height: 800 });
  await waitForWorkspaceReady(page);
  const file = rgbPng(SIZE);
  await page.setInputFiles('#depth-input', file);
  await page.waitForFunction((text) => document.getElementById('status-text').textContent === text,
    `Loaded ${path.basename(file)} (${SIZE} × ${SIZE}).`, { timeout: 300000 });
  await page.evaluate(async () => {
    const { workspace } = await import('/workspace/workspaceDriver.js');
    const { createTextOperation } = await import('/operations/textOperation.js');
    const { appendSculptStroke } = await import('/operations/sculptOperation.js');
    const ops = workspace.state.operations;
    ops.push(Object.assign(createTextOperation({ id: 'text-1', text: 'QUILL', mode: 'relief', fontFamily: 'Arial', x: 0.3, y: 0.3, size: 0.1 }), { heightMm: 0.5 }));
    ops.push(Object.assign(createTextOperation({ id: 'text-2', text: 'MERE', mode: 'engrave', fontFamily: 'Arial', x: 0.7, y: 0.7, size: 0.1 }), { heightMm: 0.5 }));
    for (let k = 0; k < 2; k += 1) {
      const n = 256 * 256;
      const depth = new Float32Array(n);
      const contentMask = new Float32Array(n);
      for (let i = 0; i < n; i += 1) {
        const r = Math.hypot((i % 256) / 256 - 0.5, Math.floor(i / 256) / 256 - 0.5);
        depth[i] = 0.5 + 0.5 * Math.cos(r * (20 + k));
        contentMask[i] = Math.min(1, Math.max(0, (0.45 - r) * 20));
      }
      const id = `asset-${3 + k}`;
      ops.push({ id, type: 'depthAsset', enabled: true, assetId: id, assetFile: `assets/${id}.png`, cx: 0.2 + 0.5 * k, cy: 0.5, scale: 0.2,
        imageData: { width: 256, height: 256, depth, alpha: new Float32Array(n).fill(1), contentMask } });
    }
    const sculpt = workspace.getSculptOperation();
    for (let i = 0; i < 1000; i += 1) {
      appendSculptStroke(sculpt, { strokeId: 1 + Math.floor(i / 50), x: 400 + (i % 50) * 40, y: 600 + Math.floor(i / 50) * 120, delta: 0.02, radius: 60,
        mode: 'push', hardness: 'medium', surfaceAware: true, surfaceDepthThreshold: 0.3, surfaceDepthScale: 52.5 });
    }
    workspace.markDepthDirty();
    await workspace.renderAll();
    window.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__longTasks.push({ start: entry.startTime, duration: entry.duration });
    }).observe({ type: 'longtask' });
  });
  return page;
}

/**
 * Waits until the 3D preview's frames are drawn and no task has held the page for 20 ms in the last two
 * seconds: the relief statistics that the last render started have ended, so their slices are not
 * counted as the save's.
 */
async function quiet(page) {
  await waitForPreviewDrawn(page);
  await waitForCalmPage(page, { calmMs: 2000, limitMs: 120000 });
}

/** File > Save to "Project saved as …": { ms, longestTask } from the click until the page is quiet again. */
async function save(page) {
  await quiet(page);
  await page.click('#file-menu-trigger');
  await page.evaluate(() => {
    window.__longTasks.length = 0;
    document.getElementById('file-menu-save-project').addEventListener('click', () => { window.__saveStart = performance.now(); }, { capture: true, once: true });
  });
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: 300000 }), page.click('#file-menu-save-project')]);
  const ms = await page.evaluate(() => new Promise((resolve, reject) => {
    const status = document.getElementById('status-text');
    const saved = () => /^Project saved as /.test(status.textContent);
    const done = () => resolve(performance.now() - window.__saveStart);
    if (saved()) { done(); return; }
    const timer = setTimeout(() => reject(new Error(`not saved; status: ${status.textContent}`)), 300000);
    new MutationObserver((_, observer) => {
      if (saved()) { observer.disconnect(); clearTimeout(timer); done(); }
    }).observe(status, { childList: true, characterData: true, subtree: true });
  }));
  await download.delete();
  await quiet(page);
  // From the save's own click on: the task that opened the menu is the menu's.
  const longestTask = await page.evaluate(() => Math.max(0, ...window.__longTasks.filter((task) => task.start >= window.__saveStart).map((task) => task.duration)));
  return { ms, longestTask };
}

function encodeBaseAlone(page) {
  return page.evaluate(async () => {
    const { workspace } = await import('/workspace/workspaceDriver.js');
    const { encodePng8Grayscale } = await import('/core/exportPng8.js');
    const { rawOriginalBaseDepth: depth, originalBaseWidth: width, originalBaseHeight: height } = workspace.state;
    const start = performance.now();
    await encodePng8Grayscale(depth, width, height, { stable: true });
    return performance.now() - start;
  });
}

// As in the loading bench: SwiftShader compositing, so a WebGL frame is not read back on the page's thread.
const harness = await startHarness({ gpu: 'swiftshader' });
try {
  const page = await openProject(harness);
  const saves = [];
  const encodes = [];
  let longest = 0;
  for (let run = 0; run < RUNS; run += 1) {
    const one = await save(page);
    saves.push(one.ms);
    longest = Math.max(longest, one.longestTask);
    await quiet(page);
    encodes.push(await encodeBaseAlone(page));
  }
  console.log(`  saves ${saves.map((ms) => ms.toFixed(0)).join(', ')} ms; encodes ${encodes.map((ms) => ms.toFixed(0)).join(', ')} ms`);
  report(`project save ${SIZE}² (two texts, two assets, 1000 samples; File > Save to "Project saved as"), median of ${RUNS}, vs the base map's PNG encode alone`,
    median(saves), median(encodes), `(target ≤ ${TARGET}×)`);
  console.log(`  longest main-thread task from the click until the page is quiet: ${longest.toFixed(0)} ms (target ≤ ${TASK_TARGET_MS} ms) — ${longest <= TASK_TARGET_MS ? 'met' : 'NOT met'}`);
} finally {
  await harness.close();
}
