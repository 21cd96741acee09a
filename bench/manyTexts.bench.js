// Many large texts at 4096 × 4096 in headless Chromium.
//  1. Opening a project of 25 copies of "ZOE" in Arial at size 0.95 through the File menu, in a fresh
//     browser each time: the renderer's peak memory against the same project with one such text, and
//     the time against 25 × one text's composition (timed in the same page), with the open of the same
//     project without texts beside it.
//  2. The longest step of each stack applier and correction run as steps at 4096².
//  3. A text drawn and read back over its own box against a fresh canvas of that box, fillText and
//     getImageData, and against a drawing and read-back of the whole field.
import { existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import path from 'node:path';
import { startHarness } from '../tests/browser/harness.mjs';
import { grayPng, waitForWorkspaceReady, withTexts } from '../tests/browser/workspacePage.mjs';
import { median, report } from './timing.mjs';

const SIZE = 4096;
const COUNT = 25;
const MEMORY_TARGET = 2;
const TIME_TARGET = 1;
const STEP_TARGET_MS = 8;
const VIEW = { width: 1200, height: 800 };

/** A dome on black ground with some ripple: relief everywhere the texts fall. */
function basePng() {
  const file = path.join(tmpdir(), `quillmere-bench-texts-${SIZE}.png`);
  if (existsSync(file)) return readFileSync(file);
  const buffer = grayPng(SIZE, SIZE, (x, y) => {
    const r = Math.hypot(x / SIZE - 0.5, y / SIZE - 0.5);
    return r < 0.48 ? Math.round(40 + 150 * Math.cos((r / 0.48) * (Math.PI / 2)) + 10 * Math.sin(x / 29) * Math.cos(y / 37)) : 0;
  });
  writeFileSync(file, buffer);
  return buffer;
}

// Peak resident memory (kB) of the renderers among this process's descendants: each browser is fresh.
function rendererPeakKb() {
  const parent = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      parent.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* gone meanwhile */ }
  }
  const ours = (pid) => {
    for (let p = pid; p > 1; p = parent.get(p) ?? 0) if (p === process.pid) return true;
    return false;
  };
  let peak = 0;
  for (const pid of parent.keys()) {
    if (pid === process.pid || !ours(pid)) continue;
    try {
      if (!readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('--type=renderer')) continue;
      const hwm = /VmHWM:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
      if (hwm) peak = Math.max(peak, Number(hwm[1]));
    } catch { /* gone meanwhile */ }
  }
  return peak;
}

async function fileMenu(page, item) {
  await page.click('#file-menu-trigger');
  await page.click(item);
}

/** Resolves with the ms from the chooser's change event to the status text. */
function untilStatus(page, text) {
  return page.evaluate((expected) => new Promise((resolve) => {
    const status = document.getElementById('status-text');
    const done = () => resolve(performance.now() - window.__changeAt);
    if (status.textContent === expected) { done(); return; }
    new MutationObserver((_, observer) => {
      if (status.textContent === expected) { observer.disconnect(); done(); }
    }).observe(status, { childList: true, characterData: true, subtree: true });
  }), text);
}

async function freshWorkspace() {
  const harness = await startHarness();
  const page = await harness.newPage(VIEW);
  await waitForWorkspaceReady(page);
  await page.evaluate(() => document.addEventListener('change', () => { window.__changeAt = performance.now(); }, { capture: true }));
  return { harness, page };
}

/** The project saved with one text on the 4096² map. */
async function savedProject() {
  const { harness, page } = await freshWorkspace();
  try {
    await page.setInputFiles('#depth-input', { name: 'dome.png', mimeType: 'image/png', buffer: basePng() });
    await untilStatus(page, `Loaded dome.png (${SIZE} × ${SIZE}).`);
    await page.click('#mode-text');
    await page.fill('#text-basic-value', 'ZOE');
    await page.click('#add-basic-text');
    await untilStatus(page, 'Text added.');
    const [download] = await Promise.all([page.waitForEvent('download', { timeout: 600000 }), fileMenu(page, '#file-menu-save-project')]);
    return readFileSync(await download.path());
  } finally {
    await harness.close();
  }
}

/** Opens a project in a fresh browser: { ms, peakMb, oneTextMs } (the last only when asked). */
async function openInFreshBrowser(name, bytes, { timeOneText = false } = {}) {
  const { harness, page } = await freshWorkspace();
  try {
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), fileMenu(page, '#file-menu-open-project')]);
    const opened = untilStatus(page, `Opened ${name}.`);
    await chooser.setFiles({ name, mimeType: 'application/zip', buffer: bytes });
    const ms = await opened;
    const peakMb = rendererPeakKb() / 1024;
    let oneTextMs = null;
    if (timeOneText) {
      oneTextMs = await page.evaluate(async () => {
        const { applyTextOperation, clearTextShapes } = await import('/operations/textOperation.js');
        const { state } = (await import('/workspace/workspaceDriver.js')).workspace;
        const op = state.operations.find((o) => o.type === 'text');
        const working = new Float32Array(state.baseDepth.length);
        const times = [];
        for (let i = 0; i < 4; i += 1) {
          clearTextShapes();
          working.set(state.baseDepth);
          const start = performance.now();
          applyTextOperation(null, working, state.width, state.height, op, state.zHeightMm);
          times.push(performance.now() - start);
        }
        return times.slice(1).sort((a, b) => a - b)[1];
      });
    }
    return { ms, peakMb, oneTextMs };
  } finally {
    await harness.close();
  }
}

async function openFigures() {
  const saved = await savedProject();
  const files = { none: withTexts(saved, 0), one: withTexts(saved, 1), many: withTexts(saved, COUNT) };
  const runs = { none: [], one: [], many: [] };
  for (let round = 0; round < 2; round += 1) {
    for (const key of ['none', 'one', 'many']) runs[key].push(await openInFreshBrowser(`${key}.zqr`, files[key], { timeOneText: key === 'one' }));
  }
  const ms = (key) => median(runs[key].map((r) => r.ms));
  const peak = (key) => median(runs[key].map((r) => r.peakMb));
  const oneText = median(runs.one.map((r) => r.oneTextMs));
  console.log(`opening at ${SIZE}²: no text ${ms('none').toFixed(0)} ms, ${peak('none').toFixed(0)} MB; one text ${ms('one').toFixed(0)} ms, ` +
    `${peak('one').toFixed(0)} MB; ${COUNT} texts ${ms('many').toFixed(0)} ms, ${peak('many').toFixed(0)} MB (renderer peak resident memory, median of 2 fresh browsers)`);
  const memoryRatio = peak('many') / peak('one');
  console.log(`peak memory of ${COUNT} texts against one: ${memoryRatio.toFixed(2)}× (target ≤ ${MEMORY_TARGET}×) — ${memoryRatio <= MEMORY_TARGET ? 'met' : 'NOT met'}`);
  report(`${COUNT}-text open, all of it, against ${COUNT} × one text's composition (${oneText.toFixed(0)} ms)`, ms('many'), COUNT * oneText, `(target ≤ ${TIME_TARGET}×)`);
  report(`${COUNT}-text open less the open without texts, against ${COUNT} × one text's composition`, ms('many') - ms('none'), COUNT * oneText, `(target ≤ ${TIME_TARGET}×)`);
}

async function stepFigures() {
  const harness = await startHarness();
  try {
    const page = await harness.newBlankPage({ width: 200, height: 200 });
    const rows = await page.evaluate(async (W) => {
      const text = await import('/operations/textOperation.js');
      const asset = await import('/operations/depthAssetOperation.js');
      const corrections = await import('/core/reliefCorrections.js');
      const cleanup = await import('/core/reliefCleanup.js');
      const H = W;
      const base = new Float32Array(W * H);
      for (let y = 0; y < H; y += 1) {
        for (let x = 0; x < W; x += 1) base[y * W + x] = Math.max(0, 0.8 - Math.hypot(x - W / 2, y - H / 2) / (W * 0.4)) + ((x * 7 + y * 13) % 17) / 2000;
      }
      const working = new Float32Array(base.length);
      // Each step timed on its own; the longest with the progress it began and ended at.
      const steps = (make) => {
        const generator = make();
        const times = [];
        let from = 0;
        let t = performance.now();
        for (;;) {
          const { done, value } = generator.next();
          const now = performance.now();
          times.push({ ms: now - t, from, to: done ? 1 : value });
          t = now;
          if (done) break;
          if (typeof value === 'number') from = value;
        }
        const total = times.reduce((s, x) => s + x.ms, 0);
        times.sort((a, b) => b.ms - a.ms);
        // Where the longest began and ended, as the progress yielded (a pause without a figure reads "–").
        const at = (v) => (typeof v === 'number' ? v.toFixed(2) : '–');
        const fmt = (x) => `${x.ms.toFixed(1)} ms (${at(x.from)}→${at(x.to)})`;
        const p95 = times[Math.floor(times.length * 0.05)].ms;
        return { count: times.length, total, longest: times[0].ms, detail: `${fmt(times[0])}, next ${fmt(times[1] ?? times[0])}, 95th percentile ${p95.toFixed(1)} ms` };
      };
      const out = [];
      const textOp = (mode) => Object.assign(text.createTextOperation({ id: 'text-1', text: 'ZOE', fontFamily: 'Arial', mode, x: 0.5, y: 0.5, size: 0.95, intensity: 1, feather: 0.04 }), { heightMm: 1 });
      for (const mode of ['relief', 'engrave', 'overlayFlat']) {
        const op = textOp(mode);
        text.clearTextShapes();
        working.set(base);
        out.push([`text "ZOE" 0.95, ${mode}, drawn`, steps(() => text.applyTextOperationSteps(null, working, W, H, op, 4))]);
        working.set(base);
        out.push([`text "ZOE" 0.95, ${mode}, kept`, steps(() => text.applyTextOperationSteps(null, working, W, H, op, 4))]);
      }
      const ring = Object.assign(text.createTextCircularOperation({ id: 'text-2', text: 'AROUND THE RING', fontFamily: 'Arial', mode: 'engrave', cx: 0.5, cy: 0.5, radius: 0.4, fontSize: 0.3, intensity: 1 }), { heightMm: 1 });
      text.clearTextShapes();
      working.set(base);
      out.push(['circular text, engrave, drawn', steps(() => text.applyTextOperationSteps(null, working, W, H, ring, 4))]);
      const px = new Uint8ClampedArray(256 * 256 * 4);
      for (let i = 0; i < 256 * 256; i += 1) {
        const r = Math.hypot((i % 256) - 128, (i >> 8) - 128) / 128;
        const g = r < 1 ? Math.round(255 * (1 - r)) : 0;
        px.set([g, g, g, 255], i * 4);
      }
      const image = asset.createDepthAssetImage(px, 256, 256);
      for (const rotation of [0, 30]) {
        const op = Object.assign(asset.createDepthAssetOperation({ id: 'asset-1', imageData: image, cx: 0.5, cy: 0.5, scale: 1.2, rotation, mode: 'relief', intensity: 1, feather: 0.15 }), { heightMm: 1 });
        working.set(base);
        out.push([`depth asset over the whole map, turned ${rotation}°`, steps(() => asset.applyDepthAssetOperationSteps(null, working, W, H, op, 4))]);
      }
      out.push(['improve relief', steps(() => corrections.applyImproveReliefDepthSteps(base, 0.3))]);
      out.push(['relief cleanup', steps(() => cleanup.applyReliefCleanupDepthSteps(base, 'normal', { width: W, height: H }))]);
      out.push(['fit relief to base', steps(() => corrections.applyFitReliefToBaseDepthSteps(base, 0.7, base))]);
      out.push(['recover headroom', steps(() => corrections.applyRecoverHeadroomDepthSteps(base, 0.4))]);
      return out;
    }, SIZE);
    console.log(`longest step at ${SIZE}² (target ≤ ${STEP_TARGET_MS} ms; load average ${loadavg()[0].toFixed(1)} on this machine, so a step may wait its turn):`);
    for (const [name, r] of rows) {
      console.log(`  ${name}: ${r.detail}; ${r.count} steps, ${r.total.toFixed(0)} ms in all — ${r.longest <= STEP_TARGET_MS ? 'met' : 'NOT met'}`);
    }
  } finally {
    await harness.close();
  }
}

async function drawingFigures() {
  const harness = await startHarness();
  try {
    const page = await harness.newBlankPage({ width: 200, height: 200 });
    const figures = await page.evaluate(async (W) => {
      const { drawTextBox, drawTextMask } = await import('/operations/textOperation.js');
      const H = W;
      // About a tenth of the map: "MW" at 0.3 of its side.
      const op = { type: 'text', text: 'MW', fontFamily: 'Arial', x: 0.5, y: 0.5, size: 0.3 };
      const first = drawTextBox(W, H, op);
      const { bounds } = first;
      const { read } = first.frame;
      const fw = read.x1 - read.x0 + 1;
      const fh = read.y1 - read.y0 + 1;
      const fontPx = first.fontPx;
      const time = (fn) => {
        fn();
        const times = [];
        for (let i = 0; i < 7; i += 1) {
          const start = performance.now();
          fn();
          times.push(performance.now() - start);
        }
        return times.sort((a, b) => a - b)[3];
      };
      const ours = time(() => drawTextBox(W, H, op));
      const reference = time(() => {
        const context = new OffscreenCanvas(fw, fh).getContext('2d', { willReadFrequently: true });
        context.fillStyle = '#fff';
        context.textAlign = 'center';
        context.textBaseline = 'middle';
        context.font = `700 ${fontPx}px "Arial"`;
        context.setTransform(1, 0, 0, 1, -read.x0, -read.y0);
        context.fillText('MW', W / 2, H / 2);
        context.getImageData(0, 0, fw, fh);
      });
      const whole = time(() => drawTextMask(W, H, op));
      const covered = (bounds.maxX - bounds.minX + 1) * (bounds.maxY - bounds.minY + 1);
      return { ours, reference, whole, fw, fh, covered };
    }, SIZE);
    const { ours, reference, whole, fw, fh, covered } = figures;
    console.log(`text drawing at ${SIZE}²: "MW" at 0.3, its letters' box ${(covered / SIZE ** 2 * 100).toFixed(1)} % of the map, read back over ${fw} × ${fh}`);
    report('  drawn and read back over its box, the kept surface cleared there, against a fresh canvas fillText + getImageData of the box', ours, reference);
    report('  the whole-field drawing and read-back, against the same', whole, reference);
  } finally {
    await harness.close();
  }
}

// Arguments pick parts: steps, drawing, open (all by default).
const parts = process.argv.slice(2);
if (parts.length === 0 || parts.includes('steps')) await stepFigures();
if (parts.length === 0 || parts.includes('drawing')) await drawingFigures();
if (parts.length === 0 || parts.includes('open')) await openFigures();
