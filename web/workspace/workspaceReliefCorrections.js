// Driver side of the four relief corrections: their single records in state.operations, the
// button actions with their status texts, and the corrections record that the composition applies.
import {
  applyFitReliefToBaseDepth,
  applyFitReliefToBaseDepthSteps,
  applyImproveReliefDepth,
  applyImproveReliefDepthSteps,
  applyRecoverHeadroomDepth,
  applyRecoverHeadroomDepthSteps,
  FIT_RELIEF_TO_BASE_CAP,
  IMPROVE_RELIEF_CAP,
  RECOVER_HEADROOM_CAP,
} from '../core/reliefCorrections.js';
import {
  applyReliefCleanupDepth,
  applyReliefCleanupDepthSteps,
  getActiveReliefCleanupLevel,
  isReliefCleanupLevel,
  RELIEF_CLEANUP_PRESETS,
} from '../core/reliefCleanup.js';

export { getActiveReliefCleanupLevel, RELIEF_CLEANUP_PRESETS };

/** The amount-driven corrections: fixed id, step per press, cap and status text. */
export const RELIEF_AMOUNT_CORRECTIONS = Object.freeze({
  improveRelief: Object.freeze({ id: 'improve-relief', step: 0.08, cap: IMPROVE_RELIEF_CAP, status: 'Relief improved.' }),
  recoverHeadroom: Object.freeze({ id: 'recover-headroom', step: 0.12, cap: RECOVER_HEADROOM_CAP, status: 'Headroom recovered.' }),
  fitReliefToBase: Object.freeze({ id: 'fit-relief-base', step: 0.2, cap: FIT_RELIEF_TO_BASE_CAP, status: 'Relief fitted to base.' }),
});

/**
 * The corrections record for createDepthComposition, bound to the workspace state: each correction
 * synchronously and, under the same name with "Steps", as a generator that yields between runs of cells.
 */
export function createReliefCorrections(state) {
  return {
    applyImproveReliefDepth,
    applyImproveReliefDepthSteps,
    applyReliefCleanupDepth: (field, level) => applyReliefCleanupDepth(field, level, state),
    applyReliefCleanupDepthSteps: (field, level) => applyReliefCleanupDepthSteps(field, level, state),
    applyFitReliefToBaseDepth: (field, amount) => applyFitReliefToBaseDepth(field, amount, state.baseDepth),
    applyFitReliefToBaseDepthSteps: (field, amount) => applyFitReliefToBaseDepthSteps(field, amount, state.baseDepth),
    applyRecoverHeadroomDepth,
    applyRecoverHeadroomDepthSteps,
    RELIEF_CLEANUP_PRESETS,
  };
}

/** deps: { state, markDepthDirty, queueRender } — the driver's callbacks are looked up at press time. */
export function createWorkspaceReliefCorrections({ state, markDepthDirty, queueRender }) {
  function findOperation(type, createIfMissing, makeRecord) {
    const found = state.operations.find((op) => op && op.type === type);
    if (found || !createIfMissing) return found ?? null;
    const record = makeRecord();
    state.operations.push(record);
    return record;
  }

  const amountRecord = (type) => () => ({ id: RELIEF_AMOUNT_CORRECTIONS[type].id, type, enabled: true, amount: 0 });

  const getImproveReliefOperation = (createIfMissing = false) =>
    findOperation('improveRelief', createIfMissing, amountRecord('improveRelief'));
  const getRecoverHeadroomOperation = (createIfMissing = false) =>
    findOperation('recoverHeadroom', createIfMissing, amountRecord('recoverHeadroom'));
  const getFitReliefToBaseOperation = (createIfMissing = false) =>
    findOperation('fitReliefToBase', createIfMissing, amountRecord('fitReliefToBase'));
  const getReliefCleanupOperation = (createIfMissing = false) =>
    findOperation('reliefCleanup', createIfMissing, () => ({ id: 'relief-cleanup', type: 'reliefCleanup', enabled: true, level: 'normal' }));

  function pressAmountCorrection(type, getOperation) {
    if (!state.baseDepth) return;
    const { step, cap, status } = RELIEF_AMOUNT_CORRECTIONS[type];
    const record = getOperation(true);
    record.enabled = true;
    const previous = Number(record.amount);
    // A restored amount above the cap comes down to it; a negative one rises by a step.
    record.amount = Math.min(cap, (Number.isNaN(previous) ? 0 : previous) + step);
    markDepthDirty();
    queueRender(status);
  }

  function setReliefCleanupLevel(level) {
    if (!state.baseDepth || !isReliefCleanupLevel(level)) return;
    const record = getReliefCleanupOperation(true);
    record.enabled = true;
    record.level = level;
    markDepthDirty();
    queueRender(`Relief cleanup ${level}.`);
  }

  function resetReliefCleanup() {
    const index = state.operations.findIndex((op) => op && op.type === 'reliefCleanup');
    if (index < 0) return;
    state.operations.splice(index, 1);
    markDepthDirty();
    queueRender('Relief cleanup reset.');
  }

  return {
    getImproveReliefOperation,
    getRecoverHeadroomOperation,
    getFitReliefToBaseOperation,
    getReliefCleanupOperation,
    improveRelief: () => pressAmountCorrection('improveRelief', getImproveReliefOperation),
    recoverHeadroom: () => pressAmountCorrection('recoverHeadroom', getRecoverHeadroomOperation),
    fitReliefToBase: () => pressAmountCorrection('fitReliefToBase', getFitReliefToBaseOperation),
    setReliefCleanupLevel,
    resetReliefCleanup,
    getReliefCleanupLevel: () => getActiveReliefCleanupLevel(state.operations),
  };
}
