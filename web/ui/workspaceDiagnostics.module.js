// The Diagnostics panel: the status rows, rewritten on every call, and the Relief Volume rows, computed
// from the composed depth after a delay and an idle moment, keyed on the depth revision.
import { createReliefVolumeStatsPass, reliefQualityVerdict } from '../core/reliefVolumeStats.js';

const OPEN_DELAY_MS = 60;
const CLOSED_DELAY_MS = 180;
const IDLE_TIMEOUT_MS = 240;
// A large map is measured over many idle slices so input is never held up for long: a slice takes what
// the idle period offers, at least MIN_SLICE_MS and at most MAX_SLICE_MS, checking the clock every
// SLICE_PIXELS pixels. A map up to about 300 × 300 finishes in the first.
const MIN_SLICE_MS = 4;
const MAX_SLICE_MS = 12;
const SLICE_PIXELS = 4096;

const QUALITY_CLASSES = ['is-good', 'is-warning', 'is-weak'];
const MODE_LABELS = Object.freeze({ navigate: 'Navigate', text: 'Text', assets: 'Assets' });

const finite = (value) => typeof value === 'number' && Number.isFinite(value);

export function formatDepthValue(value) {
  return finite(value) ? value.toFixed(3) : '--';
}

export function formatPercentValue(value) {
  return finite(value) ? `${(value * 100).toFixed(1)}%` : '--';
}

export function formatIntegerValue(value) {
  return finite(value) ? String(Math.round(value)) : '--';
}

// [element key, field, format]: the cleanup rows below the level, from ReliefCleanupMetadata.
const CLEANUP_ROWS = [
  ['diagReliefCleanupActive', 'activeSamples', formatIntegerValue],
  ['diagReliefCleanupFloor', 'reliefEffectiveFloor', formatDepthValue],
  ['diagReliefCleanupShift', 'shift', formatDepthValue],
  ['diagReliefCleanupChanged', 'changedSamples', formatIntegerValue],
  ['diagReliefCleanupDelta', 'maxDelta', formatDepthValue],
];

// [element key, field, format]: the statistic rows, from ReliefVolumeStats.
const STAT_ROWS = [
  ['diagReliefMin', 'min', formatDepthValue],
  ['diagReliefMax', 'max', formatDepthValue],
  ['diagReliefUsed', 'usedRange', formatPercentValue],
  ['diagReliefHeadroom', 'headroom', formatPercentValue],
  ['diagReliefClipHigh', 'clipHighRatio', formatPercentValue],
  ['diagReliefEffectiveFloor', 'effectiveFloor', formatDepthValue],
  ['diagReliefSuggestedFloor', 'suggestedFloor', formatDepthValue],
  ['diagReliefRecoverable', 'recoverableVolume', formatPercentValue],
  ['diagReliefActive', 'reliefActiveRatio', formatPercentValue],
  ['diagReliefBaseDominance', 'baseDominanceRatio', formatPercentValue],
  ['diagReliefReliefFloor', 'reliefEffectiveFloor', formatDepthValue],
  ['diagReliefReliefRecoverable', 'reliefRecoverableVolume', formatPercentValue],
];

const BACKGROUND_ROW = 'diagBackgroundCleanupRemoved';

const browserTimers = {
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle),
  // Looked up at call time: null where the page has no idle callbacks.
  get requestIdleCallback() {
    return typeof globalThis.requestIdleCallback === 'function'
      ? (callback, options) => globalThis.requestIdleCallback(callback, options)
      : null;
  },
  cancelIdleCallback: (handle) => globalThis.cancelIdleCallback?.(handle),
  now: () => globalThis.performance.now(),
};

/**
 * deps: { state, elements, defaultAccordionGroupByPanel, getCurrentDepth, calculateLocalReliefActivity,
 * isComposing }; isComposing() is true while a composition runs in turns, which the render that started
 * it follows with updateDiagnostics. `timers` (setTimeout, clearTimeout, requestIdleCallback or null,
 * cancelIdleCallback, now) replaces the page's own in tests.
 */
export function createWorkspaceDiagnostics({
  state,
  elements,
  defaultAccordionGroupByPanel,
  getCurrentDepth,
  calculateLocalReliefActivity,
  isComposing = () => false,
  timers = browserTimers,
}) {
  let delayTimer = null;
  // The idle callback, or its zero-delay timer where there are no idle callbacks.
  let idleHandle = null;
  let idleIsTimer = false;
  let pendingKey = '';
  let lastComputedKey = '';
  // The statistics pass under way: { key, depth, pass }. Its depth is the cached composite it started
  // on, which the composition recycles once a newer one is handed out: a slice that finds another
  // key or another composite drops it unread.
  let scan = null;

  const setText = (key, text) => {
    elements[key].textContent = text;
  };

  function getReliefDiagnosticsKey() {
    if (!state.baseDepth || !state.width || !state.height) return '';
    return `${state.depthRevision}:${state.width}x${state.height}`;
  }

  function isReliefDiagnosticsOpen() {
    return state.activePanel === 'diagnostics' && defaultAccordionGroupByPanel.diagnostics === 'relief-volume';
  }

  function updateReliefQualityIndicator(stats) {
    const { text, className } = reliefQualityVerdict(stats);
    const value = elements.diagReliefQuality;
    value.classList.remove(...QUALITY_CLASSES);
    if (className) value.classList.add(className);
    value.textContent = text;
  }

  function updateReliefCleanupDiagnostics() {
    const metadata = state.reliefCleanupMetadata;
    const active = metadata?.active === true;
    setText('diagReliefCleanupLevel', active ? String(metadata.levelLabel) : 'Inactive');
    for (const [key, field, format] of CLEANUP_ROWS) setText(key, active ? format(metadata[field]) : '--');
  }

  function updateBackgroundCleanupDiagnostics() {
    setText(BACKGROUND_ROW, formatIntegerValue(state.backgroundCleanupMetadata?.backgroundPixels));
  }

  function clearReliefDiagnostics() {
    updateReliefQualityIndicator(null);
    setText('diagReliefCleanupLevel', 'Inactive');
    for (const [key] of CLEANUP_ROWS) setText(key, '--');
    setText(BACKGROUND_ROW, '--');
    for (const [key] of STAT_ROWS) setText(key, '--');
  }

  function writeReliefDiagnostics(stats) {
    updateReliefQualityIndicator(stats);
    updateReliefCleanupDiagnostics();
    updateBackgroundCleanupDiagnostics();
    for (const [key, field, format] of STAT_ROWS) setText(key, format(stats[field]));
  }

  function cancelHandles() {
    if (delayTimer !== null) timers.clearTimeout(delayTimer);
    if (idleHandle !== null) {
      if (idleIsTimer) timers.clearTimeout(idleHandle);
      else timers.cancelIdleCallback(idleHandle);
    }
    delayTimer = null;
    idleHandle = null;
  }

  function cancelScheduledReliefDiagnostics() {
    cancelHandles();
    scan = null;
  }

  function requestIdle(callback) {
    const requestIdleCallback = timers.requestIdleCallback;
    idleIsTimer = typeof requestIdleCallback !== 'function';
    idleHandle = idleIsTimer ? timers.setTimeout(callback, 0) : requestIdleCallback(callback, { timeout: IDLE_TIMEOUT_MS });
  }

  /** The pass under way still reads the composite of `key`. */
  function scanIsCurrent(key) {
    return scan !== null && scan.key === key && !state.depthDirty && state.cachedDepth === scan.depth;
  }

  function finishRun(key, stats) {
    scan = null;
    lastComputedKey = key;
    if (stats) writeReliefDiagnostics(stats);
    else clearReliefDiagnostics();
  }

  /** Scans the current pass for one slice; when rows are left, asks for the next idle moment. */
  function runSlice(key, deadline) {
    const offered = deadline?.timeRemaining?.() ?? MAX_SLICE_MS;
    const end = timers.now() + Math.min(MAX_SLICE_MS, Math.max(MIN_SLICE_MS, offered));
    let done = false;
    do {
      done = scan.pass.advancePixels(SLICE_PIXELS);
    } while (!done && timers.now() < end);
    if (done) {
      finishRun(key, scan.pass.result());
      return;
    }
    requestIdle((next) => {
      idleHandle = null;
      if (pendingKey === getReliefDiagnosticsKey() && scanIsCurrent(key)) runSlice(key, next);
      else scan = null;
    });
  }

  function runReliefDiagnostics(deadline) {
    delayTimer = null;
    idleHandle = null;
    const key = getReliefDiagnosticsKey();
    if (key === '') {
      scan = null;
      lastComputedKey = '';
      clearReliefDiagnostics();
      return;
    }
    if (key === lastComputedKey && !isReliefDiagnosticsOpen()) return;
    // A request for the depth already being scanned goes on with that scan.
    if (!scanIsCurrent(key)) {
      // Asking for the depth now would finish that composition at once, in one long task.
      if (isComposing()) return;
      const depth = getCurrentDepth();
      const pass = createReliefVolumeStatsPass(depth, state.width, state.height, calculateLocalReliefActivity);
      if (!pass) {
        finishRun(key, null);
        return;
      }
      scan = { key, depth, pass };
      // The cleanup figures belong to this composite and cost nothing: a large map shows them (the
      // removed pixels of a fresh load above all) without waiting for its slices.
      updateReliefCleanupDiagnostics();
      updateBackgroundCleanupDiagnostics();
    }
    runSlice(key, deadline);
  }

  function scheduleReliefDiagnostics(options) {
    const immediate = options?.immediate === true;
    const key = getReliefDiagnosticsKey();
    if (key === '') {
      pendingKey = '';
      cancelScheduledReliefDiagnostics();
      clearReliefDiagnostics();
      return;
    }
    const open = isReliefDiagnosticsOpen();
    if (!immediate && key === lastComputedKey && !open) return;
    pendingKey = key;
    cancelHandles();
    const run = (deadline) => {
      if (pendingKey === getReliefDiagnosticsKey()) runReliefDiagnostics(deadline);
    };
    if (immediate) {
      run();
      return;
    }
    delayTimer = timers.setTimeout(() => {
      delayTimer = null;
      requestIdle(run);
    }, open ? OPEN_DELAY_MS : CLOSED_DELAY_MS);
  }

  function updateDiagnostics() {
    const { width, height } = state;
    setText('diagResolution', width && height ? `${width}×${height}` : 'Not loaded');
    const sculpt = Array.isArray(state.operations) ? state.operations.find((op) => op?.type === 'sculpt') : null;
    setText('diagStrokes', String(Array.isArray(sculpt?.strokes) ? sculpt.strokes.length : 0));
    setText('diagMode', Object.hasOwn(MODE_LABELS, state.interactionMode) ? MODE_LABELS[state.interactionMode] : 'Sculpt');
    setText('diagClipping', state.clippingOverlayEnabled ? 'On' : 'Off');
    scheduleReliefDiagnostics();
  }

  return { updateDiagnostics, scheduleReliefDiagnostics, clearReliefDiagnostics, cancelScheduledReliefDiagnostics };
}
