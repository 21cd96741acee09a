// The 3D preview on SwiftShader: drawing, shape and material, orbit and sculpt drags, undo.
import test, { before, after } from 'node:test';
import assert from 'node:assert/strict';
import pngjs from 'pngjs';
import { startHarness } from './harness.mjs';
import { waitForWorkspaceReady } from './workspacePage.mjs';

const { PNG } = pngjs;
let harness;
let page;

// A 96 × 64 dome, built in the page and loaded through the workspace's own loading path.
async function loadDome(target) {
  await target.evaluate(async () => {
    const { workspaceReady } = await import('/workspace/workspaceDriver.js');
    const ws = await workspaceReady;
    const canvas = document.createElement('canvas');
    canvas.width = 96;
    canvas.height = 64;
    const g = canvas.getContext('2d');
    const gradient = g.createRadialGradient(48, 32, 2, 48, 32, 44);
    gradient.addColorStop(0, '#ffffff');
    gradient.addColorStop(1, '#404040');
    g.fillStyle = gradient;
    g.fillRect(0, 0, 96, 64);
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
    await ws.loadDepthMap(new File([blob], 'dome.png', { type: 'image/png' }));
    window.__ws = ws;
  });
}

// Waits for a few animation frames so the frame loop has drawn the latest mesh.
const frames = (n = 4) => page.evaluate((count) => new Promise((resolve) => {
  let left = count;
  const step = () => (--left <= 0 ? resolve() : requestAnimationFrame(step));
  requestAnimationFrame(step);
}), n);

// Resolves once a refined mesh newer than the one on screen at `mark()` is shown and the badge is hidden.
const mark = () => page.evaluate(() => { window.__shown = window.__ws.state.meshPreview.getRaycastContext().mesh?.geometry.userData.build ?? null; });
const refined = () => page.waitForFunction(() => {
  const overlay = document.querySelector('#mesh-preview-host .mesh-preview-overlay');
  const geometry = window.__ws.state.meshPreview.getRaycastContext().mesh?.geometry;
  return overlay?.classList.contains('is-hidden') && geometry?.userData.quality === 'refined' && geometry.userData.build !== window.__shown;
}, null, { timeout: 30000 });

async function snapshot() {
  await frames();
  const png = PNG.sync.read(await page.locator('#mesh-preview-host canvas').screenshot());
  return png;
}

function countDiffering(a, b) {
  let n = 0;
  for (let i = 0; i < a.data.length; i += 4) {
    if (Math.abs(a.data[i] - b.data[i]) + Math.abs(a.data[i + 1] - b.data[i + 1]) + Math.abs(a.data[i + 2] - b.data[i + 2]) > 24) n += 1;
  }
  return n;
}

async function canvasCentre() {
  const box = await page.locator('#mesh-preview-host canvas').boundingBox();
  return { x: box.x + box.width / 2, y: box.y + box.height / 2, box };
}

async function dragAcross(from, to, steps = 8) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(to.x, to.y, { steps });
  await page.mouse.up();
}

// These wait inside the page for what the preview does next; a preview that never does it fails the test.
const BOUNDED = { timeout: 120000 };

// Chromium asks for a favicon on its own; every request the page makes must succeed.
const pageErrors = () => page.consoleErrors.filter((text) => !/^Failed to load resource: .* 404/.test(text));
let failedResponses = [];

before(async () => {
  harness = await startHarness();
  page = await harness.newPage({ width: 1200, height: 760, path: null });
  page.on('response', (response) => { if (response.status() >= 400) failedResponses.push(response.url()); });
  await page.goto(harness.url + 'index.html');
  await waitForWorkspaceReady(page);
  await loadDome(page);
  await refined();
});
after(() => harness?.close());

test('a loaded map draws a lit slab over the clear colour, and the 2D view and status follow', async () => {
  const shot = await snapshot();
  let lit = 0;
  for (let i = 0; i < shot.data.length; i += 4) {
    const [r, g, b] = [shot.data[i], shot.data[i + 1], shot.data[i + 2]];
    if (Math.abs(r - 0x08) + Math.abs(g - 0x0c) + Math.abs(b - 0x12) > 30) lit += 1;
  }
  const share = lit / (shot.width * shot.height);
  assert.ok(share > 0.1 && share < 0.95, `slab covers ${(share * 100).toFixed(1)} % of the view`);
  const info = await page.evaluate(() => ({
    status: document.getElementById('status-text').textContent,
    canvases: document.querySelectorAll('#mesh-preview-host canvas').length,
    badge: document.querySelector('#mesh-preview-host .mesh-preview-overlay').className,
  }));
  assert.match(info.status, /^Loaded dome\.png \(96 × 64\)\./);
  assert.equal(info.canvases, 1);
  assert.equal(info.badge, 'mesh-preview-overlay is-hidden');
  assert.deepEqual(pageErrors(), []);
  assert.deepEqual(failedResponses, []);
});

test('switching the shape and then the material each change the picture', async () => {
  const before = await snapshot();
  await mark();
  await page.selectOption('#preview-shape', 'circle');
  await refined();
  const circle = await snapshot();
  assert.ok(countDiffering(before, circle) > 500, 'circle outline differs from the rectangle');

  await mark();
  await page.selectOption('#mesh-material-select', 'titanium');
  await refined();
  const titanium = await snapshot();
  assert.ok(countDiffering(circle, titanium) > 500, 'titanium differs from brass');

  await mark();
  await page.selectOption('#preview-shape', 'rect');
  await page.selectOption('#mesh-material-select', 'brass');
  await refined();
});

test('a drag in Navigate mode turns the camera and paints nothing', async () => {
  await page.click('#mode-navigate');
  const camera = () => page.evaluate(() => window.__ws.state.meshPreview.getRaycastContext().camera.position.toArray());
  const start = await camera();
  const { x, y } = await canvasCentre();
  await dragAcross({ x: x - 60, y }, { x: x + 60, y: y + 20 });
  await frames(20);
  const end = await camera();
  const moved = Math.hypot(end[0] - start[0], end[1] - start[1], end[2] - start[2]);
  assert.ok(moved > 5, `camera moved ${moved.toFixed(2)} units`);
  const sculptOps = await page.evaluate(() => window.__ws.state.operations.filter((op) => op.type === 'sculpt').length);
  assert.equal(sculptOps, 0);
});

test('after an orbit drag the frame loop comes to rest within two seconds of frames, and the next drag wakes it', async () => {
  await page.click('#mode-navigate');
  // Every frame the page asks for is counted; `rest()` resolves once one ends with none asked for.
  await page.evaluate(() => {
    const raf = window.requestAnimationFrame.bind(window);
    const probe = { frames: 0, waiting: 0, onRest: null };
    window.requestAnimationFrame = (callback) => {
      probe.waiting += 1;
      return raf((time) => {
        probe.waiting -= 1;
        probe.frames += 1;
        callback(time);
        if (probe.waiting === 0) probe.onRest?.();
      });
    };
    window.__frames = probe;
  });
  const rest = () => page.evaluate(() => new Promise((resolve) => {
    const probe = window.__frames;
    const timer = setTimeout(() => resolve({ rested: false, frames: probe.frames }), 30000);
    probe.onRest = () => { clearTimeout(timer); probe.onRest = null; resolve({ rested: true, frames: probe.frames }); };
    if (probe.waiting === 0) probe.onRest();
  }));
  const camera = () => page.evaluate(() => window.__ws.state.meshPreview.getRaycastContext().camera.position.toArray());
  await rest();
  const { x, y } = await canvasCentre();
  for (const dx of [30, -30]) {
    const start = await camera();
    await page.evaluate(() => { window.__frames.frames = 0; });
    await dragAcross({ x, y }, { x: x + dx, y }, 6);
    const settled = await rest();
    const end = await camera();
    assert.ok(settled.rested, `still asking for frames after ${settled.frames}`);
    assert.ok(settled.frames <= 120, `${settled.frames} frames until the loop rested`);
    assert.ok(Math.hypot(end[0] - start[0], end[1] - start[1], end[2] - start[2]) > 2, `a ${dx} px drag turns the camera`);
  }
  await page.evaluate(() => { delete window.__frames; });
});

test('a Sculpt drag adds one stroke group that raises the depth under the brush; undo restores it exactly; clear empties the list', async () => {
  await page.reload();
  await loadDome(page);
  await refined();
  await page.click('#mode-sculpt');
  const before = await page.evaluate(() => Array.from(window.__ws.getCurrentDepth()));
  const { x, y } = await canvasCentre();
  await dragAcross({ x: x - 30, y }, { x: x + 30, y }, 12);

  const after = await page.evaluate(() => {
    const ws = window.__ws;
    const ops = ws.state.operations.filter((op) => op.type === 'sculpt');
    const strokes = ops[0]?.strokes ?? [];
    const depth = ws.getCurrentDepth();
    return {
      ops: ops.length,
      ids: [...new Set(strokes.map((s) => s.strokeId))],
      first: strokes[0],
      count: strokes.length,
      width: ws.state.width,
      depth: Array.from(depth),
      ring: document.getElementById('sculpt-brush-cursor').className,
      status: document.getElementById('status-text').textContent,
      stack: [...document.querySelectorAll('#operations-stack-list .operation-item')].map((item) => item.textContent),
    };
  });
  assert.equal(after.ops, 1);
  assert.deepEqual(after.stack, [`Sculpt${after.count} strokes`], 'the stack counts every sample recorded');
  assert.equal(after.ids.length, 1, 'one press gives one stroke group');
  assert.ok(after.count >= 2, `${after.count} strokes`);
  assert.deepEqual(
    { mode: after.first.mode, hardness: after.first.hardness, radius: after.first.radius, surfaceAware: after.first.surfaceAware },
    { mode: 'push', hardness: 'medium', radius: 70, surfaceAware: true },
  );
  assert.ok(Math.abs(after.first.delta - 0.05) < 1e-9);
  const at = after.first.y * after.width + after.first.x;
  assert.ok(after.depth[at] > before[at], `depth under the brush ${before[at]} → ${after.depth[at]}`);
  assert.equal(after.status, 'Live depth map updated.');

  const undone = await page.evaluate(() => {
    const ws = window.__ws;
    ws.undoLastStroke();
    return {
      depth: Array.from(ws.getCurrentDepth()),
      ops: ws.state.operations.filter((op) => op.type === 'sculpt').length,
      status: document.getElementById('status-text').textContent,
    };
  });
  assert.equal(undone.ops, 0, 'the emptied sculpt entry leaves the stack');
  assert.equal(undone.status, 'Last sculpt stroke undone.');
  assert.ok(undone.depth.every((v, i) => v === before[i]), 'undo restores the composite exactly');

  // Two drags: undo takes only the second; clear removes the rest.
  await dragAcross({ x: x - 20, y: y - 10 }, { x: x + 20, y: y - 10 });
  await dragAcross({ x: x - 20, y: y + 10 }, { x: x + 20, y: y + 10 });
  const groups = await page.evaluate(() => {
    const ws = window.__ws;
    const strokes = () => ws.state.operations.find((op) => op.type === 'sculpt').strokes;
    const ids = [...new Set(strokes().map((s) => s.strokeId))];
    ws.undoLastStroke();
    const left = [...new Set(strokes().map((s) => s.strokeId))];
    ws.clearSculptOperations();
    return { ids, left, ops: ws.state.operations.filter((op) => op.type === 'sculpt').length, status: document.getElementById('status-text').textContent };
  });
  assert.equal(groups.ids.length, 2);
  assert.deepEqual(groups.left, [groups.ids[0]]);
  assert.equal(groups.ops, 0);
  assert.equal(groups.status, 'Sculpt strokes cleared.');
  assert.deepEqual(pageErrors(), []);
  assert.deepEqual(failedResponses, []);
});

test('a drag the page could not follow at once still leaves the samples the spacing rule allows along its path', BOUNDED, async () => {
  await page.click('#mode-sculpt');
  const { x, y } = await canvasCentre();
  const path = Array.from({ length: 25 }, (_, i) => ({ x: x - 120 + i * 10, y }));
  // The map pixels under the path, and the samples the spacing rule gives for them.
  const planned = await page.evaluate((points) => {
    const controller = window.__ws.vars.sculptController;
    const picks = points.map((p) => controller.pickDepthPoint({ clientX: p.x, clientY: p.y })).map((p) => [p.x, p.y]);
    let samples = 1;
    let last = null;
    for (const pick of picks.slice(1)) {
      if (last && Math.hypot(pick[0] - last[0], pick[1] - last[1]) < 6) continue;
      last = pick;
      samples += 1;
    }
    const step = Math.max(...picks.slice(1).map((p, i) => Math.hypot(p[0] - picks[i][0], p[1] - picks[i][1])));
    return { picks, samples, step };
  }, path);
  assert.ok(planned.samples >= 6, `the path allows ${planned.samples} samples`);

  // The page's thread is held by a request the test answers only after the hand has moved on, so the
  // browser hands the moves over together.
  let heldRequest;
  let onRequest;
  const requested = new Promise((resolve) => { onRequest = resolve; });
  await page.route('**/__hold-page', (route) => { heldRequest = route; onRequest(); });
  const cdp = await page.context().newCDPSession(page);
  const mouse = (type, point, buttons) => cdp.send('Input.dispatchMouseEvent', { type, x: point.x, y: point.y, button: 'left', buttons, clickCount: type === 'mouseMoved' ? 0 : 1 });
  await mouse('mouseMoved', path[0], 0);
  await mouse('mousePressed', path[0], 1);
  await page.evaluate(() => setTimeout(() => {
    const request = new XMLHttpRequest();
    request.open('GET', '/__hold-page', false);
    request.send();
  }, 0));
  await requested;
  const moves = path.slice(1).map((point) => mouse('mouseMoved', point, 1));
  await heldRequest.fulfill({ body: 'go' });
  await Promise.all(moves);
  await mouse('mouseReleased', path.at(-1), 0);
  await page.unroute('**/__hold-page');
  await cdp.detach();

  const recorded = await page.evaluate(() => {
    const strokes = window.__ws.state.operations.find((op) => op.type === 'sculpt')?.strokes ?? [];
    return { samples: strokes.map((s) => [s.x, s.y]), groups: new Set(strokes.map((s) => s.strokeId)).size };
  });
  // The brush lifts the surface under the path as it goes, which moves later picks by a pixel or so.
  const { samples } = recorded;
  assert.equal(recorded.groups, 1);
  assert.ok(Math.abs(samples.length - planned.samples) <= 1, `${samples.length} samples recorded, ${planned.samples} planned`);
  const [first, end] = [planned.picks[0], planned.picks.at(-1)];
  for (let k = 1; k < samples.length; k += 1) {
    const gap = Math.hypot(samples[k][0] - samples[k - 1][0], samples[k][1] - samples[k - 1][1]);
    if (k > 1) assert.ok(gap >= 6 - 1e-9 && gap <= 6 + planned.step + 2, `gap ${gap.toFixed(2)} before sample ${k}`);
    assert.ok(samples[k][0] > samples[k - 1][0] && samples[k][0] <= end[0] + 2 && Math.abs(samples[k][1] - first[1]) <= 3, `sample ${samples[k]} off the path`);
  }
  await page.evaluate(() => window.__ws.clearSculptOperations());
});

test('the refinement lands after a setting is switched away and back before it could', BOUNDED, async () => {
  const result = await page.evaluate(async () => {
    const { createMeshPreview } = await import('/core/meshPreview.js');
    const host = document.createElement('div');
    host.style.cssText = 'position:fixed;left:0;top:0;width:160px;height:120px';
    document.body.appendChild(host);
    const preview = createMeshPreview(host);
    const depth = new Float32Array(48 * 40).map((_, i) => (i % 48) / 47);
    const badge = () => host.querySelector('.mesh-preview-overlay');
    const geometry = () => preview.getRaycastContext().mesh.geometry;
    const settle = async () => {
      for (let tries = 0; !badge().classList.contains('is-hidden'); tries += 1) {
        if (tries === 1500) throw new Error(`the badge still says "${badge().textContent}"`);
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
    };
    const options = { clippingOverlayEnabled: true };
    await preview.updateDepth(depth, 48, 40, '1:rect:brass', 7.2, options);
    await settle();
    const firstRefined = geometry().userData.quality;
    // Away (marking off) and straight back, inside the refinement delay.
    await preview.updateDepth(depth, 48, 40, '1:rect:brass', 7.2, {});
    const badgeWhileAway = badge().textContent;
    await preview.updateDepth(depth, 48, 40, '1:rect:brass', 7.2, options);
    const afterBack = geometry().userData.quality;
    // The fast mesh on screen must not pass for the refined one: the same key builds fast and waits again.
    await preview.updateDepth(depth, 48, 40, '1:rect:brass', 7.2, options);
    const fastWhilePending = geometry().userData.quality === 'fast' && badge().textContent === 'Refining preview...';
    await settle();
    const landed = geometry();
    await preview.updateDepth(depth, 48, 40, '1:rect:brass', 7.2, options);
    return {
      firstRefined, badgeWhileAway, afterBack, fastWhilePending,
      finalQuality: landed.userData.quality,
      rebuiltAgain: geometry() !== landed,
      badgeClass: badge().className,
    };
  });
  assert.deepEqual(result, {
    firstRefined: 'refined',
    badgeWhileAway: 'Refining preview...',
    afterBack: 'fast',
    fastWhilePending: true,
    finalQuality: 'refined',
    rebuiltAgain: false,
    badgeClass: 'mesh-preview-overlay is-hidden',
  });
});

// Share of a host's screenshot bright enough to be the lit metal: a slab drawn with vertex colours
// it does not have comes out black.
async function litMetal(selector) {
  const shot = PNG.sync.read(await page.locator(selector).screenshot());
  let bright = 0;
  for (let i = 0; i < shot.data.length; i += 4) if (shot.data[i] + shot.data[i + 1] + shot.data[i + 2] > 150) bright += 1;
  return bright / (shot.width * shot.height);
}

test('the marking switched and switched back before the first fast build lands, or a fast build that fails, leave a mesh whose material fits it', BOUNDED, async () => {
  const cases = [
    ['off, then back on in one turn', true, [false, true]],
    ['on, then back off in one turn', false, [true, false]],
    ['on, with a fast build that fails', false, [true], { failing: true }],
  ];
  for (const [label, first, then, { failing = false } = {}] of cases) {
    const result = await page.evaluate(async ({ first, then, failing }) => {
      const { createMeshPreview } = await import('/core/meshPreview.js');
      const host = document.createElement('div');
      host.id = 'switch-host';
      host.style.cssText = 'position:fixed;left:0;top:0;width:300px;height:200px;z-index:99;background:#000';
      document.body.appendChild(host);
      const preview = createMeshPreview(host);
      const field = Float32Array.from({ length: 160 * 120 }, (_, i) => 0.3 + 0.2 * Math.sin(i / 37));
      const badge = () => host.querySelector('.mesh-preview-overlay');
      const hidden = () => new Promise((resolve) => {
        if (badge().classList.contains('is-hidden')) { resolve(); return; }
        new MutationObserver((_, observer) => {
          if (badge().classList.contains('is-hidden')) { observer.disconnect(); resolve(); }
        }).observe(badge(), { attributes: true });
      });
      const update = (marking) => preview.updateDepth(failing && marking !== first ? null : field, 160, 120, '1:rect:brass', 7.2, { clippingOverlayEnabled: marking });
      await update(first);
      await hidden();
      const landed = preview.getRaycastContext().mesh.geometry;
      // Asked for in one turn, as two renders do while the first waits for its build.
      const outcomes = await Promise.allSettled(then.map(update));
      await hidden();
      for (let n = 0; n < 4; n += 1) await new Promise((resolve) => requestAnimationFrame(resolve));
      const { mesh } = preview.getRaycastContext();
      return {
        failed: outcomes.filter((o) => o.status === 'rejected').length,
        kept: mesh.geometry === landed,
        quality: mesh.geometry.userData.quality,
        colours: Boolean(mesh.geometry.attributes.color),
        vertexColors: mesh.material.vertexColors,
      };
    }, { first, then, failing });
    const lit = await litMetal('#switch-host canvas');
    await page.evaluate(() => document.getElementById('switch-host').remove());
    // Every case ends where it began: the refined mesh that had landed stays, with its own material.
    assert.deepEqual(result, { failed: failing ? 1 : 0, kept: true, quality: 'refined', colours: first, vertexColors: first }, label);
    assert.ok(lit > 0.1, `${label}: ${(lit * 100).toFixed(1)} % of the view is lit metal`);
  }
});

// Share of a host's screenshot that differs from its top-left corner (the clear colour): a slab without
// its triangles draws nothing, so every pixel is then that colour.
async function slabCoverage(selector) {
  const shot = PNG.sync.read(await page.locator(selector).screenshot());
  let drawn = 0;
  for (let i = 0; i < shot.data.length; i += 4) {
    if ([0, 1, 2].reduce((sum, c) => sum + Math.abs(shot.data[i + c] - shot.data[c]), 0) > 30) drawn += 1;
  }
  return drawn / (shot.width * shot.height);
}

test('a second refinement of the same grid that arrives before the first was ever drawn is drawn whole and can be picked', BOUNDED, async () => {
  const result = await page.evaluate(async () => {
    const { createMeshPreview } = await import('/core/meshPreview.js');
    const { createSculptController } = await import('/ui/sculptController.js');
    const host = document.createElement('div');
    host.id = 'held-host';
    host.style.cssText = 'position:fixed;left:0;top:0;width:300px;height:200px;z-index:99;background:#000';
    document.body.appendChild(host);
    // Refined builds answered by the worker, seen before the preview takes them.
    const RealWorker = window.Worker;
    const built = [];
    const arrivals = [new Promise((resolve) => built.push(resolve)), new Promise((resolve) => built.push(resolve))];
    let builds = 0;
    window.Worker = class extends RealWorker {
      constructor(...args) {
        super(...args);
        this.addEventListener('message', ({ data }) => {
          if (data?.type === 'done') built[builds++]?.();
        });
      }
    };
    // One more turn after a build arrives: the preview has taken its arrays.
    const taken = async (n) => {
      await arrivals[n];
      await new Promise((resolve) => setTimeout(resolve, 0));
    };
    // No frame is drawn until the test lets them go, so nothing of the first refinement has reached the
    // graphics card when the second one arrives.
    const raf = window.requestAnimationFrame;
    const held = [];
    window.requestAnimationFrame = (callback) => held.push(callback);
    const preview = createMeshPreview(host);
    const badge = () => host.querySelector('.mesh-preview-overlay');
    const field = (k) => Float32Array.from({ length: 160 * 120 }, (_, i) => 0.3 + 0.2 * Math.sin(i / 37 + k));
    const geometry = () => preview.getRaycastContext().mesh.geometry;
    await preview.updateDepth(field(0), 160, 120, '1:rect:brass', 7.2, { clippingOverlayEnabled: true });
    await taken(0);
    await preview.updateDepth(field(1), 160, 120, '2:rect:brass', 7.2, { clippingOverlayEnabled: true });
    await taken(1);
    window.Worker = RealWorker;
    window.requestAnimationFrame = raf;
    for (const callback of held) raf(callback);
    await new Promise((resolve) => {
      if (badge().classList.contains('is-hidden')) { resolve(); return; }
      new MutationObserver((_, observer) => {
        if (badge().classList.contains('is-hidden')) { observer.disconnect(); resolve(); }
      }).observe(badge(), { attributes: true });
    });
    const frame = () => new Promise((resolve) => raf(resolve));
    for (let n = 0; n < 4; n += 1) await frame();
    const controller = createSculptController({ getRaycastContext: () => preview.getRaycastContext(), getDepthSize: () => ({ width: 160, height: 120 }) });
    const box = host.getBoundingClientRect();
    const point = controller.pickDepthPoint({ clientX: box.left + box.width / 2, clientY: box.top + box.height / 2 });
    return { builds, landed: geometry().userData.quality, point: point && { x: point.x, y: point.y, z: point.worldPoint.z } };
  });
  const coverage = await slabCoverage('#held-host canvas');
  await page.evaluate(() => document.getElementById('held-host').remove());
  assert.deepEqual([result.builds, result.landed], [2, 'refined']);
  assert.ok(coverage > 0.1, `the slab covers ${(coverage * 100).toFixed(1)} % of the view`);
  // The field lifts the top 0.1 to 0.5 × 7.2 units over the bottom, which a ray meets when the top is lost.
  assert.ok(result.point, 'a ray through the middle of the view hits the slab');
  assert.ok(result.point.z > 0.5 && Math.abs(result.point.x - 80) <= 16 && Math.abs(result.point.y - 60) <= 16, `picked ${JSON.stringify(result.point)}`);
});

test('a context lost and restored while a refinement is being sent still ends with a drawn refined mesh', BOUNDED, async () => {
  const result = await page.evaluate(async () => {
    const { createMeshPreview } = await import('/core/meshPreview.js');
    const host = document.createElement('div');
    host.id = 'restore-host';
    // Opaque and on top, so a canvas that draws nothing shows one flat colour.
    host.style.cssText = 'position:fixed;left:0;top:0;width:160px;height:120px;z-index:99;background:#000';
    document.body.appendChild(host);
    // Builds answered by the refining worker, counted before the preview sees them.
    const RealWorker = window.Worker;
    let builds = 0;
    window.Worker = class extends RealWorker {
      constructor(...args) {
        super(...args);
        this.addEventListener('message', ({ data }) => { if (data?.type === 'done') builds += 1; });
      }
    };
    const preview = createMeshPreview(host);
    const dome = (lift) => new Float32Array(48 * 40).map((_, i) => Math.max(0, 0.8 - Math.hypot((i % 48) - 24, Math.floor(i / 48) - 20) / 30) + lift);
    const badge = () => host.querySelector('.mesh-preview-overlay');
    const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    const until = async (check, what) => {
      for (let tries = 0; !check(); tries += 1) {
        if (tries === 1500) throw new Error(`${what} did not happen`);
        await sleep(20);
      }
    };
    const settle = async () => {
      await until(() => badge().classList.contains('is-hidden'), 'the refinement');
      for (let n = 0; n < 4; n += 1) await new Promise((resolve) => requestAnimationFrame(resolve));
    };
    await preview.updateDepth(dome(0), 48, 40, 1, 7.2, {});
    await settle();
    // Frames are held, so the next refinement of the same grid waits with its parts unsent.
    const raf = window.requestAnimationFrame;
    const held = [];
    window.requestAnimationFrame = (callback) => held.push(callback);
    await preview.updateDepth(dome(0.1), 48, 40, 2, 7.2, {});
    // Once the worker's second build is in, the next turn finds it being sent.
    await until(() => builds >= 2, 'the second build');
    await sleep(0);
    window.Worker = RealWorker;
    const canvas = host.querySelector('canvas');
    const gl = canvas.getContext('webgl2');
    const once = (name) => new Promise((resolve) => canvas.addEventListener(name, resolve, { once: true }));
    const ext = gl.getExtension('WEBGL_lose_context');
    const lost = once('webglcontextlost');
    ext.loseContext();
    await lost;
    // Restoring inside the loss's own turn is refused.
    await sleep(0);
    const restored = once('webglcontextrestored');
    ext.restoreContext();
    await restored;
    window.requestAnimationFrame = raf;
    for (const callback of held) raf(callback);
    await settle();
    return preview.getRaycastContext().mesh.geometry.userData.quality;
  });
  assert.equal(result, 'refined');
  const coverage = await slabCoverage('#restore-host canvas');
  await page.evaluate(() => document.getElementById('restore-host').remove());
  assert.ok(coverage > 0.1, `the slab covers ${(coverage * 100).toFixed(1)} % of the view`);
});

test('a context lost and restored sends the fast slab again, also one still on its way, and draws it once it is there', BOUNDED, async () => {
  const result = await page.evaluate(async () => {
    const { createMeshPreview } = await import('/core/meshPreview.js');
    const { buildSlabArrays } = await import('/core/meshPreviewGeometry.js');
    const host = document.createElement('div');
    host.id = 'fast-restore-host';
    host.style.cssText = 'position:fixed;left:0;top:0;width:160px;height:120px;z-index:99;background:#000';
    document.body.appendChild(host);
    const preview = createMeshPreview(host);
    const dome = (w, h) => new Float32Array(w * h).map((_, i) => Math.max(0, 0.8 - Math.hypot((i % w) - w / 2, Math.floor(i / w) - h / 2) / 600));
    const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
    await preview.updateDepth(dome(1000, 1000), 1000, 1000, 1, 7.2, {});
    while (!preview.getRaycastContext().mesh) await frame();
    const first = preview.getRaycastContext().mesh.geometry;
    const canvas = host.querySelector('canvas');
    const gl = canvas.getContext('webgl2');
    const ext = gl.getExtension('WEBGL_lose_context');
    const once = (name) => new Promise((resolve) => canvas.addEventListener(name, resolve, { once: true }));
    const loseAndRestore = async () => {
      const lost = once('webglcontextlost');
      ext.loseContext();
      await lost;
      // Restoring inside the loss's own turn is refused.
      await new Promise((resolve) => setTimeout(resolve, 0));
      const restored = once('webglcontextrestored');
      ext.restoreContext();
      await restored;
    };
    // Once the mesh is shown again: whether the card holds the field's slab, and picking its heights.
    const check = async (field, w, h) => {
      const { mesh } = preview.getRaycastContext();
      const hidden = !mesh.visible;
      while (!mesh.visible) await frame();
      const { geometry } = mesh;
      for (let n = 0; n < 4; n += 1) await frame();
      const fresh = buildSlabArrays(field, w, h, { quality: 'fast', heightScale: 7.2, shape: 'rect' });
      const onCard = new Float32Array(fresh.positions.length);
      gl.bindBuffer(gl.COPY_READ_BUFFER, geometry.attributes.position.buffer);
      gl.getBufferSubData(gl.COPY_READ_BUFFER, 0, onCard);
      gl.bindBuffer(gl.COPY_READ_BUFFER, null);
      const same = (a, b) => a.length === b.length && a.every((v, i) => Object.is(v, b[i]));
      const top = new Float32Array(geometry.userData.slab.heights.length).map((_, k) => fresh.positions[k * 3 + 2]);
      return {
        hidden, quality: geometry.userData.quality, positions: same(onCard, fresh.positions), heights: same(geometry.userData.slab.heights, top),
        live: [geometry.index, ...Object.values(geometry.attributes)].every((attribute) => gl.isBuffer(attribute.buffer)),
      };
    };
    // A slab of other triangles goes in several turns; the loss comes after its first part.
    const proto = WebGL2RenderingContext.prototype;
    const write = proto.bufferSubData;
    let sending;
    const underWay = new Promise((resolve) => { sending = resolve; });
    proto.bufferSubData = function bufferSubData(...args) {
      if (args[0] === this.COPY_WRITE_BUFFER) sending();
      return write.apply(this, args);
    };
    const field = dome(1000, 990);
    await preview.updateDepth(field, 1000, 990, 2, 7.2, {});
    await underWay;
    proto.bufferSubData = write;
    const shownDuringSend = preview.getRaycastContext().mesh.geometry === first;
    await loseAndRestore();
    const underWayAtLoss = await check(field, 1000, 990);
    // The same once it is on the card.
    await loseAndRestore();
    const landedAtLoss = await check(field, 1000, 990);
    return { shownDuringSend, underWayAtLoss, landedAtLoss };
  });
  const coverage = await slabCoverage('#fast-restore-host canvas');
  await page.evaluate(() => document.getElementById('fast-restore-host').remove());
  const shown = { hidden: true, quality: 'fast', positions: true, heights: true, live: true };
  assert.deepEqual(result, { shownDuringSend: true, underWayAtLoss: shown, landedAtLoss: shown });
  assert.ok(coverage > 0.1, `the slab covers ${(coverage * 100).toFixed(1)} % of the view`);
});
