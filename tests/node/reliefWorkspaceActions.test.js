import test from 'node:test';
import assert from 'node:assert/strict';
import { createReliefCorrections, createWorkspaceReliefCorrections } from '../../web/workspace/workspaceReliefCorrections.js';
import { createDepthComposition } from '../../web/workspace/workspaceComposition.js';

function makeWorkspace({ operations = [], loaded = true } = {}) {
  const state = { baseDepth: loaded ? new Float32Array(4) : null, width: 2, height: 2, operations };
  const calls = [];
  const actions = createWorkspaceReliefCorrections({
    state,
    markDepthDirty: (options) => calls.push(['dirty', options]),
    queueRender: (label) => calls.push(['render', label]),
  });
  return { state, calls, actions };
}

test('each press raises the amount by its step up to the cap and reports it', () => {
  const cases = [
    ['improveRelief', 'improveRelief', 'improve-relief', [0.08, 0.16, 0.24, 0.3, 0.3], 'Relief improved.'],
    ['recoverHeadroom', 'recoverHeadroom', 'recover-headroom', [0.12, 0.24, 0.36, 0.4, 0.4], 'Headroom recovered.'],
    ['fitReliefToBase', 'fitReliefToBase', 'fit-relief-base', [0.2, 0.4, 0.6000000000000001, 0.7, 0.7], 'Relief fitted to base.'],
  ];
  for (const [action, type, id, amounts, status] of cases) {
    const { state, calls, actions } = makeWorkspace({ operations: [{ id: 'text-1', type: 'text', enabled: true }] });
    const seen = [];
    for (let i = 0; i < amounts.length; i++) {
      actions[action]();
      seen.push(state.operations[1].amount);
    }
    assert.deepEqual(seen, amounts, action);
    assert.equal(state.operations.length, 2, `${action}: one record, appended`);
    assert.deepEqual(Object.keys(state.operations[1]), ['id', 'type', 'enabled', 'amount']);
    assert.deepEqual([state.operations[1].id, state.operations[1].type, state.operations[1].enabled], [id, type, true]);
    assert.deepEqual(calls.slice(0, 2), [['dirty', undefined], ['render', status]], action);
    assert.equal(calls.length, 2 * amounts.length, `${action}: the press at the cap still renders`);
  }
});

test('presses act on the first record of a type, whatever it was restored with', () => {
  const cases = [
    // [stored record, amount after one Improve Relief press]
    [{ id: 'improve-relief', type: 'improveRelief', enabled: false, amount: 0.08 }, 0.16],
    [{ id: 'kept-id', type: 'improveRelief', enabled: true, amount: 2 }, 0.3],
    [{ id: 'improve-relief', type: 'improveRelief', enabled: true, amount: -0.2 }, -0.2 + 0.08],
    [{ id: 'improve-relief', type: 'improveRelief', enabled: true, amount: 'much' }, 0.08],
    [{ id: 'improve-relief', type: 'improveRelief', enabled: true }, 0.08],
  ];
  for (const [stored, expected] of cases) {
    const second = { id: 'improve-relief', type: 'improveRelief', enabled: false, amount: 0.24 };
    const { state, actions } = makeWorkspace({ operations: [{ ...stored }, second] });
    actions.improveRelief();
    assert.equal(state.operations[0].amount, expected, JSON.stringify(stored));
    assert.equal(state.operations[0].enabled, true);
    assert.equal(state.operations[0].id, stored.id);
    assert.deepEqual(state.operations[1], { id: 'improve-relief', type: 'improveRelief', enabled: false, amount: 0.24 });
  }
});

test('without a map no action changes anything or says anything', () => {
  const { state, calls, actions } = makeWorkspace({ loaded: false, operations: [{ id: 'relief-cleanup', type: 'reliefCleanup', enabled: true, level: 'light' }] });
  actions.improveRelief();
  actions.recoverHeadroom();
  actions.fitReliefToBase();
  actions.setReliefCleanupLevel('strong');
  assert.deepEqual(state.operations, [{ id: 'relief-cleanup', type: 'reliefCleanup', enabled: true, level: 'light' }]);
  assert.deepEqual(calls, []);
});

test('cleanup level presses create, re-enable and set the record; Reset removes it', () => {
  const { state, calls, actions } = makeWorkspace();
  actions.setReliefCleanupLevel('strong');
  assert.deepEqual(state.operations, [{ id: 'relief-cleanup', type: 'reliefCleanup', enabled: true, level: 'strong' }]);
  assert.deepEqual(calls, [['dirty', undefined], ['render', 'Relief cleanup strong.']]);
  assert.equal(actions.getReliefCleanupLevel(), 'strong');

  state.operations[0].enabled = false;
  actions.setReliefCleanupLevel('strong'); // the same level again still marks and renders
  assert.equal(state.operations[0].enabled, true);
  assert.equal(calls.length, 4);

  for (const bad of ['extreme', '', undefined, 'toString']) actions.setReliefCleanupLevel(bad);
  assert.equal(calls.length, 4, 'an invalid level does nothing');
  assert.equal(state.operations[0].level, 'strong');

  state.operations.unshift({ id: 'text-1', type: 'text', enabled: true });
  actions.resetReliefCleanup();
  assert.deepEqual(state.operations, [{ id: 'text-1', type: 'text', enabled: true }]);
  assert.deepEqual(calls.slice(4), [['dirty', undefined], ['render', 'Relief cleanup reset.']]);
  actions.resetReliefCleanup();
  assert.equal(calls.length, 6, 'Reset without a record does nothing');
  assert.equal(actions.getReliefCleanupLevel(), null);
});

test('the composition applies the corrections in their fixed order and keeps the cleanup figures', () => {
  // A 6 × 6 relief: 0.1 with a 2 × 2 block of 0.95 in the middle, high enough for every correction to act.
  const baseDepth = Float32Array.from({ length: 36 }, (_, i) => {
    const x = i % 6, y = Math.floor(i / 6);
    return x >= 2 && x <= 3 && y >= 2 && y <= 3 ? 0.95 : 0.1;
  });
  const state = { baseDepth, width: 6, height: 6, operations: [], zHeightMm: 4, cachedDepth: null, depthDirty: true, depthRevision: 0, reliefCleanupMetadata: null };
  const composition = createDepthComposition({ state, corrections: createReliefCorrections(state) });
  const actions = createWorkspaceReliefCorrections({ state, markDepthDirty: composition.markDepthDirty, queueRender: () => {} });

  // Records pushed in reverse order of application.
  actions.recoverHeadroom();
  actions.fitReliefToBase();
  actions.setReliefCleanupLevel('normal');
  actions.improveRelief();
  const out = composition.getCurrentDepth();
  assert.equal(state.reliefCleanupMetadata.levelLabel, 'Normal');
  assert.equal(state.reliefCleanupMetadata.activeSamples, 16);

  // The same chain by hand: improve 0.08, cleanup, fit 0.2 over the base, recover 0.12.
  const corrections = createReliefCorrections({ ...state, reliefCleanupMetadata: null });
  let expected = corrections.applyImproveReliefDepth(baseDepth, 0.08);
  expected = corrections.applyReliefCleanupDepth(expected, 'normal');
  expected = corrections.applyFitReliefToBaseDepth(expected, 0.2);
  expected = corrections.applyRecoverHeadroomDepth(expected, 0.12);
  assert.deepEqual(Array.from(out), Array.from(expected));
  assert.equal(baseDepth[0], Math.fround(0.1), 'the base is never written');

  actions.resetReliefCleanup();
  composition.getCurrentDepth();
  assert.equal(state.reliefCleanupMetadata, null);
  state.operations.push({ id: 'relief-cleanup', type: 'reliefCleanup', enabled: true, level: 'extreme' });
  composition.markDepthDirty();
  composition.getCurrentDepth();
  assert.equal(state.reliefCleanupMetadata, null, 'an unknown level does not run');
});

test('the corrections run as steps, interleaved, give what their synchronous forms give', () => {
  // 700 × 600 cells: more than one run of cells per pass, so every pass really pauses.
  const width = 700;
  const height = 600;
  const wave = (phase) => Float32Array.from({ length: width * height }, (_, i) => {
    const x = i % width, y = Math.floor(i / width);
    return x < 40 ? 0 : Math.min(1, Math.max(0, 0.45 + (0.3 + 0.05 * phase) * Math.sin(x / (9 + phase)) * Math.cos(y / 13) + ((i * 7919) % 17) / 900));
  });
  // A base whose lowest value is 0.3, so the fit moves the range.
  const state = { baseDepth: wave(0).map((v) => 0.3 + 0.7 * v), width, height, reliefCleanupMetadata: null };
  const corrections = createReliefCorrections(state);
  const names = ['applyImproveReliefDepth', 'applyReliefCleanupDepth', 'applyFitReliefToBaseDepth', 'applyRecoverHeadroomDepth'];
  const argument = { applyImproveReliefDepth: 0.24, applyReliefCleanupDepth: 'strong', applyFitReliefToBaseDepth: 0.6, applyRecoverHeadroomDepth: 0.4 };
  const runs = [];
  for (const field of [wave(1), wave(2)]) {
    for (const name of names) {
      const expected = corrections[name](field, argument[name]);
      runs.push({ name, expected, metadata: state.reliefCleanupMetadata, steps: corrections[`${name}Steps`](field, argument[name]), progress: [], result: null });
    }
  }
  // Round robin: every run is paused while the others go on.
  for (let open = runs.length; open > 0;) {
    for (const run of runs) {
      if (run.result) continue;
      const { done, value } = run.steps.next();
      if (done) {
        run.result = value;
        open -= 1;
        // The cleanup leaves its figures as it ends.
        if (run.name === 'applyReliefCleanupDepth') assert.deepEqual(state.reliefCleanupMetadata, run.metadata);
      } else if (typeof value === 'number') run.progress.push(value);
    }
  }
  for (const run of runs) {
    assert.ok(run.result !== run.expected && run.result.every((v, i) => Object.is(v, run.expected[i])), `${run.name}: the same bits`);
    assert.ok(run.progress.length > 1, `${run.name} pauses (${run.progress.length} steps)`);
    assert.ok(run.progress.every((p, i) => p >= 0 && p <= 1 && (i === 0 || p >= run.progress[i - 1])), `${run.name}: progress grows within 0..1`);
  }
  // Nothing to do: the input comes back at once.
  const field = wave(3);
  const idle = corrections.applyImproveReliefDepthSteps(field, 0).next();
  assert.deepEqual([idle.done, idle.value === field], [true, true]);
});
