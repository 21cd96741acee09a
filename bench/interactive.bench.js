// Interactive sculpting on large maps, in headless Chromium: what one new brush sample costs a render,
// whether input is ever held up during and after a drag, how long a map takes from the chooser to
// "Loaded", and how much memory the page keeps per pixel. Each reference is timed in the same page.
import { readFileSync, writeFileSync, existsSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import pngjs from 'pngjs';
import { startHarness } from '../tests/browser/harness.mjs';
import { waitForWorkspaceReady } from '../tests/browser/workspacePage.mjs';
import { median, report, decodeReferenceMs, waitForQuietPage } from './timing.mjs';

const { PNG } = pngjs;

/**
 * An 8-bit gray relief as an engraver would load it: black ground, a dome with ridges and a white
 * plateau at its top, so the range spans 0..1 and brushing inside it leaves the range alone.
 */
function reliefPng(size) {
  const file = path.join(tmpdir(), `quillmere-bench-relief-v2-${size}.png`);
  if (existsSync(file)) return readFileSync(file);
  const png = new PNG({ width: size, height: size, colorType: 0, inputColorType: 0, inputHasAlpha: false });
  const data = Buffer.alloc(size * size);
  for (let y = 0; y < size; y += 1) {
    for (let x = 0; x < size; x += 1) {
      const u = x / size - 0.5;
      const v = y / size - 0.5;
      const r = Math.hypot(u, v);
      let g = r < 0.45 ? 40 + 150 * Math.cos((r / 0.45) * (Math.PI / 2)) + 12 * Math.sin(x / 23) * Math.cos(y / 31) : 0;
      if (r < 0.04) g = 255;
      data[y * size + x] = Math.max(0, Math.min(255, Math.round(g)));
    }
  }
  png.data = data;
  const buffer = PNG.sync.write(png, { colorType: 0, inputColorType: 0, inputHasAlpha: false });
  writeFileSync(file, buffer);
  return buffer;
}

const VIEWPORT = { width: 1200, height: 800 };

async function openPage(harness) {
  const page = await harness.newPage(VIEWPORT);
  await waitForWorkspaceReady(page);
  await page.evaluate(async () => {
    const { workspaceReady } = await import('/workspace/workspaceDriver.js');
    window.__ws = await workspaceReady;
    window.__sculpt = await import('/operations/sculptOperation.js');
  });
  return page;
}

/** Loads the map through the chooser and reports how long it took from the change event to "Loaded". */
async function loadThroughChooser(page, name, buffer, size) {
  await page.evaluate(() => {
    const input = document.getElementById('depth-input');
    window.__loadStart = null;
    input.addEventListener('change', () => { window.__loadStart = performance.now(); window.__file = input.files[0]; }, { capture: true, once: true });
  });
  await page.setInputFiles('#depth-input', { name, mimeType: 'image/png', buffer });
  const expected = `Loaded ${name} (${size} × ${size}).`;
  return page.evaluate((text) => new Promise((resolve) => {
    const status = document.getElementById('status-text');
    const done = () => resolve(performance.now() - window.__loadStart);
    if (status.textContent === text) { done(); return; }
    new MutationObserver((_, observer) => {
      if (status.textContent === text) { observer.disconnect(); done(); }
    }).observe(status, { childList: true, characterData: true, subtree: true });
  }), expected);
}

/** Records `count` samples in drags of 50 across the dome, then renders once. */
function recordSamples(page, count, mode) {
  return page.evaluate(async ([n, tool]) => {
    const ws = window.__ws;
    const { width, height } = ws.state;
    const sculpt = ws.getSculptOperation();
    for (let i = 0; i < n; i += 1) {
      const drag = Math.floor(i / 50);
      const s = i % 50;
      window.__sculpt.appendSculptStroke(sculpt, {
        strokeId: 1000 + drag, x: Math.round(width * 0.25 + s * 6 * (width / 4096)), y: Math.round(height * (0.3 + (drag % 20) * 0.02)),
        delta: 0.02, radius: 70, mode: tool, hardness: 'medium', surfaceAware: true, surfaceDepthThreshold: 0.3, surfaceDepthScale: 52.5,
      });
    }
    ws.markDepthDirty();
    await ws.renderAll();
  }, [count, mode]);
}

/** Adds a relief text over the drag that timeNewSample continues, after the sculpt record, and renders once. */
function addTextOverDrag(page) {
  return page.evaluate(async () => {
    const ws = window.__ws;
    const { createTextOperation } = await import('/operations/textOperation.js');
    ws.getSculptOperation();
    ws.state.operations.push(Object.assign(createTextOperation({
      id: 'text-bench', text: 'QM', mode: 'relief', fontFamily: 'Arial', intensity: 0.6, x: 0.62, y: 0.6, size: 0.2, feather: 0.04,
    }), { heightMm: 0.5 }));
    ws.markDepthDirty();
    await ws.renderAll();
  });
}

/** Median time of one renderWorkspace after one new push sample continuing a drag, and of one `.set`. */
function timeNewSample(page, runs = 21) {
  return page.evaluate(async (count) => {
    const ws = window.__ws;
    const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
    const sculpt = ws.getSculptOperation();
    const times = [];
    const { width, height } = ws.state;
    for (let i = 0; i < count; i += 1) {
      await frame();
      const start = performance.now();
      window.__sculpt.appendSculptStroke(sculpt, {
        strokeId: 1, x: Math.round(width * 0.55 + i * 6), y: Math.round(height * 0.6), delta: 0.05, radius: 70, mode: 'push',
        hardness: 'medium', surfaceAware: true, surfaceDepthThreshold: 0.3, surfaceDepthScale: 52.5,
      });
      ws.markDepthDirty();
      await ws.renderAll();
      times.push(performance.now() - start);
    }
    const source = new Float32Array(width * height).map((_, i) => (i % 977) / 977);
    const target = new Float32Array(width * height);
    const sets = [];
    for (let i = 0; i < count; i += 1) {
      const start = performance.now();
      target.set(source);
      sets.push(performance.now() - start);
    }
    const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
    return { render: median(times), set: median(sets), strokes: sculpt.strokes.length };
  }, runs);
}

/** The longest main-thread task (Long Tasks API) during a 2 s drag on the preview and the 2 s after it. */
async function longestTaskAroundDrag(page) {
  await page.evaluate(() => {
    window.__ws.setInteractionMode('sculpt');
    window.__longTasks = [];
    new PerformanceObserver((list) => { for (const entry of list.getEntries()) window.__longTasks.push(entry.duration); })
      .observe({ type: 'longtask' });
  });
  const box = await page.locator('#mesh-preview-host canvas').boundingBox();
  const cx = box.x + box.width / 2;
  const cy = box.y + box.height / 2;
  await page.mouse.move(cx - 120, cy);
  await page.mouse.down();
  const started = Date.now();
  for (let i = 0; Date.now() - started < 2000; i += 1) {
    await page.mouse.move(cx - 120 + (i % 60) * 4, cy + 40 * Math.sin(i / 9));
    await new Promise((resolve) => setTimeout(resolve, 16));
  }
  await page.mouse.up();
  // The 2 s after, with the pointer resting over the mesh as a user's would.
  const after = Date.now();
  for (let i = 0; Date.now() - after < 2000; i += 1) {
    await page.mouse.move(cx + (i % 2), cy);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return page.evaluate(() => ({
    longest: Math.max(0, ...window.__longTasks),
    count: window.__longTasks.length,
    strokes: window.__ws.getSculptOperation().strokes.length,
  }));
}

// Resident memory of the page's renderer process, from the process table.
function rendererPids() {
  const pids = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const cmdline = readFileSync(`/proc/${entry}/cmdline`, 'utf8');
      if (cmdline.includes('--type=renderer') && !cmdline.includes('--extension-process')) pids.push(Number(entry));
    } catch { /* gone */ }
  }
  return pids;
}

// Null once the process has gone (a spare renderer may exit while the page loads).
function memoryOf(pid) {
  let status;
  try {
    status = readFileSync(`/proc/${pid}/status`, 'utf8');
  } catch {
    return null;
  }
  const kb = (key) => Number(status.match(new RegExp(`${key}:\\s+(\\d+) kB`))[1]) * 1024;
  return { rss: kb('VmRSS'), peak: kb('VmHWM') };
}

function printTarget(name, ratio, target, detail) {
  console.log(`${name}: ${ratio.toFixed(2)}× (${detail}) (target ≤ ${target}×) — ${ratio <= target ? 'met' : 'NOT met'}`);
}

async function sampleBenches() {
  const harness = await startHarness();
  try {
    const figures = {};
    for (const size of [4096, 1024]) {
      const page = await openPage(harness);
      const png = reliefPng(size);
      const loads = [];
      const decodes = [];
      for (let run = 0; run < (size === 4096 ? 5 : 1); run += 1) {
        await waitForQuietPage(page, { meshTimeout: 120000 });
        loads.push(await loadThroughChooser(page, `relief-${size}.png`, png, size));
        await waitForQuietPage(page, { meshTimeout: 120000 });
        decodes.push(await decodeReferenceMs(page));
      }
      if (size === 4096) report('chooser to "Loaded", 8-bit 4096² map, vs createImageBitmap + getImageData', median(loads), median(decodes), '(target ≤ 2.5×)');
      await recordSamples(page, 1000, 'push');
      figures[size] = await timeNewSample(page);
      if (size === 4096) {
        await addTextOverDrag(page);
        figures.text = await timeNewSample(page);
      }
      await page.close();
    }
    const big = figures[4096];
    report('renderWorkspace after one new push sample, 1000 samples recorded, 4096², vs one Float32Array.set', big.render, big.set, '(target ≤ 3×)');
    report('the same under a relief text that comes after the sculpt record, vs one .set', figures.text.render, figures.text.set, '(target ≤ 3×)');
    const small = figures[1024];
    // Independent of the map's size: neither size may cost more than twice the other.
    printTarget('the same at 1024² against 4096², the larger over the smaller', Math.max(big.render, small.render) / Math.min(big.render, small.render), 2,
      `4096² ${big.render.toFixed(1)} ms, 1024² ${small.render.toFixed(1)} ms`);

    const page = await openPage(harness);
    await loadThroughChooser(page, 'relief-4096.png', reliefPng(4096), 4096);
    await recordSamples(page, 4999 - 21, 'smooth');
    const smooth = await timeNewSample(page);
    report(`renderWorkspace after one new push sample, ${smooth.strokes - 1} smooth samples before it (the cap at the last), 4096², vs one .set`, smooth.render, smooth.set, '(target ≤ 4×)');
    await page.close();

  } finally {
    await harness.close();
  }
}

async function dragBench() {
  // With software compositing every WebGL frame is read back on the page's thread, and a SwiftShader
  // frame of the 3D preview takes most of a second: the drag runs with SwiftShader compositing, as a
  // desktop with a graphics card composites, so the figure is the page's own work.
  const harness = await startHarness({ gpu: 'swiftshader' });
  try {
    const page = await openPage(harness);
    await loadThroughChooser(page, 'relief-4096.png', reliefPng(4096), 4096);
    await page.waitForFunction(() => document.querySelector('#mesh-preview-host .mesh-preview-overlay')?.classList.contains('is-hidden'), null, { timeout: 120000 });
    const drag = await longestTaskAroundDrag(page);
    console.log(`longest main-thread task during a 2 s drag and the 2 s after, 4096², SwiftShader compositing: ${drag.longest.toFixed(0)} ms `
      + `(${drag.count} long tasks, ${drag.strokes} samples) (target ≤ 50 ms) — ${drag.longest <= 50 ? 'met' : 'NOT met'}`);
  } finally {
    await harness.close();
  }
}

async function memoryBench() {
  const size = 8192;
  const png = reliefPng(size);
  const harness = await startHarness({ extraArgs: ['--renderer-process-limit=1'] });
  try {
    const page = await openPage(harness);
    const pids = rendererPids();
    const before = new Map(pids.map((pid) => [pid, memoryOf(pid)]).filter(([, memory]) => memory));
    await loadThroughChooser(page, `relief-${size}.png`, png, size);
    // Settled: the refined mesh has landed and nothing else is pending.
    await waitForQuietPage(page, { meshTimeout: 120000 });
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 2000)));
    // What the page holds, not what waits for the collector: collect first.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('HeapProfiler.collectGarbage');
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 1000)));
    const pixels = size * size;
    let pid = null;
    let grown = -Infinity;
    for (const [p, start] of before) {
      const growth = (memoryOf(p)?.rss ?? -Infinity) - start.rss;
      if (growth > grown) { grown = growth; pid = p; }
    }
    const after = memoryOf(pid);
    const held = (after.rss - before.get(pid).rss) / pixels;
    const peak = (after.peak - before.get(pid).rss) / pixels;
    console.log(`resident bytes per pixel held after the first render, 8192², renderer process: ${held.toFixed(1)} `
      + `(reference: the state's four fields, 16) (target ≤ 20) — ${held <= 20 ? 'met' : 'NOT met'}`);
    console.log(`  peak bytes per pixel: ${peak.toFixed(1)} (target ≤ 28) — ${peak <= 28 ? 'met' : 'NOT met'}`);
  } finally {
    await harness.close();
  }
}

const only = process.argv.slice(2);
if (!only.length || only.includes('samples')) await sampleBenches();
if (!only.length || only.includes('drag')) await dragBench();
if (!only.length || only.includes('memory')) await memoryBench();
