// The stack walk with memory: gives what renderStack gives, bit for bit, while redoing only what the
// last edit can have changed. The walk is cut at the first enabled sculpt record:
//
//   base ─ ops before it ─▶ prefix ─ its samples ─▶ sculpted ─ ops after it, overlays ─▶ output
//
// `prefix` is the base itself when nothing comes before the record. A drag appends samples, so only
// those are stamped onto `sculpted`; an undo replays the remaining samples over `prefix`. The ops after
// the record are re-run only where the change reaches them: over the part that changed for an op that
// changes each cell on its own, over the whole of its bounds for one that stays inside them.
// Each stage compares a copy of what it was computed from with the live records, so nothing has to
// tell it what an edit touched. Pure: imports nothing from the DOM.
import { EMPTY_RECT, fullRect, isEmptyRect, rectsIntersect, unionRect } from './depthChanges.js';
import { applySculptOperation, emptySculptBounds, replaySculptSamples } from '../operations/sculptOperation.js';

const isText = (op) => op.type === 'text' || op.type === 'textCircular';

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
const usesReliefHeight = (ops) => ops.some((op) => op.type !== 'sculpt');

/**
 * appliers: type → apply(baseDepth, working, width, height, op, zHeightMm), as for renderStack.
 * bounds: type → (op, width, height, zHeightMm) → the rectangle that applying op reads and writes,
 * or null when it may reach anywhere; a type without one counts as reaching anywhere.
 * partial: type → { accepts(op), apply(baseDepth, working, width, height, op, zHeightMm, rect) }, as
 * STACK_PARTIAL_APPLIERS gives them, for ops whose applier can be re-run over part of the field.
 */
export function createIncrementalStack({ appliers, bounds = {}, partial = {} }) {
  // Samples are stamped here only when sculpt records are replayed by the real replay.
  const stampsSamples = appliers.sculpt === applySculptOperation;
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

  function allocate(reuse) {
    return reuse && reuse.length === width * height ? reuse : new Float32Array(width * height);
  }

  function opsMatch(copies, ops) {
    if (copies.length !== ops.length) return false;
    for (let i = 0; i < ops.length; i += 1) if (!matches(copies[i], ops[i])) return false;
    return true;
  }

  function applyAll(ops, field, zHeightMm) {
    for (const op of ops) appliers[op.type](base, field, width, height, op, zHeightMm);
  }

  function updatePrefix(ops, zHeightMm) {
    const z = usesReliefHeight(ops) ? zHeightMm : null;
    if (prefix && opsMatch(prefix.ops, ops) && Object.is(prefix.zHeightMm, z)) return;
    let field = base;
    if (ops.length > 0) {
      field = allocate(prefix?.own ? prefix.field : null);
      field.set(base);
      applyAll(ops, field, zHeightMm);
    }
    versionCounter += 1;
    prefix = { field, own: ops.length > 0, ops: ops.map((op) => snapshot(op)), zHeightMm: z, version: versionCounter };
  }

  // Stamps samples [from, to) onto the sculpted field, recording each sample's box.
  function stampSamples(strokes, from, to) {
    let boxes = sculpted.sampleBounds;
    if (boxes.length < to * 4) {
      const grown = new Int32Array(Math.max(to * 4, boxes.length * 2, 64));
      grown.set(boxes);
      boxes = grown;
      sculpted.sampleBounds = grown;
    }
    const box = emptySculptBounds();
    const empty = emptySculptBounds();
    for (let i = from; i < to; i += 1) {
      box.set(empty);
      replaySculptSamples(sculpted.field, width, height, strokes, i, i + 1, box);
      boxes.set(box, i * 4);
      sculpted.samples[i] = copySample(strokes[i]);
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

  /** Brings `sculpted` up to the record's samples; gives the rectangle it changed in, or null for all. */
  function updateSculpted(strokes) {
    const list = Array.isArray(strokes) ? strokes : [];
    if (!sculpted || sculpted.prefixVersion !== prefix.version) {
      const field = allocate(sculpted?.field ?? null);
      field.set(prefix.field);
      sculpted = { field, prefixVersion: prefix.version, samples: [], sampleBounds: sculpted?.sampleBounds ?? new Int32Array(64), version: 0 };
      stampSamples(list, 0, list.length);
      sculpted.samples.length = list.length;
      sculpted.version = ++versionCounter;
      return null;
    }
    const kept = sculpted.samples;
    const shared = Math.min(kept.length, list.length);
    let same = 0;
    while (same < shared && sameSample(kept[same], list[same])) same += 1;
    if (same === kept.length && same === list.length) return EMPTY_RECT;
    let changed;
    if (same === kept.length) {
      // Samples appended: stamp only those.
      stampSamples(list, same, list.length);
      changed = boxesOf(same, list.length);
    } else {
      // Samples gone or rewritten: every stamp reads what the ones before it wrote, so the list replays
      // from the prefix. Outside the boxes of the samples that differ, the old and new fields agree.
      changed = boxesOf(same, kept.length);
      sculpted.field.set(prefix.field);
      stampSamples(list, 0, list.length);
      kept.length = list.length;
      changed = unionRect(changed, boxesOf(same, list.length));
    }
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
    return part && part.accepts(op) ? part.apply : null;
  }

  /** Re-runs the ops after the sculpt record over what changed; gives the rectangle of the output that changed. */
  function updateSuffix(ops, zHeightMm, sculptedBefore, sculptedChange) {
    const z = usesReliefHeight(ops) ? zHeightMm : null;
    const current = suffix !== null && suffix.sculptedVersion === sculptedBefore && opsMatch(suffix.ops, ops) && Object.is(suffix.zHeightMm, z);
    if (!current || sculptedChange === null) {
      const field = allocate(suffix?.field ?? null);
      field.set(sculpted.field);
      applyAll(ops, field, zHeightMm);
      suffix = { field, ops: ops.map((op) => snapshot(op)), zHeightMm: z, sculptedVersion: sculpted.version };
      return null;
    }
    suffix.sculptedVersion = sculpted.version;
    if (isEmptyRect(sculptedChange)) return EMPTY_RECT;
    // Grow the changed part by every op that reaches into it and may carry a change across it, until no
    // further op does: each op left out then neither reads nor writes anything that changes. Ops that
    // change each cell on their own are re-run over the part alone; every re-run starts from a clean copy.
    const reach = ops.map((op) => boundsOf(op, zHeightMm));
    const inPart = ops.map(partialOf);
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
    const span = region.x1 - region.x0 + 1;
    for (let y = region.y0; y <= region.y1; y += 1) {
      const start = y * width + region.x0;
      suffix.field.set(sculpted.field.subarray(start, start + span), start);
    }
    for (let i = 0; i < ops.length; i += 1) {
      if (!rerun[i]) continue;
      if (inPart[i]) inPart[i](base, suffix.field, width, height, ops[i], zHeightMm, region);
      else appliers[ops[i].type](base, suffix.field, width, height, ops[i], zHeightMm);
    }
    return region;
  }

  // Everything is redone over a new base; the old output's storage serves again when the size allows.
  function restart(baseDepth, fieldWidth, fieldHeight) {
    const keep = lastOutput;
    reset();
    base = baseDepth;
    width = fieldWidth;
    height = fieldHeight;
    if (keep && keep.length === width * height) sculpted = { field: keep, prefixVersion: -1, samples: [], sampleBounds: new Int32Array(64) };
  }

  /** The base was rewritten in place: the next compose redoes everything. */
  function invalidate() {
    base = null;
  }

  /**
   * The stack over `baseDepth`: { field, changed }, where `field` is this stack's own storage (valid until
   * the next call, which may rewrite it in place) and `changed` the rectangle in which it differs from the
   * field of the previous call, or null when it may differ anywhere.
   */
  function compose(baseDepth, fieldWidth, fieldHeight, operations, zHeightMm) {
    try {
      if (baseDepth !== base || fieldWidth !== width || fieldHeight !== height) restart(baseDepth, fieldWidth, fieldHeight);
      const order = stackWalkOrder(operations, appliers);
      const at = stampsSamples ? order.findIndex((op) => op.type === 'sculpt') : -1;
      const before = at < 0 ? order : order.slice(0, at);
      const record = at < 0 ? null : order[at];
      const after = at < 0 ? [] : order.slice(at + 1);

      updatePrefix(before, zHeightMm);
      const sculptedBefore = sculpted?.version;
      let changed = updateSculpted(record?.strokes);
      let output = sculpted.field;
      if (after.length > 0) {
        changed = updateSuffix(after, zHeightMm, sculptedBefore, changed);
        output = suffix.field;
      } else {
        suffix = null;
      }
      if (output !== lastOutput) changed = null;
      lastOutput = output;
      return { field: output, changed };
    } catch (error) {
      // A stage may have been left half written: start over next time.
      const keep = lastOutput;
      reset();
      lastOutput = keep;
      throw error;
    }
  }

  return { compose, invalidate };
}
