// What the page shows after each edit, when every render redoes only what changed: the composite, the
// 2D view's pixels and the 3D preview's mesh must be, bit for bit, what a composition from scratch, a
// fresh full-contrast picture drawn the same way and a fresh mesh build give.
import test, { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startHarness } from './harness.mjs';
import { grayPng, loadMap, setControl, waitForStatus, waitForWorkspaceReady } from './workspacePage.mjs';

let harness;
let page;

// Renders have settled: nothing is dirty or queued, and a few frames have passed.
const settled = () => page.waitForFunction(() => new Promise((resolve) => {
  let frames = 3;
  const step = () => {
    const { state, vars } = window.__ws;
    if (state.depthDirty || vars.renderQueued || vars.previewRefreshQueued) frames = 3;
    if (--frames <= 0) resolve(true);
    else requestAnimationFrame(step);
  };
  requestAnimationFrame(step);
}), null, { timeout: 60000 });

/** Compares what the page shows with a composition from scratch; returns the mismatches found. */
const mismatches = () => page.evaluate(async () => {
  const [{ renderStack, STACK_APPLIERS }, corrections, cleanup, { depthToImageData }, geometry, { containRect }, text] = await Promise.all([
    import('/core/stackEngine.js'), import('/core/reliefCorrections.js'), import('/core/reliefCleanup.js'),
    import('/core/depthMap.js'), import('/core/meshPreviewGeometry.js'), import('/workspace/workspaceScaleControls.js'),
    import('/operations/textOperation.js'),
  ]);
  const { state } = window.__ws;
  const first = (type) => state.operations.find((op) => op && op.type === type);
  // Texts drawn the plain way: afresh for this composition, nothing kept from earlier ones.
  const textFromScratch = (_base, working, width, height, op, zHeightMm) => {
    if (String(op.text ?? '').trim() === '') return;
    text.applyTextMask(working, width, height, op, zHeightMm, text.drawTextMask(width, height, op));
  };
  const appliers = { ...STACK_APPLIERS, text: textFromScratch, textCircular: textFromScratch };
  let field = renderStack(state.baseDepth, state.width, state.height, state.operations, state.zHeightMm, { appliers });
  const improve = first('improveRelief');
  if (improve?.enabled && improve.amount > 0) field = corrections.applyImproveReliefDepth(field, improve.amount);
  const level = first('reliefCleanup');
  if (level?.enabled && Object.hasOwn(cleanup.RELIEF_CLEANUP_PRESETS, level.level)) {
    field = cleanup.applyReliefCleanupDepth(field, level.level, { width: state.width, height: state.height });
  }
  const found = [];
  const sameBits = (label, a, b) => {
    if (!a || !b || a.length !== b.length) { found.push(`${label}: sizes ${a?.length} and ${b?.length}`); return; }
    const x = new Uint32Array(a.buffer, a.byteOffset, a.length);
    const y = new Uint32Array(b.buffer, b.byteOffset, b.length);
    for (let i = 0; i < x.length; i += 1) if (x[i] !== y[i]) { found.push(`${label}: differs at ${i}`); return; }
  };
  sameBits('composite', state.cachedDepth, field);

  // The 2D view, drawn from a fresh picture exactly as the view draws.
  const view = document.getElementById('live-depth-canvas');
  const picture = document.createElement('canvas');
  picture.width = state.width;
  picture.height = state.height;
  picture.getContext('2d').putImageData(depthToImageData(field, state.width, state.height), 0, 0);
  const expected = document.createElement('canvas');
  expected.width = view.width;
  expected.height = view.height;
  const context = expected.getContext('2d');
  context.fillStyle = '#040812';
  context.fillRect(0, 0, view.width, view.height);
  context.imageSmoothingEnabled = true;
  const rect = containRect(state.width, state.height, view.width, view.height);
  context.drawImage(picture, rect.x, rect.y, rect.width, rect.height);
  const shown = view.getContext('2d').getImageData(0, 0, view.width, view.height).data;
  const wanted = context.getImageData(0, 0, view.width, view.height).data;
  if (!shown.every((v, i) => v === wanted[i])) found.push('2D view');

  // The mesh on screen, fast or refined, against a fresh build of the same quality.
  const preview = state.meshPreview.getRaycastContext();
  const mesh = preview.mesh.geometry;
  const quality = mesh.userData.quality;
  const fresh = geometry.buildSlabArrays(field, state.width, state.height, {
    quality, heightScale: Math.max(2.5, state.zHeightMm * 1.8), shape: state.previewShape,
    clipping: { threshold: 0.985, baseColor: geometry.resolveMaterialPreset(state.meshMaterialPreset).color, markColor: 0xff2020 },
  });
  const arrays = [['position', fresh.positions], ['normal', fresh.normals], ['color', fresh.colors], ['uv', fresh.uvs]];
  const slab = mesh.userData.slab;
  if (!slab.heights) {
    for (const [name, array] of arrays.slice(0, 3)) sameBits(`${quality} mesh ${name}`, mesh.getAttribute(name).array, array);
    return found;
  }
  // A slab that gave its arrays up: they are on the graphics card, and picking keeps the top heights.
  for (const attribute of [mesh.index, ...Object.values(mesh.attributes)]) {
    if (attribute.array?.length > 0) found.push(`${quality} mesh: an array of ${attribute.array.length} kept`);
  }
  const top = new Float32Array(slab.heights.length).map((_, k) => fresh.positions[k * 3 + 2]);
  sameBits(`${quality} mesh heights`, slab.heights, top);
  const gl = preview.domElement.getContext('webgl2');
  const onCard = [...window.__glBuffers].map((buffer) => {
    gl.bindBuffer(gl.COPY_READ_BUFFER, buffer);
    const bytes = new Uint8Array(gl.getBufferParameter(gl.COPY_READ_BUFFER, gl.BUFFER_SIZE));
    gl.getBufferSubData(gl.COPY_READ_BUFFER, 0, bytes);
    return bytes;
  });
  gl.bindBuffer(gl.COPY_READ_BUFFER, null);
  for (const [name, array] of [...arrays, ['index', fresh.indices]]) {
    if (!array) continue;
    const want = new Uint8Array(array.buffer, array.byteOffset, array.byteLength);
    if (!onCard.some((bytes) => bytes.length === want.length && bytes.every((b, i) => b === want[i]))) found.push(`${quality} mesh ${name}: not on the card`);
  }
  return found;
});

/** Shows a panel and opens one of its accordion groups, as a user does before pressing its buttons. */
async function openGroup(panel, group) {
  // The tab row shows only in some modes; in Sculpt mode the sculpt panel is already there.
  if (await page.isVisible(`#tab-${panel}`)) await page.click(`#tab-${panel}`);
  const selector = `[data-accordion-panel="${panel}"][data-accordion-group="${group}"]`;
  if (!(await page.locator(selector).evaluate((el) => el.classList.contains('is-open')))) await page.click(`${selector} .accordion-toggle`);
}

async function previewBox() {
  return page.locator('#mesh-preview-host canvas').boundingBox();
}

async function drag(from, to, steps = 6) {
  const box = await previewBox();
  const at = (p) => [box.x + box.width * p[0], box.y + box.height * p[1]];
  await page.mouse.move(...at(from));
  await page.mouse.down();
  await page.mouse.move(...at(to), { steps });
  await page.mouse.up();
}

before(async () => {
  harness = await startHarness();
  page = await harness.newPage({ width: 1100, height: 760, path: null });
  // The graphics card's buffers, so a slab that gave its arrays up can be read back from there.
  await page.addInitScript(() => {
    const buffers = new Set();
    window.__glBuffers = buffers;
    const proto = WebGL2RenderingContext.prototype;
    const create = proto.createBuffer;
    const remove = proto.deleteBuffer;
    proto.createBuffer = function createBuffer() {
      const buffer = create.call(this);
      buffers.add(buffer);
      return buffer;
    };
    proto.deleteBuffer = function deleteBuffer(buffer) {
      buffers.delete(buffer);
      return remove.call(this, buffer);
    };
  });
  await page.goto(`${harness.url}index.html`);
  await waitForWorkspaceReady(page);
  // A lit dome on dark ground with a ramp, so brushing moves neither the lowest nor the highest value.
  await loadMap(page, 'dome.png', grayPng(160, 120, (x, y) => {
    const r = Math.hypot(x - 80, y - 60) / 60;
    return r < 1 ? Math.round(60 + 150 * (1 - r * r)) + (x % 7) : 20 + (y % 5);
  }), { width: 160, height: 120 });
  await page.evaluate(async () => {
    const { workspace } = await import('/workspace/workspaceDriver.js');
    window.__ws = workspace;
  });
  await page.click('#mode-sculpt');
});
after(() => harness?.close());

test('each edit leaves the composite, the 2D view and the mesh as a composition from scratch gives them', async () => {
  const steps = [
    ['a raising drag', () => drag([0.4, 0.5], [0.6, 0.45])],
    ['a second drag beside it', () => drag([0.45, 0.6], [0.55, 0.62], 3)],
    ['a smoothing drag across both', async () => { await page.selectOption('#sculpt-tool', 'smooth'); await drag([0.42, 0.4], [0.58, 0.65]); }],
    ['undo', async () => { await openGroup('sculpt', 'history'); await page.click('#undo-stroke'); }],
    ['a carve with the softest brush', async () => {
      await openGroup('sculpt', 'brush');
      await page.selectOption('#sculpt-tool', 'pull');
      await page.selectOption('#sculpt-hardness', 'soft');
      await drag([0.5, 0.42], [0.5, 0.6]);
    }],
    ['a text added over the sculpting', async () => {
      await page.click('#mode-text');
      await page.fill('#text-basic-value', 'QM');
      await page.click('#add-basic-text');
      await waitForStatus(page, 'Text added.');
      await page.click('#mode-sculpt');
    }],
    ['a drag that crosses the text', async () => {
      await openGroup('sculpt', 'brush');
      await page.selectOption('#sculpt-tool', 'push');
      await drag([0.35, 0.5], [0.65, 0.5], 8);
    }],
    ['a drag far from the text', () => drag([0.2, 0.2], [0.25, 0.22], 2)],
    ['an engraved text and an overlay ring after the sculpting', async () => {
      await page.click('#mode-text');
      await page.click('#text-basic-mode-engrave');
      await page.fill('#text-basic-value', 'W');
      await setControl(page, '#text-basic-y', '0.4');
      await page.click('#add-basic-text');
      await waitForStatus(page, 'Text added.');
      await openGroup('text', 'circular');
      await page.click('#circular-text-mode-overlay');
      await page.click('#add-circular-text');
      await waitForStatus(page, 'Circular text added.');
      await page.click('#mode-sculpt');
    }],
    ['a smoothing drag under the engraving', async () => {
      await openGroup('sculpt', 'brush');
      await page.selectOption('#sculpt-tool', 'smooth');
      await drag([0.45, 0.38], [0.55, 0.42], 4);
    }],
    ['a drag across the ring', async () => {
      await page.selectOption('#sculpt-tool', 'push');
      await drag([0.3, 0.3], [0.7, 0.7], 6);
    }],
    ['undo under the texts', async () => { await openGroup('sculpt', 'history'); await page.click('#undo-stroke'); }],
    ['improve relief', async () => {
      await page.click('#mode-navigate');
      await openGroup('relief', 'improvements');
      await page.click('#improve-relief');
      await page.click('#mode-sculpt');
    }],
    ['a drag under the correction', () => drag([0.6, 0.6], [0.7, 0.55])],
    ['relief height', () => setControl(page, '#z-height-mm', '6.5')],
    ['base elevation', () => setControl(page, '#base-height-mm', '0.12')],
    ['clear sculpt', async () => { await openGroup('sculpt', 'history'); await page.click('#clear-sculpt'); }],
    ['a margin', () => setControl(page, '#black-space-percent', '8')],
    ['a drag on the wider field', () => drag([0.3, 0.5], [0.5, 0.5])],
  ];
  for (const [label, act] of steps) {
    await act();
    await settled();
    assert.deepEqual(await mismatches(), [], label);
  }
  // The refined mesh lands after the pause, and is the fresh refined build of the same depth.
  await page.waitForFunction(() => document.querySelector('#mesh-preview-host .mesh-preview-overlay').classList.contains('is-hidden'), null, { timeout: 60000 });
  await settled();
  assert.equal(await page.evaluate(() => window.__ws.state.meshPreview.getRaycastContext().mesh.geometry.userData.quality), 'refined');
  assert.deepEqual(await mismatches(), [], 'after the refinement');
});
