// The workspace page as a user meets it: start-up, loading through the chooser, the empty project,
// a file that cannot be read, two loads racing, and render coalescing.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { PNG } from 'pngjs';
import { startHarness } from './harness.mjs';
import { waitForWorkspaceReady } from './workspacePage.mjs';
import { encode, samples, splitIdat } from '../node/pngFixtures.mjs';

let harness;
before(async () => { harness = await startHarness(); });
after(async () => { await harness?.close(); });

/** A gray PNG: background `bg`, a centred square of `fg` covering the middle half. */
function squarePng(width, height, bg = 20, fg = 230) {
  const png = new PNG({ width, height, colorType: 0, inputColorType: 0, inputHasAlpha: false });
  const data = Buffer.alloc(width * height);
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) {
      const inside = x >= width / 4 && x < (3 * width) / 4 && y >= height / 4 && y < (3 * height) / 4;
      data[y * width + x] = inside ? fg : bg;
    }
  }
  png.data = data;
  return PNG.sync.write(png, { colorType: 0, inputColorType: 0, inputHasAlpha: false });
}

/** A PNG whose header declares `width` × `height` and whose body is junk. */
function pngHeaderOnly(width, height) {
  const bytes = Buffer.alloc(33);
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]).copy(bytes, 0);
  bytes.writeUInt32BE(13, 8);
  bytes.write('IHDR', 12, 'ascii');
  bytes.writeUInt32BE(width, 16);
  bytes.writeUInt32BE(height, 20);
  bytes[24] = 8;
  return bytes;
}

/** A fresh page, closed when the test ends so its 3D preview stops drawing. Small by default: WebGL is slow here. */
async function openWorkspace(t, options = { width: 720, height: 480 }) {
  const page = await harness.newPage(options);
  t.after(() => page.context().close());
  await waitForWorkspaceReady(page);
  return page;
}

const statusText = (page) => page.locator('#status-text').textContent();

async function waitForStatus(page, text) {
  await page.waitForFunction((expected) => document.getElementById('status-text').textContent === expected, text, { timeout: 90000 });
}

/** What a test may read of the live workspace: plain values only. */
function readWorkspace(page) {
  return page.evaluate(async () => {
    const { workspace } = await import('/workspace/workspaceDriver.js');
    const s = workspace.state;
    return {
      fileName: s.originalFileName, size: [s.originalBaseWidth, s.originalBaseHeight], baseSize: [s.width, s.height],
      revision: s.depthRevision, operations: s.operations.length, isDirty: s.isDirty, mode: s.interactionMode,
      cleanupMetadata: s.backgroundCleanupMetadata, firstDepth: s.rawOriginalBaseDepth ? s.rawOriginalBaseDepth[0] : null,
      hasMap: s.baseDepth !== null, mapNote: workspace.elements.mapNote.textContent,
      placeholdersHidden: workspace.elements.depthPlaceholder.style.display === 'none'
        && workspace.elements.meshPlaceholder.style.display === 'none',
    };
  });
}

async function chooseFile(page, name, buffer, mimeType = 'image/png') {
  await page.setInputFiles('#depth-input', { name, mimeType, buffer });
}

test('start-up ends on the first status with the map commands disabled', async (t) => {
  const page = await openWorkspace(t);
  assert.equal(await statusText(page), 'Load a depth map to begin.');
  const view = await page.evaluate(async () => {
    const { workspace } = await import('/workspace/workspaceDriver.js');
    const e = workspace.elements;
    const mapCommands = ['blackSpacePercent', 'blackSpaceNumber', 'undoStroke', 'clearSculpt', 'improveRelief',
      'reliefCleanupLight', 'reliefCleanupNormal', 'reliefCleanupStrong', 'reliefCleanupReset', 'recoverHeadroom',
      'fitReliefBase', 'exportFinalPng', 'zHeightMm', 'baseHeightMm', 'baseSurfaceRange', 'addBasicText',
      'addCircularText', 'loadAssetPng', 'assetScale', 'assetHeightMm', 'assetX', 'assetY', 'deleteSelectedText',
      'deleteSelectedAsset'];
    return {
      entries: Object.keys(e).length,
      empty: Object.entries(e).filter(([, el]) => !el).map(([k]) => k),
      enabledMapCommands: mapCommands.filter((k) => !e[k].disabled),
      alwaysOn: ['exportFinalPng8', 'loadButton', 'newBlankRelief'].filter((k) => e[k].disabled),
      placeholders: [e.depthPlaceholder, e.meshPlaceholder].map((el) => getComputedStyle(el).display),
      preview: workspace.state.meshPreview,
      canvas: [e.liveDepthCanvas.width, e.liveDepthCanvas.height],
      tip: document.getElementById('status-tip').textContent,
    };
  });
  assert.equal(view.entries, 175);
  assert.deepEqual(view.empty, []);
  assert.deepEqual(view.enabledMapCommands, []);
  assert.deepEqual(view.alwaysOn, []);
  assert.ok(view.placeholders.every((d) => d !== 'none'), 'both placeholders show before the first map');
  assert.equal(view.preview, null);
  assert.equal(view.tip, 'Drag on the sculpt preview. Hold Shift to invert Raise or Carve.');
  assert.deepEqual(page.consoleErrors.filter((t) => !/Failed to load resource/.test(t)), []);
});

test('a PNG picked in the chooser is shown in the 2D view and reported with its own size', async (t) => {
  const page = await openWorkspace(t);
  const idBefore = await page.evaluate(async () => (await import('/workspace/workspaceDriver.js')).workspace.createWorkspaceOperationId('text'));
  await chooseFile(page, 'square.png', squarePng(96, 64));
  await waitForStatus(page, 'Loaded square.png (96 × 64).');
  const first = await readWorkspace(page);
  assert.deepEqual(first.size, [96, 64]);
  assert.equal(first.mapNote, '96 × 64');
  assert.equal(first.operations, 0);
  assert.equal(first.mode, 'navigate');
  assert.equal(first.isDirty, false);
  assert.ok(first.placeholdersHidden);
  assert.notEqual(first.cleanupMetadata, null, 'a chosen map goes through the background cleanup');
  const idAfter = await page.evaluate(async () => (await import('/workspace/workspaceDriver.js')).workspace.createWorkspaceOperationId('asset'));
  assert.deepEqual([idBefore, idAfter], ['text-1', 'asset-2'], 'a load keeps the shared id counter');
  assert.equal(await page.inputValue('#depth-input'), '', 'the chooser is cleared after a pick');

  // The 2D view: bright in the middle, dark near the corner of the picture.
  const samples = await page.evaluate(() => {
    const canvas = document.getElementById('live-depth-canvas');
    const ctx = canvas.getContext('2d');
    const at = (fx, fy) => ctx.getImageData(Math.floor(canvas.width * fx), Math.floor(canvas.height * fy), 1, 1).data[0];
    return { centre: at(0.5, 0.5), edge: at(0.5, 0.02) };
  });
  assert.ok(samples.centre > 200, `centre reads ${samples.centre}`);
  assert.ok(samples.edge < 60, `edge reads ${samples.edge}`);

  // A window resize redraws the same picture at the new size, without a render.
  const before = await page.evaluate(async () => {
    const { workspace } = await import('/workspace/workspaceDriver.js');
    workspace.keptRenderAll = workspace.renderAll;
    workspace.renderAll = async () => { throw new Error('a resize must not render'); };
    const canvas = document.getElementById('live-depth-canvas');
    return `${canvas.width}x${canvas.height}`;
  });
  await page.setViewportSize({ width: 1300, height: 800 });
  await page.waitForFunction((size) => {
    const canvas = document.getElementById('live-depth-canvas');
    return `${canvas.width}x${canvas.height}` !== size;
  }, before);
  const centreAfterResize = await page.evaluate(() => {
    const canvas = document.getElementById('live-depth-canvas');
    return canvas.getContext('2d').getImageData(canvas.width >> 1, canvas.height >> 1, 1, 1).data[0];
  });
  assert.ok(centreAfterResize > 200);
  await page.evaluate(async () => {
    const { workspace } = await import('/workspace/workspaceDriver.js');
    workspace.renderAll = workspace.keptRenderAll;
  });

  // The same file again loads again; a margin chosen before the load is kept and shown only in the note.
  await page.evaluate(() => { document.getElementById('black-space-percent').value = '10'; });
  await chooseFile(page, 'square.png', squarePng(40, 30));
  await waitForStatus(page, 'Loaded square.png (40 × 30).');
  const second = await readWorkspace(page);
  assert.ok(second.revision > first.revision);
  assert.deepEqual(second.baseSize, [48, 36]);
  assert.equal(second.mapNote, '48 × 36');
});

test('a PNG read without the canvas loads through the chooser into the canvas\'s own field', async (t) => {
  const page = await openWorkspace(t);
  const bytes = splitIdat(encode(61, 45, 2, samples(61, 45, 2, 5)), 4);
  await chooseFile(page, 'colour.png', bytes);
  await waitForStatus(page, 'Loaded colour.png (61 × 45).');
  const compared = await page.evaluate(async (b64) => {
    const { workspace } = await import('/workspace/workspaceDriver.js');
    const { lumaInPlace, readImageFilePixels, readPngDepthMap } = await import('/core/depthMap.js');
    const file = new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], 'colour.png', { type: 'image/png' });
    const { width, height, pixels } = await readImageFilePixels(file);
    const bits = (field) => Array.from(new Uint32Array(field.buffer, field.byteOffset, field.length));
    return {
      direct: (await readPngDepthMap(file)) !== null,
      loaded: bits(workspace.state.rawOriginalBaseDepth),
      canvas: bits(lumaInPlace(pixels, width * height)),
    };
  }, bytes.toString('base64'));
  assert.ok(compared.direct, 'the file is one the direct path reads');
  assert.deepEqual(compared.loaded, compared.canvas);
});

test('Create Empty Project loads the blank map and leaves no unsaved changes', async (t) => {
  const page = await openWorkspace(t);
  await page.locator('#new-blank-relief').click();
  await waitForStatus(page, 'Loaded blank-relief.png (1024 × 1024).');
  const loaded = await readWorkspace(page);
  assert.deepEqual(loaded.size, [1024, 1024]);
  assert.equal(loaded.isDirty, false);
  assert.equal(loaded.cleanupMetadata, null, 'the blank map skips the background cleanup');
  assert.ok(Math.abs(loaded.firstDepth - 128 / 255) < 1e-6);

  await t.test('with unsaved changes the question decides', async () => {
    const questions = [];
    let accept = false;
    page.on('dialog', (dialog) => { questions.push(dialog.message()); return accept ? dialog.accept() : dialog.dismiss(); });
    const cases = [
      ['#load-depth-map', false, 'Open canceled.'],
      ['#load-depth-map', true, 'Loaded second.png (24 × 24).'],
      ['#new-blank-relief', false, 'New Project canceled.'],
      ['#new-blank-relief', true, 'Loaded blank-relief.png (1024 × 1024).'],
    ];
    for (const [button, answer, status] of cases) {
      await page.evaluate(async () => { (await import('/workspace/workspaceDriver.js')).workspace.state.isDirty = true; });
      const revision = (await readWorkspace(page)).revision;
      accept = answer;
      await page.evaluate(() => { document.getElementById('status-text').textContent = ''; });
      if (button === '#load-depth-map') {
        // The chooser opens at the click; the question follows the pick.
        const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.locator(button).click()]);
        await chooser.setFiles({ name: 'second.png', mimeType: 'image/png', buffer: squarePng(24, 24) });
      } else {
        await page.locator(button).click();
      }
      await waitForStatus(page, status);
      const after = await readWorkspace(page);
      assert.equal(after.isDirty, !answer, `${button} answered ${answer}`);
      assert.equal(after.revision > revision, answer, `${button} answered ${answer}: the map is replaced only on yes`);
    }
    assert.deepEqual([...new Set(questions)], ['You have unsaved changes. Continue?']);
    assert.equal(questions.length, 4);
  });

  await t.test('the chooser opens even when the answer comes late, as the shell\'s dialog answers', async () => {
    await page.evaluate(async () => {
      const { workspace } = await import('/workspace/workspaceDriver.js');
      workspace.state.isDirty = true;
      // Answered only when the test says so: a chooser that waited for the answer would never open.
      workspace.confirmDiscardDirtyChanges = () => new Promise((resolve) => { window.answerQuestion = resolve; });
    });
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.locator('#load-depth-map').click()]);
    await chooser.setFiles({ name: 'late.png', mimeType: 'image/png', buffer: squarePng(20, 20) });
    await page.waitForFunction(() => typeof window.answerQuestion === 'function');
    await page.evaluate(() => window.answerQuestion(true));
    await waitForStatus(page, 'Loaded late.png (20 × 20).');
  });
});

test('a file that cannot be read leaves the workspace as it was, and the status says why', async (t) => {
  const page = await openWorkspace(t);
  // The unsaved-changes question that follows each pick is answered yes: the refusal is the file's.
  page.on('dialog', (dialog) => dialog.accept());
  await chooseFile(page, 'good.png', squarePng(32, 32));
  await waitForStatus(page, 'Loaded good.png (32 × 32).');
  await page.evaluate(async () => { (await import('/workspace/workspaceDriver.js')).workspace.state.isDirty = true; });
  // A 10 % margin, as the user would set it with the slider once a map is in.
  await page.locator('#black-space-percent').fill('10');
  await waitForStatus(page, 'Black space updated.');
  // The status comes with the request; the map note with the render that follows it.
  await page.waitForFunction(() => document.getElementById('map-note').textContent === '38 × 38');
  const before = await readWorkspace(page);

  const wide = new PNG({ width: 16000, height: 1, colorType: 0, inputColorType: 0, inputHasAlpha: false });
  wide.data = Buffer.alloc(16000, 90);
  const cases = [
    ['notes.jpg', Buffer.from('plain text, not a JPEG'), 'the file is not an image'],
    ['broken.png', Buffer.concat([pngHeaderOnly(32, 32), Buffer.from('not an image')]),
      'the image is damaged or in a format this browser cannot decode'],
    ['huge.png', pngHeaderOnly(20000, 10), '20000 × 10 pixels is over the 16384 pixel limit on a side'],
    ['wide.png', PNG.sync.write(wide, { colorType: 0, inputColorType: 0, inputHasAlpha: false }),
      'with the 10 % margin, 19200 × 1 pixels is over the 16384 pixel limit on a side'],
  ];
  for (const [name, bytes, reason] of cases) {
    page.consoleErrors.length = 0;
    await chooseFile(page, name, bytes);
    await waitForStatus(page, `Could not read that depth map: ${reason}.`);
    assert.deepEqual(await readWorkspace(page), before, `${name} leaves the workspace untouched`);
    assert.equal(await page.inputValue('#depth-input'), '', `${name}: the chooser is cleared`);
    assert.ok(page.consoleErrors.some((text) => /Depth map load failed/.test(text)), `${name}: the detail is in the console`);
    await page.evaluate(() => { document.getElementById('status-text').textContent = ''; });
  }
  // The same good file can be picked again after a failure.
  await chooseFile(page, 'good.png', squarePng(32, 32));
  await waitForStatus(page, 'Loaded good.png (32 × 32).');
});

test('of two loads in flight the one started last wins', async (t) => {
  const page = await openWorkspace(t);
  const older = squarePng(64, 64).toString('base64');
  const newer = squarePng(24, 16).toString('base64');
  const result = await page.evaluate(async ([olderBytes, newerBytes]) => {
    const { workspace } = await import('/workspace/workspaceDriver.js');
    const bytes = (b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    // The older file's reads wait for a gate, so its decode ends only after the newer load is done.
    let openGate;
    const gate = new Promise((resolve) => { openGate = resolve; });
    let gatedReads = 0;
    class GatedFile extends File {
      slice(...range) {
        const part = super.slice(...range);
        return { size: part.size, arrayBuffer: async () => { gatedReads += 1; await gate; return part.arrayBuffer(); } };
      }
    }
    const olderLoad = workspace.loadDepthMap(new GatedFile([bytes(olderBytes)], 'older.png', { type: 'image/png' }));
    const newerTaken = await workspace.loadDepthMap(new File([bytes(newerBytes)], 'newer.png', { type: 'image/png' }));
    const statusAfterNewer = workspace.elements.statusText.textContent;
    openGate();
    const olderTaken = await olderLoad;
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    return {
      taken: [olderTaken, newerTaken], gatedReads, statusAfterNewer,
      name: workspace.state.originalFileName, size: [workspace.state.originalBaseWidth, workspace.state.originalBaseHeight],
    };
  }, [older, newer]);
  assert.ok(result.gatedReads > 0, 'the older load really waited');
  assert.equal(result.statusAfterNewer, 'Loaded newer.png (24 × 16).');
  assert.deepEqual(result.taken, [false, true]);
  assert.equal(result.name, 'newer.png');
  assert.deepEqual(result.size, [24, 16]);
  assert.equal(await statusText(page), 'Loaded newer.png (24 × 16).', 'the dropped load writes nothing');
});

test('a load goes on past a cleanup that falls back and a 3D preview that fails', async (t) => {
  const cases = [
    ['fallback.png', 'cleanup', 'Loaded fallback.png (20 × 20). Background Cleanup fallback used.'],
    ['nopreview.png', 'preview', 'Loaded nopreview.png (20 × 20).'],
  ];
  for (const [name, failing, status] of cases) {
    const page = await openWorkspace(t);
    page.on('dialog', (dialog) => dialog.accept());
    await page.evaluate(async (failing) => {
      const { workspace } = await import('/workspace/workspaceDriver.js');
      workspace.state.isDirty = true;
      if (failing === 'preview') {
        workspace.ensureMeshPreview = async () => { throw new Error('no WebGL here'); };
      } else {
        // Both forms of the bridge report the fallback, as the bridge does when the pass fails.
        const fallback = ({ depth }) => ({ cleanedDepth: depth, metadata: null, usedFallback: true });
        workspace.runBackgroundCleanupForDepth = fallback;
        workspace.runBackgroundCleanupForDepthAsync = async (input) => fallback(input);
      }
    }, failing);
    await chooseFile(page, name, squarePng(20, 20));
    await waitForStatus(page, status);
    const loaded = await readWorkspace(page);
    assert.equal(loaded.fileName, name);
    assert.equal(loaded.isDirty, false, `${name}: the new map counts as saved`);
    assert.equal(loaded.mapNote, '20 × 20', `${name}: the 2D view shows the new map`);
  }
});

test('queueRender calls in one frame show the last label and render once', async (t) => {
  const page = await openWorkspace(t);
  await chooseFile(page, 'small.png', squarePng(16, 16));
  await waitForStatus(page, 'Loaded small.png (16 × 16).');
  const renders = await page.evaluate(async () => {
    const { workspace } = await import('/workspace/workspaceDriver.js');
    const original = workspace.renderAll;
    let count = 0;
    workspace.renderAll = () => { count += 1; return original(); };
    workspace.queueRender('First.');
    workspace.queueRender('Second.');
    workspace.queueRender('Third.');
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    workspace.renderAll = original;
    return count;
  });
  assert.equal(renders, 1);
  assert.equal(await statusText(page), 'Third.');
});

test('the page fits a wide window and scrolls as a whole at 1180 px or less', async (t) => {
  const wide = await openWorkspace(t, { width: 1400, height: 900 });
  const w = await wide.evaluate(() => ({
    pageScroll: document.scrollingElement.scrollHeight > innerHeight || document.scrollingElement.scrollWidth > innerWidth,
    stripScrolls: document.querySelector('.tool-strip').scrollHeight > document.querySelector('.tool-strip').clientHeight,
  }));
  assert.deepEqual(w, { pageScroll: false, stripScrolls: true });

  const narrow = await openWorkspace(t, { width: 1000, height: 700 });
  const n = await narrow.evaluate(() => ({
    shellWidth: document.querySelector('.shell').getBoundingClientRect().width,
    scrollWidth: document.scrollingElement.scrollWidth,
    overflow: getComputedStyle(document.body).overflow,
  }));
  assert.ok(n.shellWidth >= 1180, `main area is ${n.shellWidth} px`);
  assert.ok(n.scrollWidth >= 1180);
  assert.equal(n.overflow, 'auto');
});
