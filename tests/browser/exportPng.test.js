// Export as a user meets it in Chromium: load a map, press an export button, get the file. Without
// the shell it is a download; with a (fake) shell bridge it is the save dialog and then a file write.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { decode } from 'fast-png';
import { PNG } from 'pngjs';
import { startHarness } from './harness.mjs';
import { pollPage, waitForWorkspaceReady } from './workspacePage.mjs';

let harness;
before(async () => { harness = await startHarness(); });
after(async () => { await harness?.close(); });

/** A gray PNG with a horizontal ramp and a bright disc, small enough for the headless preview. */
function reliefPng(width, height) {
  const png = new PNG({ width, height, colorType: 0, inputColorType: 0, inputHasAlpha: false });
  const data = Buffer.alloc(width * height);
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) {
      const inDisc = (x - width / 2) ** 2 + (y - height / 2) ** 2 < (height / 3) ** 2;
      data[y * width + x] = inDisc ? 240 : 40 + Math.round((x / width) * 120);
    }
  }
  png.data = data;
  return PNG.sync.write(png, { colorType: 0, inputColorType: 0, inputHasAlpha: false });
}

async function openWorkspace(page) {
  await page.goto(harness.url + 'index.html');
  await waitForWorkspaceReady(page);
}

async function loadMap(page, name) {
  await page.setInputFiles('#depth-input', { name, mimeType: 'image/png', buffer: reliefPng(48, 32) });
  await pollPage(page, async () => {
    const { workspace } = await import('/workspace/workspaceDriver.js');
    return workspace.state.baseDepth !== null && !workspace.vars.renderQueued;
  });
}

/** The composed depth the export must hold, read through the driver. */
function composedDepth(page) {
  return page.evaluate(async () => {
    const { workspace } = await import('/workspace/workspaceDriver.js');
    const depth = workspace.getCurrentDepth();
    return { width: workspace.state.width, height: workspace.state.height, depth: Array.from(depth) };
  });
}

async function waitForStatus(page, text) {
  await page.waitForFunction((expected) => document.getElementById('status-text').textContent === expected, text, { timeout: 30000 });
}

async function download(page, selector) {
  const [file] = await Promise.all([page.waitForEvent('download', { timeout: 30000 }), page.click(selector)]);
  return { name: file.suggestedFilename(), bytes: await readFile(await file.path()) };
}

function assertSamplesMatch(image, expected, max) {
  assert.equal(image.width, expected.width);
  assert.equal(image.height, expected.height);
  assert.equal(image.channels, 1);
  let worst = 0;
  expected.depth.forEach((v, i) => {
    worst = Math.max(worst, Math.abs(image.data[i] / max - Math.min(1, Math.max(0, v))));
  });
  assert.ok(worst <= 1 / max, `worst sample error ${worst * max} steps`);
}

test('without the shell, each export button downloads the composed depth as a PNG', async () => {
  const page = await harness.newPage({ width: 900, height: 600, path: null });
  await openWorkspace(page);
  // the loader reads the canvas margin from its slider: the export must carry the margin too
  await page.evaluate(() => { document.getElementById('black-space-percent').value = '10'; });
  await loadMap(page, 'scan.final.PNG');
  const expected = await composedDepth(page);
  assert.ok(expected.width > 48 && expected.height > 32, `workspace ${expected.width} × ${expected.height} has a margin`);
  assert.ok(new Set(expected.depth).size > 10, 'the fixture should give a varied relief');

  const file16 = await download(page, '#export-final-png');
  assert.equal(file16.name, 'live-sculpt-export-scan.final.png');
  const image16 = decode(file16.bytes);
  assert.equal(image16.depth, 16);
  assertSamplesMatch(image16, expected, 65535);
  await waitForStatus(page, 'Exported final depth PNG.');

  const file8 = await download(page, '#export-final-png-8');
  assert.equal(file8.name, 'live-sculpt-export-scan.final-8bit.png');
  const image8 = decode(file8.bytes);
  assert.equal(image8.depth, 8);
  assertSamplesMatch(image8, expected, 255);
  await waitForStatus(page, 'Exported final depth PNG (8-bit).');
  // a resource the page does not ship may 404; the export itself must log nothing
  assert.deepEqual(page.consoleErrors.filter((e) => !/Failed to load resource/.test(e)), []);
});

test('inside the shell, export asks the save dialog, then writes the encoder bytes; cancel writes nothing', async () => {
  const page = await harness.newPage({ width: 900, height: 600, path: null });
  await page.addInitScript(() => {
    // Stands in for the shell's bridge: records each call; the test sets the dialog's answer.
    window.__hostCalls = [];
    window.__dialogAnswer = 'C:\\Maps\\out put.png';
    window.__writeFailure = null;
    window.__HOST__ = {
      core: {
        async invoke(command, payload, options) {
          const body = payload instanceof Uint8Array ? Array.from(payload) : payload;
          window.__hostCalls.push({ command, payload: body, options: options ?? null });
          if (command === 'plugin:dialog|save') return window.__dialogAnswer;
          if (command === 'plugin:fs|write_file' && window.__writeFailure) throw new Error(window.__writeFailure);
          return null;
        },
      },
    };
  });
  await openWorkspace(page);
  await loadMap(page, 'relief.png');

  await page.click('#export-final-png');
  await waitForStatus(page, 'Exported final depth PNG.');
  const { calls, encoded } = await page.evaluate(async () => {
    const { workspace } = await import('/workspace/workspaceDriver.js');
    const { encodePng16Grayscale } = await import('/core/exportPng16.js');
    const blob = await encodePng16Grayscale(workspace.getCurrentDepth(), workspace.state.width, workspace.state.height);
    return { calls: window.__hostCalls, encoded: Array.from(new Uint8Array(await blob.arrayBuffer())) };
  });
  assert.deepEqual(calls.map((c) => c.command), ['plugin:dialog|save', 'plugin:fs|write_file']);
  assert.deepEqual(calls[0].payload, {
    options: { defaultPath: 'live-sculpt-export-relief.png', filters: [{ name: 'PNG Image', extensions: ['png'] }] },
  });
  assert.deepEqual(calls[1].options, { headers: { path: 'C%3A%5CMaps%5Cout%20put.png', options: 'undefined' } });
  assert.deepEqual(calls[1].payload, encoded);
  assert.equal(decode(Uint8Array.from(encoded)).depth, 16);

  await page.evaluate(() => { window.__hostCalls = []; window.__dialogAnswer = null; });
  await page.click('#export-final-png-8');
  await waitForStatus(page, 'Export canceled.');
  assert.deepEqual(await page.evaluate(() => window.__hostCalls.map((c) => c.command)), ['plugin:dialog|save']);

  await page.evaluate(() => { window.__dialogAnswer = '/home/u/x.png'; window.__writeFailure = 'forbidden path: /home/u/x.png'; });
  await page.click('#export-final-png');
  await waitForStatus(page, 'Export failed.');
  const errors = page.consoleErrors.filter((e) => !/Failed to load resource/.test(e));
  assert.equal(errors.length, 1);
  assert.match(errors[0], /^Live sculpt export failed:.*forbidden path/);
});
