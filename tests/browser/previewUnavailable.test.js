// Where the 3D preview cannot run: no WebGL, or the library file missing.
import test, { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startHarness } from './harness.mjs';
import { waitForWorkspaceReady } from './workspacePage.mjs';

let harness;
before(async () => {
  harness = await startHarness({ extraArgs: ['--disable-software-rasterizer'] });
});
after(() => harness?.close());

test('without WebGL a map still loads and renders; the 3D area shows one sentence and is not rebuilt', async () => {
  const page = await harness.newPage({ width: 1200, height: 760 });
  await waitForWorkspaceReady(page);
  const result = await page.evaluate(async () => {
    const probe = document.createElement('canvas');
    const hasWebgl = Boolean(probe.getContext('webgl2') || probe.getContext('webgl'));
    const { workspaceReady } = await import('/workspace/workspaceDriver.js');
    const ws = await workspaceReady;
    const canvas = document.createElement('canvas');
    canvas.width = 40;
    canvas.height = 30;
    const g = canvas.getContext('2d');
    g.fillStyle = '#909090';
    g.fillRect(0, 0, 40, 30);
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
    await ws.loadDepthMap(new File([blob], 'flat.png', { type: 'image/png' }));
    const preview = ws.state.meshPreview;
    const afterLoad = document.getElementById('status-text').textContent;

    // Further renders: an edit and a preview refresh.
    ws.state.previewShape = 'circle';
    ws.markDepthDirty();
    await ws.renderAll();
    ws.queueRender('Second render.');
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));

    const host = document.getElementById('mesh-preview-host');
    const depthCanvas = document.getElementById('live-depth-canvas');
    return {
      hasWebgl,
      afterLoad,
      status: document.getElementById('status-text').textContent,
      samePreview: ws.state.meshPreview === preview,
      messages: [...host.querySelectorAll('.mesh-preview-message')].map((m) => m.textContent),
      hostChildren: host.children.length,
      canvases: host.querySelectorAll('canvas').length,
      mapNote: document.getElementById('map-note').textContent,
      placeholderHidden: document.getElementById('mesh-placeholder').style.display === 'none',
      depthDrawn: depthCanvas.width > 0 && depthCanvas.height > 0,
      raycast: Object.values(preview.getRaycastContext()).every((v) => v === null),
    };
  });
  assert.equal(result.hasWebgl, false, 'the browser must really lack WebGL for this test');
  assert.match(result.afterLoad, /^Loaded flat\.png \(40 × 30\)\./);
  assert.equal(result.status, 'Second render.');
  assert.equal(result.samePreview, true);
  assert.equal(result.messages.length, 1);
  assert.match(result.messages[0], /^3D preview unavailable: [^.]*\.$/);
  assert.deepEqual([result.hostChildren, result.canvases], [1, 0]);
  assert.equal(result.mapNote, '40 × 30');
  assert.equal(result.placeholderHidden, true);
  assert.equal(result.depthDrawn, true);
  assert.equal(result.raycast, true);
  // The library reports each failed renderer once: one attempt for the page, not one per render.
  const attempts = page.consoleErrors.filter((text) => /Error creating WebGL context/.test(text));
  assert.equal(attempts.length, 1, page.consoleErrors.join('\n'));
});

test('with the library file missing every update fails the same way, the message stays and nothing is fetched twice', async () => {
  const page = await harness.newBlankPage({ width: 400, height: 300 });
  let fetches = 0;
  await page.route('**/vendor/three.module.js', (route) => {
    fetches += 1;
    return route.fulfill({ status: 404, body: 'not found' });
  });
  const result = await page.evaluate(async () => {
    const { createMeshPreview } = await import('/core/meshPreview.js');
    const host = document.createElement('div');
    document.body.appendChild(host);
    const errors = [];
    for (const preview of [createMeshPreview(host), createMeshPreview(host)]) {
      for (let i = 0; i < 2; i += 1) {
        try {
          await preview.updateDepth(new Float32Array(4), 2, 2, `${i}:rect:brass`, 7.2, {});
          errors.push(null);
        } catch (error) {
          errors.push(error.message);
        }
      }
    }
    return { errors, message: host.textContent, children: host.children.length };
  });
  assert.equal(fetches, 1);
  assert.equal(new Set(result.errors).size, 1);
  assert.match(result.errors[0], /^Local Three\.js dependency could not be loaded from \/vendor: ./);
  assert.equal(result.message, 'Mesh preview unavailable: missing or invalid local /vendor/three.module file.');
  assert.equal(result.children, 1);
});
