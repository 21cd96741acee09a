// The stack walk with memory: gives what renderStack gives, bit for bit, while redoing only what the
// last edit can have changed. The walk is cut at the first enabled sculpt record:
//
//   base ─ ops before it ─▶ prefix ─ its samples ─▶ sculpted ─ ops after it, overlays ─▶ output
//
// `prefix` is the base itself when nothing comes before the record. A drag appends samples, so only
// those are stamped onto `sculpted`; an undo replays the remaining samples over `prefix`. The ops after
// the record are re-run only where the change reaches them: over the part that changed for an op that
// changes each cell on its own, over the whole of its bounds for one that stays inside them.
// Each stage compares a copy of what it was computed from with the records, so nothing has to tell it
// what an edit touched.
//
// A composition is a generator (see slicedRun.js): it may run over many turns of the event loop.
// It reads its inputs once, when it starts: the records as copies and the sculpt samples as they stand,
// so an edit made meanwhile is not mixed in and the next composition picks it up. The output field
// that readers hold is never left half written between turns: work that cannot be done in one piece
// goes into a spare field, whose changed part is copied over (or which takes the output's place) in the
// last step. Pure: imports nothing from the DOM.
import { EMPTY_RECT, fullRect, isEmptyRect, rectsIntersect, unionRect } from './depthChanges.js';
import { copyInSteps, createTurnPacer, drainSteps, scaledProgress } from './slicedRun.js';
import {
  applySculptOperationSteps, emptySculptBounds, replaySculptSamplesSteps, sculptReplayCells,
} from '../operations/sculptOperation.js';

const isText = (op) => op.type === 'text' || op.type === 'textCircular';

// A whole-field copy goes in bands of this many cells (256 KiB), one per step: into fresh memory the
// page faults cost far more than the copy, a few ms a MiB.
const COPY_BAND = 1 << 16;
// Work on the output that touches at most this many cells is done in place, in one step.
const IN_PLACE_CELLS = 1 << 20;
// The share of a stage's progress that its whole-field copy stands for, where work follows the copy.
const COPY_SHARE = 0.2;

/** Enabled records with an applier, in the order the walk applies them: flat overlay texts last. */
export function stackWalkOrder(operations, appliers) {
  const main = [];
  const overlays = [];
  for (const op of operations ?? []) {
    if (!op || op.enabled !== true || !Object.hasOwn(appliers, op.type)) continue;
    if (isText(op) && op.mode === 'overlayFlat') overlays.push(op);
    else main.push(op);
  }
  return main.concat(overlays);
}

// A structural copy: primitives, arrays and plain records by value, anything else (typed arrays, images)
// by identity, since a record's image is replaced rather than written in place.
function snapshot(value, depth = 0) {
  if (value === null || typeof value !== 'object' || depth > 8) return value;
  if (Array.isArray(value)) return value.map((item) => snapshot(item, depth + 1));
  const proto = Object.getPrototypeOf(value);
  if (proto !== Object.prototype && proto !== null) return value;
  const copy = {};
  for (const key of Object.keys(value)) copy[key] = snapshot(value[key], depth + 1);
  return copy;
}

function matches(copy, value, depth = 0) {
  if (Object.is(copy, value)) return true;
  if (copy === null || value === null || typeof copy !== 'object' || typeof value !== 'object' || depth > 8) return false;
  if (Array.isArray(copy)) {
    if (!Array.isArray(value) || copy.length !== value.length) return false;
    for (let i = 0; i < copy.length; i += 1) if (!matches(copy[i], value[i], depth + 1)) return false;
    return true;
  }
  const proto = Object.getPrototypeOf(value);
  if (Array.isArray(value) || (proto !== Object.prototype && proto !== null)) return false;
  const keys = Object.keys(copy);
  if (keys.length !== Object.keys(value).length) return false;
  for (const key of keys) if (!Object.hasOwn(value, key) || !matches(copy[key], value[key], depth + 1)) return false;
  return true;
}

// A record as a composition read it: its copy, and the record itself, which is what an applier gets
// while it still matches the copy (an applier may keep work per record, such as a text's drawing).
const pin = (op) => ({ live: op, copy: snapshot(op) });
const recordOf = (pinned) => (matches(pinned.copy, pinned.live) ? pinned.live : pinned.copy);

// Samples hold only primitives: a flat copy compares them all.
const copySample = (sample) => (sample && typeof sample === 'object' ? { ...sample } : sample);

function sameSample(copy, sample) {
  if (copy === null || typeof copy !== 'object' || sample === null || typeof sample !== 'object') return Object.is(copy, sample);
  let count = 0;
  for (const key in sample) {
    if (!Object.hasOwn(sample, key)) continue;
    if (!Object.is(copy[key], sample[key])) return false;
    count += 1;
  }
  return count === Object.keys(copy).length;
}

// The relief height reaches text and assets only.
const usesReliefHeight = (pinned) => pinned.some(({ copy }) => copy.type !== 'sculpt');

const rectCells = (rect) => (isEmptyRect(rect) ? 0 : (rect.x1 - rect.x0 + 1) * (rect.y1 - rect.y0 + 1));

/**
 * One spare field, for work that must not be done in the field readers hold. A field readers may still
 * hold (an output just replaced) is retired: it becomes the spare once the new output is theirs (settle).
 * `reserve`: fields of zeros made ahead (see readyFieldsAhead), taken before new ones until the first
 * settle.
 */
export function createFieldPool({ reserve = [] } = {}) {
  let spare = null;
  let retired = null;
  let ahead = reserve.slice();
  return {
    take(length) {
      let field = spare && spare.length === length ? spare : null;
      spare = null;
      if (!field) {
        const at = ahead.findIndex((f) => f.length === length);
        field = at >= 0 ? ahead.splice(at, 1)[0] : new Float32Array(length);
      }
      return field;
    },
    give(field) {
      spare = field;
    },
    retire(field) {
      retired = field;
    },
    settle() {
      if (retired) spare = retired;
      retired = null;
      ahead = [];
    },
    clear() {
      spare = null;
      retired = null;
    },
  };
}

// The worker that makes fields ahead (fieldWorker.js): made at the first request and kept; null where
// none can be made, and then the page makes them.
let fieldWorker;

function takeFieldWorker() {
  if (fieldWorker !== undefined) return fieldWorker;
  fieldWorker = null;
  if (typeof Worker !== 'function') return null;
  try {
    fieldWorker = new Worker(new URL('./fieldWorker.js', import.meta.url), { type: 'module' });
    fieldWorker.onerror = (event) => {
      event.preventDefault?.();
      fieldWorker?.terminate();
      fieldWorker = null;
    };
  } catch {
    fieldWorker = null;
  }
  return fieldWorker;
}

let lastFieldRequest = 0;
// The request the worker is working on: a newer one ends it, there as here.
let endFieldRequest = null;

/**
 * Fields of zeros for a composition still to come, their memory made while the page waits on other work
 * (a map being read): a fresh field's first writes cost far more than the composition's own. They are
 * made in a worker where there is one, else on the page in short turns. take() stops the making and
 * gives the fields made so far (on the page, the last perhaps only partly touched); the making also
 * stops once `isCurrent()` is false. `done` resolves once it has stopped. next() promises the first
 * field a worker makes from then on, for other work than the composition, which take() then no longer
 * gives; or null, once the making has stopped first or where no worker makes them.
 */
export function readyFieldsAhead(length, count, { isCurrent = () => true } = {}) {
  const worker = count > 0 ? takeFieldWorker() : null;
  return worker ? readyFieldsInWorker(worker, length, count, isCurrent) : readyFieldsOnPage(length, count, isCurrent);
}

function readyFieldsInWorker(worker, length, count, isCurrent) {
  const id = (lastFieldRequest += 1);
  const fields = [];
  const waiting = [];
  let taken = false;
  let finish;
  const done = new Promise((resolve) => { finish = resolve; });
  const stop = () => {
    if (taken) return;
    taken = true;
    for (const resolve of waiting.splice(0)) resolve(null);
    worker.removeEventListener('message', receive);
    // A newer request has ended this one already.
    if (lastFieldRequest === id) {
      worker.postMessage({ id: null });
      endFieldRequest = null;
    }
    finish();
  };
  const receive = ({ data }) => {
    if (data?.id !== id) return;
    if (!isCurrent()) stop();
    else if (data.field && waiting.length > 0) waiting.shift()(data.field);
    else if (data.field) fields.push(data.field);
    else if (data.done) stop();
  };
  endFieldRequest?.();
  endFieldRequest = stop;
  worker.addEventListener('message', receive);
  worker.postMessage({ id, length, count });
  return {
    take() {
      stop();
      return fields.splice(0);
    },
    next: () => new Promise((resolve) => {
      if (taken) resolve(null);
      else waiting.push(resolve);
    }),
    done,
  };
}

function readyFieldsOnPage(length, count, isCurrent) {
  const fields = [];
  let taken = false;
  const pause = createTurnPacer({ isCurrent: () => !taken && isCurrent() });
  const done = (async () => {
    for (let k = 0; k < count; k += 1) {
      await pause();
      if (taken) return;
      const field = new Float32Array(length);
      fields.push(field);
      for (let o = 0; o < length; o += COPY_BAND) {
        await pause();
        // Handed over meanwhile: its values are no longer this loop's to write.
        if (taken) return;
        field.fill(0, o, o + COPY_BAND);
      }
    }
  })().catch(() => {
    // Stopped, or no memory for the field: the composition makes its own fields, and refuses in its own
    // words what it cannot hold.
  });
  return {
    take() {
      taken = true;
      return fields.splice(0);
    },
    next: () => Promise.resolve(null),
    done,
  };
}

/**
 * How many fields of its own a new stack's first composition of `operations` takes (see
 * readyFieldsAhead): the sculpted stage's, and the prefix's and the suffix's where records come before
 * and after the sculpt record.
 */
export function stackFieldCount(operations, steps) {
  const order = stackWalkOrder(operations, steps);
  const at = steps.sculpt === applySculptOperationSteps ? order.findIndex((op) => op.type === 'sculpt') : -1;
  const before = at < 0 ? order.length : at;
  const after = at < 0 ? 0 : order.length - at - 1;
  return 1 + (before > 0 ? 1 : 0) + (after > 0 ? 1 : 0);
}

/** Copies `source` into `target` in bands, a step each, yielding the share copied. */
export const copyFieldSteps = (target, source) => copyInSteps(target, source, COPY_BAND);

/** Copies the rectangle of `source` into `target`, fields `width` wide. */
export function copyRect(target, source, width, rect) {
  if (isEmptyRect(rect)) return;
  const span = rect.x1 - rect.x0 + 1;
  for (let y = rect.y0; y <= rect.y1; y += 1) {
    const start = y * width + rect.x0;
    target.set(source.subarray(start, start + span), start);
  }
}

/**
 * steps: type → function*(baseDepth, working, width, height, op, zHeightMm), as STACK_APPLIER_STEPS
 * gives them. bounds: type → (op, width, height, zHeightMm) → the rectangle that applying op reads and
 * writes, or null when it may reach anywhere; a type without one counts as reaching anywhere.
 * partial: type → { accepts(op), steps: function*(…, rect) }, as STACK_PARTIAL_APPLIER_STEPS gives them,
 * for ops whose applier can be re-run over part of the field.
 */
export function createIncrementalStack({ steps, bounds = {}, partial = {}, pool = createFieldPool() }) {
  // Samples are stamped here only when sculpt records are replayed by the real replay.
  const stampsSamples = steps.sculpt === applySculptOperationSteps;
  let base = null;
  let width = 0;
  let height = 0;
  // Versions: a stage remembers the version of the stage before it that it was computed from.
  let prefix = null; // { field, own, ops: copies, zHeightMm, version }
  let sculpted = null; // { field, prefixVersion, samples: copies, sampleBounds: Int32Array (4 per sample), version }
  let suffix = null; // { field, sculptedVersion, ops: copies, zHeightMm }
  let versionCounter = 0;
  let lastOutput = null;

  function reset() {
    base = null;
    prefix = null;
    sculpted = null;
    suffix = null;
    lastOutput = null;
  }

  // A field for a stage to be rewritten whole: its own one, unless readers hold that one.
  function allocate(reuse) {
    if (reuse && reuse.length === width * height && reuse !== lastOutput) return reuse;
    return pool.take(width * height);
  }

  function opsMatch(copies, pinned) {
    if (copies.length !== pinned.length) return false;
    for (let i = 0; i < pinned.length; i += 1) if (!matches(copies[i], pinned[i].copy)) return false;
    return true;
  }

  function* applyAll(pinned, field, zHeightMm) {
    for (const p of pinned) {
      const op = recordOf(p);
      yield* steps[op.type](base, field, width, height, op, zHeightMm);
    }
  }

  function* updatePrefix(ops, zHeightMm) {
    const z = usesReliefHeight(ops) ? zHeightMm : null;
    if (prefix && opsMatch(prefix.ops, ops) && Object.is(prefix.zHeightMm, z)) return;
    let field = base;
    if (ops.length > 0) {
      field = allocate(prefix?.own ? prefix.field : null);
      prefix = null;
      yield* scaledProgress(copyFieldSteps(field, base), 0, COPY_SHARE);
      yield* scaledProgress(applyAll(ops, field, zHeightMm), COPY_SHARE, 1);
    }
    versionCounter += 1;
    prefix = { field, own: ops.length > 0, ops: ops.map(({ copy }) => copy), zHeightMm: z, version: versionCounter };
  }

  function growBoxes(to) {
    let boxes = sculpted.sampleBounds;
    if (boxes.length < to * 4) {
      const grown = new Int32Array(Math.max(to * 4, boxes.length * 2, 64));
      grown.set(boxes);
      boxes = grown;
      sculpted.sampleBounds = grown;
    }
    return boxes;
  }

  // Stamps samples [from, to) onto `field`, recording each sample's box and copy.
  function* stampSamples(field, list, from, to) {
    const boxes = growBoxes(to);
    const box = emptySculptBounds();
    const empty = emptySculptBounds();
    const count = Math.max(1, to - from);
    for (let i = from; i < to; i += 1) {
      box.set(empty);
      yield* replaySculptSamplesSteps(field, width, height, list, i, i + 1, box);
      boxes.set(box, i * 4);
      sculpted.samples[i] = copySample(list[i]);
      yield (i + 1 - from) / count;
    }
  }

  function boxesOf(from, to) {
    let rect = EMPTY_RECT;
    const boxes = sculpted.sampleBounds;
    for (let i = from; i < to; i += 1) {
      const o = i * 4;
      if (boxes[o] <= boxes[o + 2]) rect = unionRect(rect, { x0: boxes[o], y0: boxes[o + 1], x1: boxes[o + 2], y1: boxes[o + 3] });
    }
    return rect;
  }

  /** Brings `sculpted` up to `list` (the record's samples); gives the rectangle it changed in, or null for all. */
  function* updateSculpted(list) {
    if (!sculpted || sculpted.prefixVersion !== prefix.version) {
      const field = allocate(sculpted?.field ?? null);
      sculpted = { field, prefixVersion: prefix.version, samples: [], sampleBounds: sculpted?.sampleBounds ?? new Int32Array(64), version: 0 };
      const share = list.length > 0 ? COPY_SHARE : 1;
      yield* scaledProgress(copyFieldSteps(field, prefix.field), 0, share);
      yield* scaledProgress(stampSamples(field, list, 0, list.length), share, 1);
      sculpted.samples.length = list.length;
      sculpted.version = ++versionCounter;
      return null;
    }
    const kept = sculpted.samples;
    const shared = Math.min(kept.length, list.length);
    let same = 0;
    while (same < shared && sameSample(kept[same], list[same])) same += 1;
    if (same === kept.length && same === list.length) return EMPTY_RECT;
    const appended = same === kept.length;
    // Outside the boxes of the samples that differ, the old and new fields agree.
    let changed = appended ? EMPTY_RECT : boxesOf(same, kept.length);
    const target = sculpted.field;
    if (appended && (target !== lastOutput || sculptReplayCells(list, same, list.length) <= IN_PLACE_CELLS)) {
      // Samples appended: stamp only those, in place (at once, where readers hold the field).
      const stamping = stampSamples(target, list, same, list.length);
      if (target === lastOutput) drainSteps(stamping);
      else yield* stamping;
    } else {
      // Samples gone or rewritten (every stamp reads what the ones before it wrote, so the list replays
      // from the prefix), or many appended to the field readers hold: worked out in another field.
      const spare = target === lastOutput ? pool.take(target.length) : target;
      yield* scaledProgress(copyFieldSteps(spare, appended ? target : prefix.field), 0, COPY_SHARE);
      yield* scaledProgress(stampSamples(spare, list, appended ? same : 0, list.length), COPY_SHARE, 1);
      changed = unionRect(changed, boxesOf(same, list.length));
      if (spare !== target && rectCells(changed) * 2 > target.length) {
        // Most of it changed: the spare takes its place, and readers redo all of it.
        sculpted.field = spare;
        changed = null;
      } else if (spare !== target) {
        copyRect(target, spare, width, changed);
        pool.give(spare);
      }
    }
    kept.length = list.length;
    if (appended && changed !== null) changed = boxesOf(same, list.length);
    sculpted.version = ++versionCounter;
    return changed;
  }

  function boundsOf(op, zHeightMm) {
    const find = Object.hasOwn(bounds, op.type) ? bounds[op.type] : null;
    const rect = find ? find(op, width, height, zHeightMm) : null;
    return rect ?? fullRect(width, height);
  }

  function partialOf(op) {
    const part = Object.hasOwn(partial, op.type) ? partial[op.type] : null;
    return part && part.accepts(op) ? part.steps : null;
  }

  /** Re-runs the ops after the sculpt record over what changed; gives the rectangle of the output that changed. */
  function* updateSuffix(ops, zHeightMm, sculptedBefore, sculptedChange) {
    const z = usesReliefHeight(ops) ? zHeightMm : null;
    const current = suffix !== null && suffix.sculptedVersion === sculptedBefore && opsMatch(suffix.ops, ops) && Object.is(suffix.zHeightMm, z);
    if (!current || sculptedChange === null) {
      // Everything may change: made in another field, which then takes the output's place.
      const previous = suffix?.field ?? null;
      const field = allocate(previous);
      suffix = null;
      yield* scaledProgress(copyFieldSteps(field, sculpted.field), 0, COPY_SHARE);
      yield* scaledProgress(applyAll(ops, field, zHeightMm), COPY_SHARE, 1);
      if (previous && previous !== field) pool.retire(previous);
      suffix = { field, ops: ops.map(({ copy }) => copy), zHeightMm: z, sculptedVersion: sculpted.version };
      return null;
    }
    suffix.sculptedVersion = sculpted.version;
    if (isEmptyRect(sculptedChange)) return EMPTY_RECT;
    // Grow the changed part by every op that reaches into it and may carry a change across it, until no
    // further op does: each op left out then neither reads nor writes anything that changes. Ops that
    // change each cell on their own are re-run over the part alone; every re-run starts from a clean copy.
    const records = ops.map(recordOf);
    const reach = records.map((op) => boundsOf(op, zHeightMm));
    const inPart = records.map(partialOf);
    const rerun = new Uint8Array(ops.length);
    let region = sculptedChange;
    for (let grown = true; grown;) {
      grown = false;
      for (let i = 0; i < ops.length; i += 1) {
        if (rerun[i] || !rectsIntersect(reach[i], region)) continue;
        rerun[i] = 1;
        if (inPart[i]) continue;
        region = unionRect(region, reach[i]);
        grown = true;
      }
    }
    let reruns = 1;
    for (const flag of rerun) reruns += flag;
    // Everything the re-runs read and write lies in the region, so a spare needs only that part.
    const output = suffix.field;
    const inPlace = rectCells(region) * reruns <= IN_PLACE_CELLS;
    const field = inPlace ? output : pool.take(output.length);
    function* rerunRegion() {
      copyRect(field, sculpted.field, width, region);
      for (let i = 0; i < ops.length; i += 1) {
        if (!rerun[i]) continue;
        if (inPart[i]) yield* inPart[i](base, field, width, height, records[i], zHeightMm, region);
        else yield* steps[records[i].type](base, field, width, height, records[i], zHeightMm);
      }
    }
    if (inPlace) {
      drainSteps(rerunRegion());
    } else {
      yield* rerunRegion();
      copyRect(output, field, width, region);
      pool.give(field);
    }
    return region;
  }

  // Everything is redone over a new base.
  function restart(baseDepth, fieldWidth, fieldHeight) {
    if (fieldWidth * fieldHeight !== width * height) pool.clear();
    reset();
    base = baseDepth;
    width = fieldWidth;
    height = fieldHeight;
  }

  /**
   * The stack over `baseDepth`, in steps (yielding how far it has got): gives { field, changed }, where
   * `field` is this stack's own storage (valid until the next composition, which may rewrite it in place
   * in its last step) and `changed` the rectangle in which it differs from the field of the previous
   * composition, or null when it may differ anywhere. One composition at a time.
   */
  function* composeSteps(baseDepth, fieldWidth, fieldHeight, operations, zHeightMm) {
    // The inputs, read now.
    const order = stackWalkOrder(operations, steps);
    const at = stampsSamples ? order.findIndex((op) => op.type === 'sculpt') : -1;
    const before = (at < 0 ? order : order.slice(0, at)).map(pin);
    const record = at < 0 ? null : order[at];
    const samples = Array.isArray(record?.strokes) ? record.strokes.slice() : [];
    const after = at < 0 ? [] : order.slice(at + 1).map(pin);
    let completed = false;
    try {
      if (baseDepth !== base || fieldWidth !== width || fieldHeight !== height) restart(baseDepth, fieldWidth, fieldHeight);
      yield* scaledProgress(updatePrefix(before, zHeightMm), 0, 0.3);
      const sculptedBefore = sculpted?.version;
      let changed = yield* scaledProgress(updateSculpted(samples), 0.3, 0.9);
      let output = sculpted.field;
      if (after.length > 0) {
        changed = yield* scaledProgress(updateSuffix(after, zHeightMm, sculptedBefore, changed), 0.9, 1);
        output = suffix.field;
      } else {
        suffix = null;
      }
      if (output !== lastOutput) {
        changed = null;
        if (lastOutput && lastOutput !== sculpted.field && lastOutput !== prefix.field) pool.retire(lastOutput);
      }
      lastOutput = output;
      completed = true;
      return { field: output, changed };
    } finally {
      // Stopped or failed: a stage may be half written, so everything starts over next time. The output
      // readers hold keeps its storage, whatever was written into it.
      if (!completed) {
        const keep = lastOutput;
        reset();
        lastOutput = keep;
      }
    }
  }

  return { composeSteps };
}
