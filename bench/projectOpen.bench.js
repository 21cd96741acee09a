// Opening projects and the long edits around them at 4096², in headless Chromium, on the user's path
// (the File menu's chooser, the controls): how long an open takes against its references timed in the
// same run, and the longest main-thread task (Long Tasks API) from the action until the page is quiet.
// The first action on a fresh page and the median of later ones are reported apart.
//
//   node bench/projectOpen.bench.js [replay] [open] [edits]
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import pngjs from 'pngjs';
import { startHarness } from '../tests/browser/harness.mjs';
import { waitForWorkspaceReady } from '../tests/browser/workspacePage.mjs';
import { createProjectModelFromState } from '../web/project/projectStateSnapshot.js';
import { createProjectZipBlob } from '../web/project/projectZipWriter.js';
import { median, waitForCalmPage, waitForPreviewDrawn, waitForSettledStart } from './timing.mjs';

const { PNG } = pngjs;
const SIZE = 4096;
const VIEWPORT = { width: 1200, height: 800 };
const LONG_TASK_TARGET = 50;

/** A smooth relief with mild noise, as a depth map from a scanner or a render would have. */
function reliefPng(size) {
  const png = new PNG({ width: size, height: size, colorType: 0, inputColorType: 0, inputHasAlpha: false });
  const data = Buffer.alloc(size * size);
  let noise = 12345;
  for (let y = 0; y < size; y += 1) {
    for (let x = 0; x < size; x += 1) {
      noise = (noise * 1103515245 + 12345) >>> 0;
      const r = Math.hypot(x / size - 0.5, y / size - 0.5);
      const dome = r < 0.45 ? 40 + 150 * Math.cos((r / 0.45) * (Math.PI / 2)) + 12 * Math.sin(x / 23) * Math.cos(y / 31) : 8;
      data[y * size + x] = Math.max(0, Math.min(255, Math.round(dome + ((noise >>> 24) % 5) - 2)));
    }
  }
  png.data = data;
  return PNG.sync.write(png, { colorType: 0, inputColorType: 0, inputHasAlpha: false });
}

/** A shaded disc on transparent ground, for the depth assets. */
function stampPng(size) {
  const png = new PNG({ width: size, height: size });
  for (let y = 0; y < size; y += 1) {
    for (let x = 0; x < size; x += 1) {
      const r = Math.hypot(x - size / 2 + 0.5, y - size / 2 + 0.5) / (size / 2);
      const gray = Math.round(255 * Math.max(0, 1 - r));
      png.data.set([gray, gray, gray, r < 1 ? 255 : 0], (y * size + x) * 4);
    }
  }
  return PNG.sync.write(png);
}

/** `count` push samples in drags of `perDrag`, `spacing` pixels apart, zig-zagging across the map. */
function samples(count, { radius, spacing, perDrag, live }) {
  const strokes = [];
  const margin = radius + 10;
  const span = SIZE - 2 * margin;
  for (let i = 0; i < count; i += 1) {
    const drag = Math.floor(i / perDrag);
    const along = (i % perDrag) * spacing;
    const row = Math.floor(along / span);
    const x = margin + (row % 2 ? span - (along % span) : along % span);
    const y = margin + ((drag * 97 + row * 211) % span);
    strokes.push({
      strokeId: drag + 1, x: Math.round(x), y: Math.round(y), delta: 0.02, radius, mode: 'push', hardness: 'medium',
      ...(live ? { surfaceAware: true, surfaceDepthThreshold: 0.3, surfaceDepthScale: Math.max(2, radius * 0.75) } : {}),
    });
  }
  return strokes;
}

/** A project file made by the program's own writer. */
async function projectFile(operations, assets = {}) {
  const state = {
    originalFileName: `relief-${SIZE}.png`, originalBaseWidth: SIZE, originalBaseHeight: SIZE, width: SIZE, height: SIZE,
    zHeightMm: 4, baseHeight: 0, baseSurfaceRange: 1, baseMarginPercent: 0, operations,
  };
  const model = createProjectModelFromState(state, { projectName: 'bench' });
  const images = {};
  for (const record of model.operations) if (record.type === 'depthAsset') images[record.assetFile] = new Blob([assets[record.assetId]], { type: 'image/png' });
  const blob = await createProjectZipBlob(model, new Blob([BASE], { type: 'image/png' }), images);
  return Buffer.from(await blob.arrayBuffer());
}

const BASE = reliefPng(SIZE);

// Issue 25's history: 5000 samples at radius 180, each about 250 px from the last.
const longHistory = () => projectFile([{ id: 1, type: 'sculpt', enabled: true, strokes: samples(5000, { radius: 180, spacing: 250, perDrag: 50 }) }]);

// Two texts, two assets and 1000 samples.
function mixedProject() {
  const stamp = stampPng(256);
  return projectFile([
    { id: 1, type: 'sculpt', enabled: true, strokes: samples(1000, { radius: 70, spacing: 6, perDrag: 100 }) },
    { id: 'text-2', type: 'text', enabled: true, text: 'QUILL', mode: 'relief', fontFamily: 'Arial', intensity: 0.6, x: 0.5, y: 0.3, size: 0.12, heightMm: 0.8 },
    { id: 'text-3', type: 'textCircular', enabled: true, text: 'AROUND THE RIM', mode: 'engrave', fontFamily: 'Arial', intensity: 0.6, cx: 0.5, cy: 0.5, radius: 0.4, fontSize: 0.06, heightMm: 0.6 },
    { id: 'asset-4', type: 'depthAsset', enabled: true, assetId: 'stamp-a', cx: 0.25, cy: 0.7, scale: 0.2, mode: 'relief', intensity: 1, heightMm: 1 },
    { id: 'asset-5', type: 'depthAsset', enabled: true, assetId: 'stamp-b', cx: 0.75, cy: 0.7, scale: 0.15, rotation: 30, mode: 'engrave', intensity: 1, heightMm: 0.5 },
  ], { 'stamp-a': stamp, 'stamp-b': stamp });
}

async function openPage(harness) {
  const page = await harness.newPage(VIEWPORT);
  page.on('dialog', (dialog) => dialog.accept());
  await waitForWorkspaceReady(page);
  await waitForSettledStart(page);
  await page.evaluate(async () => {
    window.__ws = await (await import('/workspace/workspaceDriver.js')).workspaceReady;
    window.__longTasks = [];
    new PerformanceObserver((list) => { for (const entry of list.getEntries()) window.__longTasks.push(entry.duration); })
      .observe({ type: 'longtask' });
  });
  return page;
}

/**
 * Waits until the page is quiet: nothing composing or queued, the refined mesh landed and drawn, and for
 * half a second no task has held the page for more than 20 ms.
 */
async function quiet(page) {
  await page.waitForFunction(() => {
    const ws = window.__ws;
    const badge = document.querySelector('#mesh-preview-host .mesh-preview-overlay');
    return !ws.isComposing() && !ws.vars.renderQueued && !(ws.state.baseDepth && ws.state.depthDirty) && (badge?.classList.contains('is-hidden') ?? true);
  }, null, { timeout: 600000, polling: 100 });
  await waitForPreviewDrawn(page);
  await waitForCalmPage(page);
}

/** Runs `act` from a quiet page until the page is quiet again: the status wait's time and the longest task. */
async function measure(page, act, status) {
  await quiet(page);
  await page.evaluate(() => { window.__longTasks.length = 0; });
  const elapsed = await act();
  await page.waitForFunction((text) => document.getElementById('status-text').textContent === text, status, { timeout: 600000, polling: 50 });
  await quiet(page);
  const longest = await page.evaluate(() => Math.max(0, ...window.__longTasks));
  return { elapsed: await elapsed, longest };
}

/** Resolves, in the page, with the time from `window.__start` until the status line reads `text`. */
function statusTime(page, text) {
  return page.evaluate((expected) => new Promise((resolve) => {
    const status = document.getElementById('status-text');
    const done = () => resolve(performance.now() - window.__start);
    if (status.textContent === expected) { done(); return; }
    new MutationObserver((_, observer) => {
      if (status.textContent === expected) { observer.disconnect(); done(); }
    }).observe(status, { childList: true, characterData: true, subtree: true });
  }), text);
}

// The files are picked from disk, as a user picks them: handed over as a buffer, the file would be built
// by the test driver inside the page, on its thread.
const FILES = mkdtempSync(path.join(tmpdir(), 'quillmere-open-bench-'));
function onDisk(name, buffer) {
  const file = path.join(FILES, name);
  writeFileSync(file, buffer);
  return file;
}

/** Picks `name` in a chooser (the File menu's Open Project... or the Load Depth Map button) and times it from the pick to `status`. */
async function pick(page, { chooser, trigger, name, buffer, status }) {
  await page.evaluate((id) => {
    document.getElementById(id).addEventListener('change', () => { window.__start = performance.now(); }, { capture: true, once: true });
  }, chooser);
  const [fileChooser] = await Promise.all([page.waitForEvent('filechooser'), trigger()]);
  await fileChooser.setFiles(onDisk(name, buffer));
  return statusTime(page, status);
}

const openProject = (page, name, buffer) => measure(page, () => pick(page, {
  chooser: 'project-open-input', name, buffer, status: `Opened ${name}.`,
  trigger: async () => { await page.click('#file-menu-trigger'); await page.click('#file-menu-open-project'); },
}), `Opened ${name}.`);

const loadMap = (page, name, buffer) => measure(page, () => pick(page, {
  chooser: 'depth-input', name, buffer, status: `Loaded ${name} (${SIZE} × ${SIZE}).`,
  trigger: () => page.click('#load-depth-map'),
}), `Loaded ${name} (${SIZE} × ${SIZE}).`);

/** Sculpt mode and the sculpt panel's History group, where Undo Stroke is. */
async function openHistory(page) {
  await page.click('#mode-sculpt');
  const history = page.locator('#panel-sculpt [data-accordion-group="history"]');
  if (!(await history.evaluate((group) => group.classList.contains('is-open')))) await history.locator('> .accordion-toggle').click();
}

function verdict(value, target) {
  return value <= target ? 'met' : 'NOT met';
}

function printRatio(name, ours, reference, target) {
  const ratio = ours / reference;
  console.log(`${name}: ${ratio.toFixed(2)}× (ours ${ours.toFixed(0)} ms, reference ${reference.toFixed(0)} ms) (target ≤ ${target}×) — ${verdict(ratio, target)}`);
}

function printLongest(name, longest) {
  console.log(`  longest main-thread task, ${name}: ${longest.toFixed(0)} ms (target ≤ ${LONG_TASK_TARGET} ms) — ${verdict(longest, LONG_TASK_TARGET)}`);
}

/** Opens `file` on a fresh page, then `later` more times on it: { first, later: [...] }. */
async function opens(harness, name, file, later) {
  const page = await openPage(harness);
  const first = await openProject(page, name, file);
  const rest = [];
  for (let i = 0; i < later; i += 1) rest.push(await openProject(page, name, file));
  return { page, first, rest };
}

async function replayBench(harness) {
  const file = await longHistory();
  const { page, first, rest } = await opens(harness, 'history.zqr', file, 2);
  // The reference: the same replay in one synchronous call, on a copy of the opened base.
  const replays = [];
  for (let i = 0; i < 2; i += 1) {
    replays.push(await page.evaluate(async () => {
      const { applySculptOperation } = await import('/operations/sculptOperation.js');
      const { state } = window.__ws;
      const field = state.baseDepth.slice();
      const start = performance.now();
      applySculptOperation(null, field, state.width, state.height, state.operations.find((op) => op.type === 'sculpt'));
      return performance.now() - start;
    }));
  }
  const replay = median(replays);
  console.log('Project open, 5000 samples at radius 180 about 250 px apart, 4096², against the same replay in one synchronous call:');
  printRatio('  first open on a fresh page', first.elapsed, replay, 1.3);
  printRatio('  median of later opens', median(rest.map((r) => r.elapsed)), replay, 1.3);
  printLongest('first open', first.longest);
  printLongest('later opens', Math.max(...rest.map((r) => r.longest)));

  // Undo and the cap on that history: each replays every sample.
  await openHistory(page);
  const undo = await measure(page, () => page.click('#undo-stroke'), 'Last sculpt stroke undone.');
  printLongest('an undo replaying 4950 samples at radius 180', undo.longest);
  const cap = await measure(page, () => page.evaluate(async () => {
    const ws = window.__ws;
    const { appendSculptStroke } = await import('/operations/sculptOperation.js');
    const sculpt = ws.getSculptOperation();
    while (sculpt.strokes.length < 5000) appendSculptStroke(sculpt, { ...sculpt.strokes.at(-1), strokeId: 9000, x: 600 });
    appendSculptStroke(sculpt, { ...sculpt.strokes.at(-1), strokeId: 9001, x: 700 });
    ws.markDepthDirty();
    ws.queueRender('Sculpting live depth...');
  }), 'Sculpting live depth...');
  printLongest('a sample past the 5000-sample cap, replaying the rest', cap.longest);
  await page.close();
}

async function openBench(harness) {
  const file = await mixedProject();
  const opened = await opens(harness, 'mixed.zqr', file, 3);
  const mapPage = await openPage(harness);
  const firstLoad = await loadMap(mapPage, `relief-${SIZE}.png`, BASE);
  const loads = [];
  for (let i = 0; i < 3; i += 1) loads.push(await loadMap(mapPage, `relief-${SIZE}.png`, BASE));
  console.log('Project open, two texts, two assets and 1000 samples, 4096², against loading its base map alone:');
  printRatio('  first on a fresh page', opened.first.elapsed, firstLoad.elapsed, 1.5);
  printRatio('  median of later ones', median(opened.rest.map((r) => r.elapsed)), median(loads.map((r) => r.elapsed)), 1.5);
  printLongest('first open', opened.first.longest);
  printLongest('later opens', Math.max(...opened.rest.map((r) => r.longest)));
  printLongest('first map load', firstLoad.longest);
  printLongest('later map loads', Math.max(...loads.map((r) => r.longest)));
  await opened.page.close();
  await mapPage.close();
}

async function editsBench(harness) {
  const page = await openPage(harness);
  await loadMap(page, `relief-${SIZE}.png`, BASE);
  const control = (selector, value, status) => measure(page, () => page.evaluate(([sel, v]) => {
    const input = document.querySelector(sel);
    input.value = v;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  }, [selector, value]), status);
  await page.click('#tab-scale');
  const margin = await control('#black-space-percent', '10', 'Black space updated.');
  printLongest('a margin change to 10 %, 4096² map', margin.longest);
  await control('#black-space-percent', '0', 'Black space updated.');
  await openProject(page, 'mixed.zqr', await mixedProject());
  await page.click('#tab-scale');
  const scale = await control('#base-height-mm', '0.1', 'Scale updated.');
  printLongest('a base elevation change, two texts, two assets and 1000 samples', scale.longest);
  await openHistory(page);
  const undo = await measure(page, () => page.click('#undo-stroke'), 'Last sculpt stroke undone.');
  printLongest('an undo in that project', undo.longest);
  await page.close();
}

const only = process.argv.slice(2);
// Software compositing reads every WebGL frame back on the page's thread, which would dwarf the page's
// own work: as in the interactive bench's drag, the frames are composited by SwiftShader.
const harness = await startHarness({ gpu: 'swiftshader' });
try {
  if (!only.length || only.includes('replay')) await replayBench(harness);
  if (!only.length || only.includes('open')) await openBench(harness);
  if (!only.length || only.includes('edits')) await editsBench(harness);
} finally {
  await harness.close();
}
