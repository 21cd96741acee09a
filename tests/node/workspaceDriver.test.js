import test from 'node:test';
import assert from 'node:assert/strict';
import { createRenderScheduler, previewHeightScale, previewRevisionKey } from '../../web/workspace/workspaceRender.js';
import { createDriverVariables, createWorkspaceOperationIdFrom } from '../../web/workspace/workspaceState.js';
import { getHostApi, isHostFileSaveAvailable } from '../../web/workspace/workspaceHost.js';
import { ELEMENT_IDS, toElementKey } from '../../web/workspace/workspaceElements.js';

/** A scheduler over a hand-run frame queue, counting renders and status writes. */
function harness({ hasMap = true, render } = {}) {
  const frames = [];
  const log = { renders: 0, statuses: [], errors: [] };
  const vars = createDriverVariables();
  const scheduler = createRenderScheduler({
    vars,
    render: render ?? (async () => { log.renders += 1; }),
    hasMap: () => hasMap,
    setStatus: (text) => log.statuses.push(text),
    requestFrame: (callback) => frames.push(callback),
    onError: (error) => log.errors.push(error),
  });
  const runFrame = async () => {
    const due = frames.splice(0);
    await Promise.all(due.map((callback) => callback()));
  };
  return { ...scheduler, vars, frames, log, runFrame };
}

test('queueRender coalesces a burst into one render and shows the last label', async () => {
  const h = harness();
  h.queueRender('One.');
  h.queueRender('Two.');
  h.queueRender('Three.');
  assert.equal(h.frames.length, 1);
  assert.deepEqual(h.log.statuses, ['One.', 'Two.', 'Three.']);
  await h.runFrame();
  assert.equal(h.log.renders, 1);
  assert.equal(h.vars.renderQueued, false);
});

test('queueRender without a label, or with an empty one, leaves the status line alone', async () => {
  const h = harness();
  h.queueRender();
  h.queueRender('');
  assert.deepEqual(h.log.statuses, []);
  await h.runFrame();
  assert.equal(h.log.renders, 1);
});

test('requestPreviewRefresh does nothing without a map', () => {
  const h = harness({ hasMap: false });
  h.requestPreviewRefresh();
  assert.equal(h.frames.length, 0);
  assert.equal(h.vars.previewRefreshQueued, false);
});

test('the two request kinds each keep one render waiting, independently', async () => {
  const h = harness();
  h.queueRender('Scale updated.');
  h.requestPreviewRefresh();
  h.requestPreviewRefresh();
  h.queueRender();
  assert.equal(h.frames.length, 2);
  await h.runFrame();
  assert.equal(h.log.renders, 2);
  assert.deepEqual(h.log.statuses, ['Scale updated.']);
});

test('a request made while a render runs asks for another frame', async () => {
  let release;
  const h = harness({ render: () => new Promise((resolve) => { release = resolve; }) });
  h.queueRender('First.');
  const running = h.runFrame();
  h.queueRender('Second.');
  assert.equal(h.frames.length, 1, 'the flag is cleared before the render is awaited');
  release();
  await running;
});

test('a failing render reaches onError and does not block later requests', async () => {
  const failure = new Error('preview failed');
  let calls = 0;
  const h = harness({ render: async () => { calls += 1; if (calls === 1) throw failure; } });
  h.queueRender('Go.');
  await h.runFrame();
  assert.deepEqual(h.log.errors, [failure]);
  h.queueRender('Again.');
  await h.runFrame();
  assert.equal(calls, 2);
});

test('text and asset ids share one counter', () => {
  const vars = createDriverVariables();
  const ids = ['text', 'asset', 'text'].map((prefix) => createWorkspaceOperationIdFrom(vars, prefix));
  assert.deepEqual(ids, ['text-1', 'asset-2', 'text-3']);
});

test('the preview height scale never drops below 2.5', () => {
  for (const [mm, scale] of [[1, 2.5], [1.2, 2.5], [1.5, 2.7], [4, 7.2], [12, 21.6]]) {
    assert.ok(Math.abs(previewHeightScale(mm) - scale) < 1e-9, `${mm} mm → ${scale}`);
  }
  assert.equal(previewRevisionKey({ depthRevision: 7, previewShape: 'rect', meshMaterialPreset: 'brass' }), '7:rect:brass');
});

test('host probes: only a callable bridge counts', () => {
  const invoke = () => Promise.resolve();
  const cases = [
    [{}, null, false],
    [{ __HOST__: { core: { invoke } } }, 'host', true],
    [{ __HOST__: { core: {} } }, 'host', false],
    [{ __HOST_INTERNALS__: { invoke } }, null, true],
    [{ __HOST_INTERNALS__: { invoke: 'no' } }, null, false],
  ];
  for (const [scope, api, canSave] of cases) {
    assert.equal(getHostApi(scope), api === 'host' ? scope.__HOST__ : null);
    assert.equal(isHostFileSaveAvailable(scope), canSave);
  }
});

test('element keys: lowerCamelCase of the id, one exception, 175 entries with the tool strip', () => {
  assert.equal(toElementKey('file-menu-trigger'), 'fileMenuTrigger');
  assert.equal(toElementKey('export-final-png-8'), 'exportFinalPng8');
  assert.equal(toElementKey('load-depth-map'), 'loadButton');
  const keys = new Set(ELEMENT_IDS.map(toElementKey));
  assert.equal(keys.size, ELEMENT_IDS.length, 'no two ids share a key');
  assert.equal(keys.size + 1, 175);
  assert.ok(!ELEMENT_IDS.includes('relief-quality-note') && !ELEMENT_IDS.includes('status-tip'));
});
