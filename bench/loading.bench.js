// Loading a 4096² map through the chooser, in headless Chromium, as a user does: an 8-bit gray PNG, an
// RGB photo PNG, a JPEG and a 16-bit PNG. For each, the time from the chooser's change event to
// "Loaded …" against the browser's own decode of the same file (createImageBitmap, then getImageData)
// timed in the same page, the first load on a fresh page apart from the median of the later ones, and
// the longest main-thread task (Long Tasks API) during each load and after it, until the page is quiet.
import { statSync } from 'node:fs';
import path from 'node:path';
import { startHarness } from '../tests/browser/harness.mjs';
import { waitForWorkspaceReady } from '../tests/browser/workspacePage.mjs';
import { grayPng16, grayPng8, jpeg, rgbPng } from './benchImages.mjs';
import { median, report, decodeReferenceMs, waitForQuietPage, waitForSettledStart } from './timing.mjs';

const SIZE = 4096;
const LATER_LOADS = 4;
const TARGET = 2;
const TASK_TARGET_MS = 50;

async function openPage(harness) {
  const page = await harness.newPage({ width: 1200, height: 800 });
  await waitForWorkspaceReady(page);
  await waitForSettledStart(page);
  await page.evaluate(() => {
    window.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__longTasks.push({ start: entry.startTime, duration: entry.duration });
    }).observe({ type: 'longtask' });
  });
  return page;
}

/**
 * Chooser to "Loaded": { ms, longestTask, longestAfter }: the longest task that overlaps the load (change
 * event to status), and the longest of the work the load leaves running once "Loaded" shows (the refined
 * mesh, the diagnostics), until the page is quiet.
 */
async function loadThroughChooser(page, file) {
  await page.evaluate(() => {
    const input = document.getElementById('depth-input');
    window.__loadStart = null;
    input.addEventListener('change', () => {
      window.__loadStart = performance.now();
      window.__file = input.files[0];
    }, { capture: true, once: true });
  });
  await page.setInputFiles('#depth-input', file);
  const expected = `Loaded ${path.basename(file)} (${SIZE} × ${SIZE}).`;
  const ms = await page.evaluate((text) => new Promise((resolve, reject) => {
    const status = document.getElementById('status-text');
    const done = () => {
      window.__loadEnd = performance.now();
      resolve(window.__loadEnd - window.__loadStart);
    };
    if (status.textContent === text) { done(); return; }
    const timer = setTimeout(() => reject(new Error(`no "${text}"; status: ${status.textContent}`)), 180000);
    new MutationObserver((_, observer) => {
      if (status.textContent === text) { observer.disconnect(); clearTimeout(timer); done(); }
    }).observe(status, { childList: true, characterData: true, subtree: true });
  }), expected);
  await waitForQuietPage(page);
  const { during, after } = await page.evaluate(() => {
    const tasks = window.__longTasks.splice(0);
    const longest = (list) => Math.max(0, ...list.map((task) => task.duration));
    const overlaps = (task) => task.start < window.__loadEnd && task.start + task.duration > window.__loadStart;
    return {
      during: longest(tasks.filter(overlaps)),
      after: longest(tasks.filter((task) => task.start >= window.__loadEnd)),
    };
  });
  return { ms, longestTask: during, longestAfter: after };
}

async function encodeJpegInPage(harness, png) {
  const page = await harness.newBlankPage();
  try {
    const b64 = await page.evaluate(async (source) => {
      const bytes = Uint8Array.from(atob(source), (c) => c.charCodeAt(0));
      const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
      const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
      canvas.getContext('2d').drawImage(bitmap, 0, 0);
      const blob = await canvas.convertToBlob({ type: 'image/jpeg', quality: 0.92 });
      const out = new Uint8Array(await blob.arrayBuffer());
      let text = '';
      for (let i = 0; i < out.length; i += 0x8000) text += String.fromCharCode(...out.subarray(i, i + 0x8000));
      return btoa(text);
    }, Buffer.from(png).toString('base64'));
    return Buffer.from(b64, 'base64');
  } finally {
    await page.close();
  }
}

// With software compositing every changed WebGL frame is read back on the page's thread, a second or
// more a frame on SwiftShader; SwiftShader compositing hands it over as a desktop's graphics card does,
// so the longest task is the page's own work.
const harness = await startHarness({ gpu: 'swiftshader' });
try {
  const formats = [
    { label: '8-bit gray PNG', file: grayPng8(SIZE) },
    { label: 'RGB photo PNG', file: rgbPng(SIZE) },
    { label: 'JPEG', file: await jpeg(SIZE, (png) => encodeJpegInPage(harness, png)) },
    { label: '16-bit gray PNG', file: grayPng16(SIZE) },
  ];
  let worstTask = 0;
  for (const format of formats) {
    const page = await openPage(harness);
    const first = await loadThroughChooser(page, format.file);
    const firstReference = await decodeReferenceMs(page);
    const loads = [];
    const references = [];
    let longest = 0;
    let longestAfter = 0;
    for (let run = 0; run < LATER_LOADS; run += 1) {
      const load = await loadThroughChooser(page, format.file);
      loads.push(load.ms);
      longest = Math.max(longest, load.longestTask);
      longestAfter = Math.max(longestAfter, load.longestAfter);
      await waitForQuietPage(page);
      references.push(await decodeReferenceMs(page));
    }
    await page.close();
    const size = `${(statSync(format.file).size / 1e6).toFixed(1)} MB`;
    report(`chooser to "Loaded", ${format.label} ${SIZE}² (${size}), first load on a fresh page, vs createImageBitmap + getImageData`,
      first.ms, firstReference, `(target ≤ ${TARGET}×)`);
    report(`the same, median of ${LATER_LOADS} later loads`, median(loads), median(references), `(target ≤ ${TARGET}×)`);
    const worst = Math.max(first.longestTask, longest);
    console.log(`  longest main-thread task until "Loaded": first load ${first.longestTask.toFixed(0)} ms, later loads ${longest.toFixed(0)} ms `
      + `(target ≤ ${TASK_TARGET_MS} ms) — ${worst <= TASK_TARGET_MS ? 'met' : 'NOT met'}`);
    const worstAfter = Math.max(first.longestAfter, longestAfter);
    console.log(`  longest main-thread task after "Loaded" until the page is quiet: first load ${first.longestAfter.toFixed(0)} ms, `
      + `later loads ${longestAfter.toFixed(0)} ms (target ≤ ${TASK_TARGET_MS} ms) — ${worstAfter <= TASK_TARGET_MS ? 'met' : 'NOT met'}`);
    worstTask = Math.max(worstTask, worst, worstAfter);
  }
  console.log(`longest main-thread task over every load: ${worstTask.toFixed(0)} ms (target ≤ ${TASK_TARGET_MS} ms) — ${worstTask <= TASK_TARGET_MS ? 'met' : 'NOT met'}`);
} finally {
  await harness.close();
}
