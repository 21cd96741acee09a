// The 3D preview's share of the page's main-thread tasks at 4096², in headless Chromium through the
// workspace: the first map load on a fresh page, a later load, a project open, a margin change and a
// scale change. Each action is traced with the JavaScript sampler; a task's preview time is the time
// its samples spend under the preview's modules and the 3D library (uploads, draws and the context
// included, as they are called from there); the same share of the task's thread time is given beside
// it, since on a loaded machine a task's wall time also holds waits for a core.
// SwiftShader compositing, as a desktop with a graphics card composites: software compositing
// (PREVIEW_TASKS_GPU=off) reads every WebGL frame back on the page's thread, seconds a frame at 4096².
// PREVIEW_TASKS_DETAIL=1 lists where the longest preview share went.
import pngjs from 'pngjs';
import { startHarness } from '../tests/browser/harness.mjs';
import { waitForWorkspaceReady } from '../tests/browser/workspacePage.mjs';
import { waitForCalmPage, waitForSettledStart } from './timing.mjs';

const { PNG } = pngjs;
const SIZE = 4096;
const TARGET_MS = 50;
const PREVIEW_SCRIPTS = /\/(core\/(meshPreview|meshPreviewGeometry|meshPreviewUpload|meshRefiner|slabPicking|simpleOrbitControls)|vendor\/three\.(module|core))\.js/;
const CATEGORIES = ['toplevel', 'devtools.timeline', 'disabled-by-default-devtools.timeline', 'disabled-by-default-v8.cpu_profiler'];

/** An 8-bit gray dome with ridges, so both builds have relief everywhere. */
function reliefPng(size, phase) {
  const png = new PNG({ width: size, height: size, colorType: 0, inputColorType: 0, inputHasAlpha: false });
  const data = Buffer.alloc(size * size);
  for (let y = 0; y < size; y += 1) {
    for (let x = 0; x < size; x += 1) {
      const r = Math.hypot(x / size - 0.5, y / size - 0.5);
      const g = r < 0.45 ? 40 + 150 * Math.cos((r / 0.45) * (Math.PI / 2)) + 12 * Math.sin(x / 23 + phase) * Math.cos(y / 31) : 0;
      data[y * size + x] = Math.max(0, Math.min(255, Math.round(g)));
    }
  }
  png.data = data;
  return PNG.sync.write(png, { colorType: 0, inputColorType: 0, inputHasAlpha: false });
}

const waitForStatus = (page, text) => page.waitForFunction(
  (expected) => document.getElementById('status-text').textContent === expected, text, { timeout: 300000 });

/** The number of the mesh on screen and whether it is refined (null before the first). */
function shownMesh(page) {
  return page.evaluate(async () => {
    const { workspace } = await import('/workspace/workspaceDriver.js');
    const geometry = workspace.state.meshPreview?.getRaycastContext().mesh?.geometry;
    return geometry ? { build: geometry.userData.build, quality: geometry.userData.quality } : null;
  });
}

/** A refined mesh other than `before` is shown, its badge is hidden, and no task has held the page for 500 ms. */
async function quiet(page, before = undefined) {
  for (const deadline = Date.now() + 300000; ;) {
    const shown = await shownMesh(page);
    const landed = before === undefined || (shown?.quality === 'refined' && shown.build !== before?.build);
    const hidden = await page.evaluate(() => document.querySelector('#mesh-preview-host .mesh-preview-overlay')?.classList.contains('is-hidden') ?? true);
    if (landed && hidden) break;
    if (Date.now() > deadline) throw new Error('the refined mesh did not land');
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  await waitForCalmPage(page, { limitMs: 60000 });
}

/**
 * Per main-thread task of the page's renderer: its length, the time its samples spent under the preview
 * and that time's share of the task's thread time, in ms. Samples are attributed to the task whose span
 * holds them.
 */
function previewShares(traceEvents) {
  const profiles = new Map(); // pid:tid of the sampled thread → { start, nodes, samples, deltas }
  for (const event of traceEvents) {
    if (event.name === 'Profile') {
      profiles.set(event.id, { pid: event.pid, tid: event.tid, start: event.args.data.startTime, nodes: new Map(), samples: [], deltas: [] });
    } else if (event.name === 'ProfileChunk') {
      const profile = profiles.get(event.id);
      const data = event.args.data;
      for (const node of data.cpuProfile?.nodes ?? []) profile.nodes.set(node.id, node);
      profile.samples.push(...(data.cpuProfile?.samples ?? []));
      profile.deltas.push(...(data.timeDeltas ?? []));
    }
  }
  const mainThreads = new Set(traceEvents
    .filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args.name === 'CrRendererMain')
    .map((e) => `${e.pid}:${e.tid}`));
  const results = [];
  for (const profile of profiles.values()) {
    if (!mainThreads.has(`${profile.pid}:${profile.tid}`) || profile.samples.length === 0) continue;
    const underPreview = new Map();
    const isPreview = (id) => {
      if (underPreview.has(id)) return underPreview.get(id);
      const node = profile.nodes.get(id);
      const value = Boolean(node) && (PREVIEW_SCRIPTS.test(node.callFrame.url ?? '') || (node.parent !== undefined && isPreview(node.parent)));
      underPreview.set(id, value);
      return value;
    };
    const times = [];
    let t = profile.start;
    for (const delta of profile.deltas) { t += delta; times.push(t); }
    const tasks = traceEvents
      .filter((e) => e.ph === 'X' && e.pid === profile.pid && e.tid === profile.tid && (e.name === 'RunTask' || e.name === 'ThreadControllerImpl::RunTask'))
      .sort((a, b) => a.ts - b.ts);
    let s = 0;
    for (const task of tasks) {
      const end = task.ts + task.dur;
      while (s < times.length && times[s] < task.ts) s += 1;
      let preview = 0;
      const where = new Map();
      for (let k = s; k < times.length && times[k] < end; k += 1) {
        if (!isPreview(profile.samples[k])) continue;
        const span = (k + 1 < times.length ? Math.min(times[k + 1], end) : end) - times[k];
        preview += span;
        const frame = profile.nodes.get(profile.samples[k]).callFrame;
        const name = `${frame.functionName || '(anonymous)'} ${(frame.url ?? '').replace(/^.*\//, '')}:${frame.lineNumber + 1}`;
        where.set(name, (where.get(name) ?? 0) + span);
      }
      const onCpu = task.dur > 0 ? (preview * Math.min(1, (task.tdur ?? task.dur) / task.dur)) : 0;
      results.push({ task: task.dur / 1000, preview: preview / 1000, onCpu: onCpu / 1000, where });
    }
  }
  return results;
}

/** Runs `action` under a trace until the page is quiet again; the longest preview shares (wall, thread) and the longest task. */
async function traced(page, action) {
  const browser = page.context().browser();
  await quiet(page);
  const before = await shownMesh(page);
  await browser.startTracing(page, { categories: CATEGORIES });
  await action();
  await quiet(page, before);
  const trace = JSON.parse((await browser.stopTracing()).toString('utf8'));
  const shares = previewShares(trace.traceEvents ?? trace);
  const worst = shares.reduce((a, b) => (b.preview > a.preview ? b : a), { task: 0, preview: 0 });
  if (process.env.PREVIEW_TASKS_DETAIL) {
    const top = [...(worst.where ?? new Map())].sort((a, b) => b[1] - a[1]).slice(0, 10);
    for (const [name, us] of top) console.log(`    ${(us / 1000).toFixed(1)} ms  ${name}`);
  }
  return { preview: worst.preview, onCpu: Math.max(0, ...shares.map((s) => s.onCpu)), longestTask: Math.max(0, ...shares.map((s) => s.task)) };
}

async function loadThroughChooser(page, name, buffer) {
  await page.setInputFiles('#depth-input', { name, mimeType: 'image/png', buffer });
  await waitForStatus(page, `Loaded ${name} (${SIZE} × ${SIZE}).`);
}

async function saveProject(page) {
  const [download] = await Promise.all([
    page.waitForEvent('download', { timeout: 300000 }),
    (async () => { await page.click('#file-menu-trigger'); await page.click('#file-menu-save-project'); })(),
  ]);
  const { readFile } = await import('node:fs/promises');
  return readFile(await download.path());
}

async function openProject(page, name, bytes) {
  const [chooser] = await Promise.all([
    page.waitForEvent('filechooser'),
    (async () => { await page.click('#file-menu-trigger'); await page.click('#file-menu-open-project'); })(),
  ]);
  await chooser.setFiles({ name, mimeType: 'application/zip', buffer: bytes });
  await waitForStatus(page, `Opened ${name}.`);
}

function setRange(page, selector, value) {
  return page.evaluate(([sel, v]) => {
    const input = document.querySelector(sel);
    input.value = v;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  }, [selector, value]);
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

function line(name, runs) {
  const shares = runs.map((r) => r.preview);
  const worst = Math.max(...shares);
  const verdict = median(shares) <= TARGET_MS ? 'met' : 'NOT met';
  console.log(`${name}: longest preview share of a task, median of ${runs.length} ${median(shares).toFixed(0)} ms (worst ${worst.toFixed(0)} ms; `
    + `in thread time ${median(runs.map((r) => r.onCpu)).toFixed(0)} ms; longest task of the action, median `
    + `${median(runs.map((r) => r.longestTask)).toFixed(0)} ms) (target ≤ ${TARGET_MS} ms) — ${verdict}`);
}

const RUNS = Number(process.env.PREVIEW_TASKS_RUNS ?? 3);
const harness = await startHarness({ gpu: process.env.PREVIEW_TASKS_GPU ?? 'swiftshader' });
try {
  const first = reliefPng(SIZE, 0);
  const second = reliefPng(SIZE, 1.7);
  const names = [
    `first map load on a fresh page, ${SIZE}²`,
    `later map load, ${SIZE}²`,
    `project open, ${SIZE}²`,
    `margin on (10 %), ${SIZE}² to ${Math.round(SIZE * 1.2)}²`,
    `scale change (relief height 4 → 6 mm), ${Math.round(SIZE * 1.2)}²`,
  ];
  const figures = names.map(() => []);
  for (let run = 0; run < RUNS; run += 1) {
    const page = await harness.newPage({ width: 1200, height: 800 });
    await waitForWorkspaceReady(page);
    await waitForSettledStart(page);
    figures[0].push(await traced(page, () => loadThroughChooser(page, 'first.png', first)));
    figures[1].push(await traced(page, () => loadThroughChooser(page, 'second.png', second)));
    const project = await saveProject(page);
    figures[2].push(await traced(page, () => openProject(page, 'second.zqr', project)));
    figures[3].push(await traced(page, async () => {
      await setRange(page, '#black-space-percent', '10');
      await waitForStatus(page, 'Black space updated.');
    }));
    figures[4].push(await traced(page, () => setRange(page, '#z-height-mm', '6')));
    await page.context().close();
  }
  names.forEach((name, k) => line(name, figures[k]));
} finally {
  await harness.close();
}
