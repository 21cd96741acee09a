import test from 'node:test';
import assert from 'node:assert/strict';
import { calculateLocalReliefActivity } from '../../web/core/reliefActivityMetrics.js';
import { createWorkspaceDiagnostics } from '../../web/ui/workspaceDiagnostics.module.js';
import { createDefaultAccordionGroupByPanel, createWorkspaceState } from '../../web/workspace/workspaceState.js';

const RELIEF_IDS = [
  'diag-relief-quality', 'diag-relief-cleanup-level', 'diag-relief-cleanup-active', 'diag-relief-cleanup-floor',
  'diag-relief-cleanup-shift', 'diag-relief-cleanup-changed', 'diag-relief-cleanup-delta', 'diag-background-cleanup-removed',
  'diag-relief-min', 'diag-relief-max', 'diag-relief-used', 'diag-relief-headroom', 'diag-relief-clip-high',
  'diag-relief-effective-floor', 'diag-relief-suggested-floor', 'diag-relief-recoverable', 'diag-relief-active',
  'diag-relief-base-dominance', 'diag-relief-relief-floor', 'diag-relief-relief-recoverable',
];
const keyOf = (id) => id.replace(/-(.)/g, (_, c) => c.toUpperCase());

function fakeElement() {
  const classes = new Set();
  return {
    textContent: '(untouched)',
    classes,
    classList: { add: (...names) => names.forEach((n) => classes.add(n)), remove: (...names) => names.forEach((n) => classes.delete(n)) },
  };
}

/** Timers the test fires by hand; `tick` is how far the clock moves on every reading. */
function fakeTimers({ idle = true, tick = 0 } = {}) {
  let clock = 0;
  let nextId = 1;
  const pending = new Map();
  const add = (entry) => {
    pending.set(nextId, entry);
    return nextId++;
  };
  return {
    pending,
    setTimeout: (callback, ms) => add({ kind: 'timeout', callback, ms }),
    clearTimeout: (id) => pending.delete(id),
    requestIdleCallback: idle ? (callback, options) => add({ kind: 'idle', callback, ms: options?.timeout }) : null,
    cancelIdleCallback: (id) => pending.delete(id),
    now: () => (clock += tick),
    /** What is waiting, as "timeout 180" / "idle 240". */
    waiting: () => [...pending.values()].map((e) => `${e.kind} ${e.ms}`),
    /** Fires the oldest waiting callback and says which it was. */
    fireNext(timeRemaining = 0) {
      const [id, entry] = pending.entries().next().value;
      pending.delete(id);
      entry.callback(entry.kind === 'idle' ? { didTimeout: false, timeRemaining: () => timeRemaining } : undefined);
      return `${entry.kind} ${entry.ms}`;
    },
    /** Fires until nothing waits; the sequence that ran. */
    flush() {
      const fired = [];
      while (pending.size > 0) fired.push(this.fireNext());
      return fired;
    },
  };
}

function setup(options) {
  const state = createWorkspaceState();
  const remembered = createDefaultAccordionGroupByPanel();
  const elements = new Proxy({}, { get: (target, key) => (target[key] ??= fakeElement()) });
  const timers = fakeTimers(options);
  let composed = 0;
  const getCurrentDepth = () => {
    composed += 1;
    state.depthDirty = false;
    return state.cachedDepth;
  };
  const diagnostics = createWorkspaceDiagnostics({
    state, elements, defaultAccordionGroupByPanel: remembered, getCurrentDepth, calculateLocalReliefActivity, timers,
  });
  /** A new composite, as a load or an edit gives it. */
  const setDepth = (depth, width, height) => {
    Object.assign(state, { baseDepth: depth, cachedDepth: depth, width, height, depthDirty: false });
    state.depthRevision += 1;
  };
  const text = (id) => elements[keyOf(id)].textContent;
  const reliefRows = () => Object.fromEntries(RELIEF_IDS.map((id) => [id, text(id)]));
  const openReliefRows = () => {
    state.activePanel = 'diagnostics';
    remembered.diagnostics = 'relief-volume';
  };
  return { state, elements, timers, diagnostics, setDepth, text, reliefRows, openReliefRows, composed: () => composed };
}

const START_ROWS = Object.fromEntries(RELIEF_IDS.map((id) => [id, '--']));
START_ROWS['diag-relief-quality'] = 'Not loaded';
START_ROWS['diag-relief-cleanup-level'] = 'Inactive';

test('without a map: the status rows say so, the relief rows show their start texts, nothing is scheduled', () => {
  const { elements, timers, diagnostics, text, reliefRows, composed } = setup();
  elements.diagReliefQuality.classes.add('is-good');
  diagnostics.updateDiagnostics();
  assert.deepEqual(['diag-resolution', 'diag-strokes', 'diag-mode', 'diag-clipping'].map(text), ['Not loaded', '0', 'Navigate', 'On']);
  assert.deepEqual(reliefRows(), START_ROWS);
  assert.equal(elements.diagReliefQuality.classes.size, 0);
  assert.deepEqual(timers.waiting(), []);
  assert.equal(composed(), 0);
});

test('the status rows: margin-sized resolution, the first sculpt record, the mode, the warning', () => {
  const { state, diagnostics, setDepth, text } = setup();
  setDepth(new Float32Array(1200 * 600), 1200, 600);
  state.operations = [{ type: 'text' }, { type: 'sculpt', strokes: [{}, {}, {}] }, { type: 'sculpt', strokes: [{}] }];
  state.clippingOverlayEnabled = false;
  for (const [mode, label] of [['navigate', 'Navigate'], ['text', 'Text'], ['assets', 'Assets'], ['sculpt', 'Sculpt'],
    ['constructor', 'Sculpt'], [undefined, 'Sculpt']]) {
    state.interactionMode = mode;
    diagnostics.updateDiagnostics();
    assert.equal(text('diag-mode'), label, String(mode));
  }
  assert.deepEqual(['diag-resolution', 'diag-strokes', 'diag-clipping'].map(text), ['1200×600', '3', 'Off']);
  state.operations = [{ type: 'sculpt' }];
  diagnostics.updateDiagnostics();
  assert.equal(text('diag-strokes'), '0');
});

test('an empty project reads as the blank mid-grey map it is', () => {
  const { state, elements, timers, diagnostics, setDepth, text, reliefRows } = setup();
  setDepth(new Float32Array(1024 * 1024).fill(128 / 255), 1024, 1024);
  diagnostics.updateDiagnostics();
  assert.equal(text('diag-resolution'), '1024×1024');
  assert.deepEqual(reliefRows(), Object.fromEntries(RELIEF_IDS.map((id) => [id, '(untouched)'])), 'nothing before the run');
  assert.deepEqual(timers.flush(), ['timeout 180', 'idle 240']);
  assert.deepEqual(reliefRows(), {
    ...START_ROWS,
    'diag-relief-quality': 'Weak',
    'diag-relief-min': '0.502',
    'diag-relief-max': '0.502',
    'diag-relief-used': '0.0%',
    'diag-relief-headroom': '49.8%',
    'diag-relief-clip-high': '0.0%',
    'diag-relief-effective-floor': '0.502',
    'diag-relief-suggested-floor': '0.010',
    'diag-relief-recoverable': '49.2%',
    'diag-relief-active': '0.0%',
    'diag-relief-base-dominance': '100.0%',
  });
  assert.deepEqual([...elements.diagReliefQuality.classes], ['is-weak']);
  assert.equal(state.backgroundCleanupMetadata, null);
});

test('the cleanup and background rows come from the state at the run, and only a run writes them', () => {
  const { state, timers, diagnostics, setDepth, text } = setup();
  setDepth(new Float32Array(20 * 20).fill(0.4), 20, 20);
  state.backgroundCleanupMetadata = { backgroundPixels: 320, totalPixels: 400 };
  state.reliefCleanupMetadata = {
    active: true, level: 'light', levelLabel: 'Light', activeSamples: 1234, reliefEffectiveFloor: NaN, shift: 0.01234,
    changedSamples: 17, maxDelta: 0.0456,
  };
  diagnostics.updateDiagnostics();
  timers.flush();
  const cleanupRows = () => ['diag-relief-cleanup-level', 'diag-relief-cleanup-active', 'diag-relief-cleanup-floor',
    'diag-relief-cleanup-shift', 'diag-relief-cleanup-changed', 'diag-relief-cleanup-delta', 'diag-background-cleanup-removed'].map(text);
  assert.deepEqual(cleanupRows(), ['Light', '1234', '--', '0.012', '17', '0.046', '320']);

  // Same depth, rows closed: the call rewrites the status only.
  state.reliefCleanupMetadata = null;
  state.backgroundCleanupMetadata = null;
  diagnostics.updateDiagnostics();
  assert.deepEqual(timers.waiting(), []);
  assert.deepEqual(cleanupRows(), ['Light', '1234', '--', '0.012', '17', '0.046', '320']);

  // Reset is a new revision: the next run shows it.
  setDepth(state.cachedDepth, 20, 20);
  diagnostics.updateDiagnostics();
  timers.flush();
  assert.deepEqual(cleanupRows(), ['Inactive', '--', '--', '--', '--', '--', '--']);
});

test('requests: one waits at a time, the newest wins, a moved-on revision runs nothing', () => {
  const { state, timers, diagnostics, setDepth, text, openReliefRows, composed } = setup();
  const depth = new Float32Array(8 * 8).fill(0.3);
  for (let i = 0; i < 5; i++) {
    setDepth(depth, 8, 8);
    diagnostics.updateDiagnostics();
  }
  assert.deepEqual(timers.waiting(), ['timeout 180']);
  assert.deepEqual(timers.flush(), ['timeout 180', 'idle 240']);
  assert.equal(composed(), 1);

  // The revision moves on after the request, with nobody asking again: the run does nothing.
  setDepth(depth, 8, 8);
  diagnostics.updateDiagnostics();
  timers.fireNext();
  state.depthRevision += 1;
  timers.flush();
  assert.equal(composed(), 1);

  // With the rows open the delay is shorter, and an unchanged depth is computed again.
  openReliefRows();
  diagnostics.updateDiagnostics();
  assert.deepEqual(timers.flush(), ['timeout 60', 'idle 240']);
  diagnostics.updateDiagnostics();
  assert.deepEqual(timers.flush(), ['timeout 60', 'idle 240']);
  assert.equal(composed(), 3);

  // Immediate computes now and cancels what waited; cancel drops a waiting request.
  diagnostics.updateDiagnostics();
  diagnostics.scheduleReliefDiagnostics({ immediate: true });
  assert.deepEqual(timers.waiting(), []);
  assert.equal(composed(), 4);
  diagnostics.updateDiagnostics();
  diagnostics.cancelScheduledReliefDiagnostics();
  assert.deepEqual(timers.flush(), []);

  // Closing the map again clears the rows without waiting.
  assert.equal(text('diag-relief-max'), '0.300');
  state.baseDepth = null;
  diagnostics.updateDiagnostics();
  assert.equal(text('diag-relief-max'), '--');
  assert.deepEqual(timers.waiting(), []);
});

test('without idle callbacks a zero-delay timer does the run', () => {
  const { timers, diagnostics, setDepth, text } = setup({ idle: false });
  setDepth(Float32Array.from([0.2, 0.9, 0.2, 0.9]), 2, 2);
  diagnostics.updateDiagnostics();
  assert.deepEqual(timers.flush(), ['timeout 180', 'timeout 0']);
  assert.equal(text('diag-relief-used'), '70.0%');
});

test('a field with no finite value clears the rows', () => {
  const { timers, diagnostics, setDepth, reliefRows } = setup();
  setDepth(new Float32Array(4).fill(0.5), 2, 2);
  diagnostics.scheduleReliefDiagnostics({ immediate: true });
  setDepth(new Float32Array(4).fill(NaN), 2, 2);
  diagnostics.updateDiagnostics();
  timers.flush();
  assert.deepEqual(reliefRows(), START_ROWS);
});

test('a large map is scanned over idle slices; an edit between slices drops the scan unread', () => {
  // Every clock reading moves 5 ms, so a 24 ms slice scans five rows.
  const { state, timers, diagnostics, setDepth, text, composed } = setup({ tick: 5 });
  const depth = Float32Array.from({ length: 10 * 40 }, (_, i) => (i % 10) / 10);
  setDepth(depth, 10, 40);
  state.backgroundCleanupMetadata = { backgroundPixels: 96 };
  diagnostics.updateDiagnostics();
  timers.fireNext();
  timers.fireNext();
  assert.deepEqual(timers.waiting(), ['idle 240'], 'rows left for the next idle moment');
  assert.equal(text('diag-relief-max'), '(untouched)');
  assert.equal(text('diag-background-cleanup-removed'), '96', 'the load\'s removed pixels show from the first slice');

  // A bigger idle period scans more per slice; the figures match a scan in one go.
  let slices = 1;
  while (timers.pending.size > 0) {
    timers.fireNext(50);
    slices += 1;
  }
  assert.ok(slices > 2, `${slices} slices`);
  assert.equal(text('diag-relief-max'), '0.900');
  assert.equal(text('diag-relief-active'), '100.0%');

  // The composition writes the next composite into the storage being scanned: the waiting slice must
  // not read it.
  const recycled = new Float32Array(10 * 40).fill(0.5);
  setDepth(recycled, 10, 40);
  diagnostics.updateDiagnostics();
  timers.fireNext();
  timers.fireNext();
  const before = composed();
  recycled.fill(0.7);
  state.depthRevision += 1;
  timers.flush();
  assert.equal(text('diag-relief-max'), '0.900', 'the dropped scan wrote nothing');
  diagnostics.updateDiagnostics();
  timers.flush();
  assert.equal(composed(), before + 1);
  assert.equal(text('diag-relief-max'), '0.700');
});
