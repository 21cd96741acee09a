// The base depth and the composed depth of the workspace state. Everything downstream (2D view,
// 3D preview, export, diagnostics) reads the depth through getCurrentDepth or composeCurrentDepth.
//
// A composition is one generator (core/slicedRun.js): composeCurrentDepth runs it in short turns,
// getCurrentDepth to its end at once. It reads its inputs when it starts, so an edit made while it runs
// is left to the next one; a synchronous caller meanwhile finishes the one under way first. One runs at
// a time. A new map or project is prepared beside the live workspace (prepareWorkspaceSteps: its base
// and composite, in fields of its own) and replaces it in one step (installWorkspace).
import { assertDepthMapSize, clamp01, isUnitField, paddedDepthMapSize } from '../core/depthMap.js';
import { createDepthChangeLog, EMPTY_RECT, fullRect, isEmptyRect } from '../core/depthChanges.js';
import { copyRect, createFieldPool, createIncrementalStack, stackFieldCount } from '../core/incrementalStack.js';
import { drainSteps, isCanceledRun, runSteps, scaledProgress, SLICE_MS } from '../core/slicedRun.js';
import {
  STACK_APPLIER_STEPS, STACK_APPLIERS, STACK_BOUNDS, STACK_PARTIAL_APPLIER_STEPS, STACK_PARTIAL_APPLIERS,
} from '../core/stackEngine.js';

const clamp = (value, lo, hi) => Math.min(hi, Math.max(lo, value));

const firstOfType = (operations, type) => operations.find((op) => op && op.type === type);

const isActiveAmount = (op) => Boolean(op) && op.enabled === true && op.amount > 0;

// Improve relief and recover headroom change each value on its own, so a change in part of the field
// changes the same part of their result; relief cleanup and the fit depend on the whole field.
const POINTWISE_CORRECTIONS = new Set(['improveRelief', 'recoverHeadroom']);

// Cells of base or corrections written per step (a fresh field pays its page faults as it is written),
// and the most cells a correction changes in place at once.
const STEP_CELLS = 1 << 16;
const IN_PLACE_CELLS = 1 << 20;

const inOneStep = (apply) => function* applyInOneStep(...args) { return apply(...args); };
// Synchronous appliers in steps: the stack's own by their step forms, any other as one step.
const stepsOfAppliers = (appliers) => Object.fromEntries(Object.entries(appliers).map(([type, apply]) => [
  type, apply === STACK_APPLIERS[type] ? STACK_APPLIER_STEPS[type] : inOneStep(apply),
]));
const stepsOfPartial = (partial) => Object.fromEntries(Object.entries(partial).map(([type, part]) => [
  type, part === STACK_PARTIAL_APPLIERS[type] ? STACK_PARTIAL_APPLIER_STEPS[type] : { accepts: part.accepts, steps: inOneStep(part.apply) },
]));

// One row of the base; a call per row lets the engine optimise it as a function, not mid-loop.
function baseRow(source, from, count, base, at, b, gain) {
  for (let i = from, o = at, end = from + count; i < end; i += 1, o += 1) {
    const v = b + source[i] * gain;
    base[o] = v < 0 ? 0 : v > 1 ? 1 : v;
  }
}

/**
 * The base of `map` ({ cleanedOriginalBaseDepth, originalBaseWidth, originalBaseHeight }) under
 * `settings` ({ baseMarginPercent, baseHeight, baseSurfaceRange }), in steps: { baseDepth, width, height },
 * or null without a map. It is b + v × s × h of the map with its margin, limited to 0..1, the margin
 * cells (0) being b, in a field of its own; at the default elevation and detail without a margin it is
 * the cleaned map itself, since 0 + v × 1 is v for every v from +0 to 1. Nothing is written into the map.
 * `take(length)` gives the field of its own; every value of it is written.
 */
export function* baseDepthSteps(map, settings, take = (length) => new Float32Array(length)) {
  const source = map.cleanedOriginalBaseDepth;
  const mapWidth = map.originalBaseWidth;
  const mapHeight = map.originalBaseHeight;
  if (!source || !mapWidth || !mapHeight) return null;
  const size = paddedDepthMapSize(mapWidth, mapHeight, settings.baseMarginPercent);
  if (size.padX !== 0 || size.padY !== 0) assertDepthMapSize(size.width, size.height);
  if (isUnitField(source) && !baseTakesField(mapWidth, mapHeight, settings)) return { baseDepth: source, width: size.width, height: size.height };
  const { b, gain } = baseGain(settings);
  const copies = b === 0 && gain === 1 && isUnitField(source);
  const length = size.width * size.height;
  const base = take(length);
  const edge = clamp01(b + 0 * gain);
  const rowsPerStep = Math.max(1, Math.floor(STEP_CELLS / size.width));
  yield* fillSteps(base, edge, 0, size.padY * size.width);
  for (let y = 0; y < mapHeight; y += 1) {
    const row = (y + size.padY) * size.width;
    base.fill(edge, row, row + size.padX);
    if (copies) base.set(source.subarray(y * mapWidth, (y + 1) * mapWidth), row + size.padX);
    else baseRow(source, y * mapWidth, mapWidth, base, row + size.padX, b, gain);
    base.fill(edge, row + size.padX + mapWidth, row + size.width);
    if ((y + 1) % rowsPerStep === 0) yield (y + 1) / mapHeight;
  }
  yield* fillSteps(base, edge, (size.padY + mapHeight) * size.width, length);
  return { baseDepth: base, width: size.width, height: size.height };
}

// The margin's rows above and below the map: a fresh field's first writes are what a step pays for.
function* fillSteps(field, value, from, to) {
  for (let o = from; o < to; o += STEP_CELLS) {
    field.fill(value, o, Math.min(to, o + STEP_CELLS));
    yield;
  }
}

function baseGain(settings) {
  const b = clamp(settings.baseHeight, 0, 0.5);
  const s = clamp(settings.baseSurfaceRange, 0.2, 1);
  return { b, gain: s * Math.max(0, 1 - b) };
}

// Whether the base of a `width` × `height` map under `settings` takes a field of its own (baseDepthSteps).
function baseTakesField(width, height, settings) {
  const size = paddedDepthMapSize(width, height, settings.baseMarginPercent);
  const { b, gain } = baseGain(settings);
  // A map read from an image holds values from +0 to 1, which the base at the defaults shares.
  return size.padX !== 0 || size.padY !== 0 || b !== 0 || gain !== 1;
}

const baseSettingsOf = (record) => ({
  baseMarginPercent: record.baseMarginPercent, baseHeight: record.baseHeight, baseSurfaceRange: record.baseSurfaceRange,
});

/**
 * corrections: { applyImproveReliefDepth, applyReliefCleanupDepth, applyFitReliefToBaseDepth,
 * applyRecoverHeadroomDepth, RELIEF_CLEANUP_PRESETS }, each function optionally with its step form
 * (applyImproveReliefDepthSteps, ...); a missing function leaves that correction out. correctionsFor
 * (target) gives such a record bound to a workspace record (the live state, or one being prepared);
 * without it `corrections` serves every record. steps / partialSteps: the stack's appliers in steps
 * (STACK_APPLIER_STEPS, STACK_PARTIAL_APPLIER_STEPS); appliers / partial: synchronous ones instead.
 * sliceMs: how long one turn of a composition in turns may work (runSteps).
 *
 * The composite is composed incrementally (see core/incrementalStack.js) and is updated in place where
 * it can be: it is valid until the next composition. What changed between two composites is kept in a
 * change log (getDepthChanges), so readers that draw from it redo only that part.
 */
export function createDepthComposition({
  state, markProjectDirty = () => {}, corrections = {}, correctionsFor = null,
  appliers = null, partial = null, steps = appliers ? stepsOfAppliers(appliers) : STACK_APPLIER_STEPS,
  partialSteps = partial ? stepsOfPartial(partial) : STACK_PARTIAL_APPLIER_STEPS, bounds = STACK_BOUNDS,
  sliceMs = SLICE_MS,
}) {
  const changes = createDepthChangeLog();
  const bind = (target) => (correctionsFor ? correctionsFor(target) : corrections);

  // What composes one workspace: its stack, the spare field both use, and what the corrections last
  // produced, and from what.
  function createSession(target, reserve = []) {
    const pool = createFieldPool({ reserve });
    return {
      pool,
      stack: createIncrementalStack({ steps, bounds, partial: partialSteps, pool }),
      corrections: bind(target),
      corrected: null, // { planKey, input, field, own }
    };
  }

  let live = createSession(state);
  let lastComposite = null;
  let lastSize = '';
  // The composition under way: { steps, promise, value, error }.
  let running = null;
  // Base rebuilds: the latest request wins, and a new workspace drops any under way.
  let baseTicket = 0;
  let pendingBaseSettings = null;
  let workspaceGeneration = 0;

  function installBase(built, settings) {
    Object.assign(state, settings);
    if (!built) return;
    state.baseDepth = built.baseDepth;
    state.width = built.width;
    state.height = built.height;
  }

  /** The base from the state's map and settings, at once. */
  function rebuildBaseDepth() {
    const settings = baseSettingsOf(state);
    installBase(drainSteps(baseDepthSteps(state, settings)), settings);
  }

  /** The settings the base is being rebuilt to, else those in force. */
  function getBaseSettings() {
    return { ...(pendingBaseSettings ?? baseSettingsOf(state)) };
  }

  /**
   * Rebuilds the base to `settings` in short turns and installs it with them in one step. Resolves true
   * once installed, false when a later rebuild or a new workspace superseded it, or when `accept()`,
   * asked just before the install, says no. Neither marks the depth dirty nor renders.
   */
  async function rebuildBaseDepthAsync(settings, { accept = () => true } = {}) {
    const ticket = ++baseTicket;
    const generation = workspaceGeneration;
    const isCurrent = () => ticket === baseTicket && generation === workspaceGeneration;
    pendingBaseSettings = { ...settings };
    const map = {
      cleanedOriginalBaseDepth: state.cleanedOriginalBaseDepth,
      originalBaseWidth: state.originalBaseWidth,
      originalBaseHeight: state.originalBaseHeight,
    };
    let built;
    try {
      built = await runSteps(baseDepthSteps(map, settings), { isCurrent, sliceMs });
    } catch (error) {
      if (isCanceledRun(error)) return false;
      throw error;
    } finally {
      if (ticket === baseTicket) pendingBaseSettings = null;
    }
    // A composition reads the base (the fit to base among others) until it ends.
    while (running && isCurrent()) await running.promise;
    if (!isCurrent() || !accept()) return false;
    installBase(built, baseSettingsOf(settings));
    return true;
  }

  function markDepthDirty(options) {
    state.depthDirty = true;
    state.depthRevision += 1;
    if (options?.projectDirty !== false) markProjectDirty();
  }

  /** The corrections that apply to `operations`, in their fixed order, each as { type, key, steps(field) }. */
  function correctionPlan(record, operations) {
    const plan = [];
    const add = (type, key, name, ...args) => {
      const stepsForm = record[`${name}Steps`];
      const apply = record[name];
      plan.push({ type, key, steps: stepsForm ? (f) => stepsForm(f, ...args) : inOneStep((f) => apply(f, ...args)) });
    };
    const improve = firstOfType(operations, 'improveRelief');
    if (isActiveAmount(improve) && record.applyImproveReliefDepth) add('improveRelief', improve.amount, 'applyImproveReliefDepth', improve.amount);
    const cleanup = firstOfType(operations, 'reliefCleanup');
    const presets = record.RELIEF_CLEANUP_PRESETS ?? {};
    if (cleanup?.enabled === true && Object.hasOwn(presets, cleanup.level) && record.applyReliefCleanupDepth) {
      add('reliefCleanup', cleanup.level, 'applyReliefCleanupDepth', cleanup.level);
    }
    const fit = firstOfType(operations, 'fitReliefToBase');
    if (isActiveAmount(fit) && record.applyFitReliefToBaseDepth) add('fitReliefToBase', fit.amount, 'applyFitReliefToBaseDepth', fit.amount);
    const recover = firstOfType(operations, 'recoverHeadroom');
    if (isActiveAmount(recover) && record.applyRecoverHeadroomDepth) add('recoverHeadroom', recover.amount, 'applyRecoverHeadroomDepth', recover.amount);
    return plan;
  }

  // Runs the pointwise plan over the rectangle's rows of `input` into `output`, a band of rows per step.
  function* correctRowsSteps(plan, input, output, width, rect) {
    const rowsPerStep = Math.max(1, Math.floor(STEP_CELLS / (rect.x1 - rect.x0 + 1)));
    for (let y = rect.y0; y <= rect.y1; y += 1) {
      const start = y * width + rect.x0;
      let row = input.subarray(start, start + rect.x1 - rect.x0 + 1);
      for (const step of plan) row = drainSteps(step.steps(row));
      output.set(row, start);
      if ((y - rect.y0 + 1) % rowsPerStep === 0) yield;
    }
  }

  /** The corrections over the stack's field, in steps: { field, changed } as for the stack. */
  function* correctSteps(session, target, plan, stacked, width, height) {
    if (!plan.some((step) => step.type === 'reliefCleanup')) target.reliefCleanupMetadata = null;
    const { corrected, pool } = session;
    if (plan.length === 0) {
      session.corrected = null;
      return stacked;
    }
    const planKey = plan.map((step) => `${step.type}:${step.key}`).join('|');
    const reusable = corrected !== null && corrected.planKey === planKey && corrected.input === stacked.field;
    if (reusable && stacked.changed !== null && isEmptyRect(stacked.changed)) return { field: corrected.field, changed: EMPTY_RECT };
    session.corrected = null;
    if (plan.every((step) => POINTWISE_CORRECTIONS.has(step.type))) {
      const own = corrected?.own && corrected.field.length === width * height ? corrected.field : null;
      const rect = reusable && own && stacked.changed !== null ? stacked.changed : null;
      let field;
      if (rect && (rect.x1 - rect.x0 + 1) * (rect.y1 - rect.y0 + 1) <= IN_PLACE_CELLS) {
        // A small change: in place, at once.
        field = own;
        drainSteps(correctRowsSteps(plan, stacked.field, field, width, rect));
      } else if (rect) {
        // A large one: its rows in the spare, then over in one step.
        const spare = pool.take(own.length);
        yield* correctRowsSteps(plan, stacked.field, spare, width, rect);
        copyRect(own, spare, width, rect);
        pool.give(spare);
        field = own;
      } else {
        field = pool.take(width * height);
        yield* correctRowsSteps(plan, stacked.field, field, width, fullRect(width, height));
        if (own) pool.retire(own);
      }
      session.corrected = { planKey, input: stacked.field, field, own: true };
      return { field, changed: rect };
    }
    let field = stacked.field;
    for (const step of plan) field = yield* step.steps(field);
    session.corrected = { planKey, input: stacked.field, field, own: false };
    return { field, changed: null };
  }

  /** The composite of `target` (the live state or one being prepared) by `session`, in steps. */
  function* composeSteps(session, target) {
    const { baseDepth, width, height, zHeightMm } = target;
    const plan = correctionPlan(session.corrections, target.operations);
    let completed = false;
    try {
      const stacked = yield* scaledProgress(session.stack.composeSteps(baseDepth, width, height, target.operations, zHeightMm), 0, 0.9);
      const result = yield* scaledProgress(correctSteps(session, target, plan, stacked, width, height), 0.9, 1);
      completed = true;
      return result;
    } finally {
      // The fields may be half written: whatever reads them next starts over.
      if (!completed) session.corrected = null;
    }
  }

  /** The live composite, in steps; installs it as the cached one when no edit came meanwhile. */
  function* composeLiveSteps() {
    const session = live;
    const { baseDepth, width, height } = state;
    const revision = state.depthRevision;
    let result;
    try {
      result = yield* composeSteps(session, state);
    } catch (error) {
      lastComposite = null;
      changes.changedEverywhere();
      throw error;
    }
    if (session !== live) return null;
    const size = `${width}x${height}`;
    if (result.field !== lastComposite || size !== lastSize) changes.changedEverywhere();
    else changes.changedWithin(result.changed);
    lastComposite = result.field;
    lastSize = size;
    session.pool.settle();
    state.cachedDepth = result.field;
    // Composed from inputs that an edit has since changed: whole, but the next call composes again.
    state.depthDirty = state.depthRevision !== revision || state.baseDepth !== baseDepth;
    return { depth: result.field, width, height, revision };
  }

  function startComposition() {
    const run = { steps: null, promise: null, value: null, error: null };
    run.steps = (function* tracked() {
      try {
        run.value = yield* composeLiveSteps();
        return run.value;
      } catch (error) {
        run.error = error;
        throw error;
      } finally {
        if (running === run) running = null;
      }
    })();
    running = run;
    return run;
  }

  const fresh = () => !state.depthDirty && state.cachedDepth;
  const freshRecord = () => ({ depth: state.cachedDepth, width: state.width, height: state.height, revision: state.depthRevision });

  function getCurrentDepth() {
    if (!state.baseDepth) return null;
    if (fresh()) return state.cachedDepth;
    if (running) drainSteps(running.steps);
    if (!state.baseDepth) return null;
    if (fresh()) return state.cachedDepth;
    return drainSteps(startComposition().steps)?.depth ?? null;
  }

  /**
   * The composite, composed in short turns (the first at once): { depth, width, height, revision } of the
   * inputs it was composed from, which an edit during the wait may have changed since; null without a map.
   */
  async function composeCurrentDepth() {
    for (;;) {
      if (!state.baseDepth) return null;
      if (fresh()) return freshRecord();
      let run = running;
      const waited = run !== null;
      if (!run) {
        run = startComposition();
        // Its failure is run.error, which the caller that started it throws.
        run.promise = runSteps(run.steps, { sliceMs }).catch(() => {});
      }
      await run.promise;
      if (!waited) {
        if (run.error) throw run.error;
        if (run.value) return run.value;
      }
    }
  }

  /**
   * How many fields of their own the base and the stack of a workspace prepared for a `width` × `height`
   * map take, under `settings` and with `operations`: what readyFieldsAhead may make for it.
   */
  function preparationFieldCount(width, height, settings, operations) {
    return (baseTakesField(width, height, settings) ? 1 : 0) + stackFieldCount(operations, steps);
  }

  /**
   * Prepares a workspace beside the live one: its base and composite, in steps. `fields`: fields of zeros
   * made ahead for it (readyFieldsAhead), used before new ones.
   */
  function* prepareWorkspaceSteps(side, { fields = [] } = {}) {
    const session = createSession(side, fields);
    const built = yield* scaledProgress(baseDepthSteps(side, baseSettingsOf(side), session.pool.take), 0, 0.1);
    if (!built) throw new Error('A workspace needs a loaded map.');
    Object.assign(side, built);
    const result = yield* scaledProgress(composeSteps(session, side), 0.1, 1);
    session.pool.settle();
    return { side, session, field: result.field };
  }

  /**
   * Makes a prepared workspace the live one: its base, size, settings and composite (the caller installs
   * the map and the list). The live composition under way, if any, is dropped.
   */
  function installWorkspace({ side, session, field }) {
    const stale = running;
    running = null;
    stale?.steps.return();
    baseTicket += 1;
    pendingBaseSettings = null;
    workspaceGeneration += 1;
    session.corrections = bind(state);
    live = session;
    Object.assign(state, baseSettingsOf(side));
    state.baseDepth = side.baseDepth;
    state.width = side.width;
    state.height = side.height;
    state.reliefCleanupMetadata = side.reliefCleanupMetadata ?? null;
    state.cachedDepth = field;
    state.depthDirty = false;
    lastComposite = field;
    lastSize = `${side.width}x${side.height}`;
    changes.changedEverywhere();
  }

  /**
   * The composite's current version (`serial`) and what changed since an earlier one: `since(serial)` is
   * a rectangle { x0, y0, x1, y1 } (empty when x0 > x1), or null when the reader must redo everything.
   */
  const changeReader = Object.freeze({
    get serial() {
      return changes.serial;
    },
    since: changes.since,
  });
  const getDepthChanges = () => changeReader;

  return {
    rebuildBaseDepth, rebuildBaseDepthAsync, getBaseSettings, markDepthDirty, getCurrentDepth, composeCurrentDepth,
    isComposing: () => running !== null, preparationFieldCount, prepareWorkspaceSteps, installWorkspace, getDepthChanges,
  };
}
