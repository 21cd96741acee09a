// The value rules and field tables that the project writer and reader share, so a model the
// program writes reads back unchanged. Pure: imports nothing from the DOM.
import { MAX_SCULPT_STROKES } from '../operations/sculptOperation.js';

/** 2^53 − 1: the largest integer a double holds exactly. */
export const MAX = Number.MAX_SAFE_INTEGER;

export const DEFAULT_PROJECT_VERSION = '1.0';
export const BASE_DEPTH_ENTRY = 'base-depth.png';

// Opened ids keep numbers up to this: a counter resuming above the highest one still has 2^52 exact,
// distinct values ahead of it. Nearer 2^53 the next number soon equals the last, and ids repeat.
export const ID_NUMBER_LIMIT = 2 ** 52;

/** The number that ends an id such as text-12, the one the shared operation-id counter resumes above. */
export const TRAILING_ID_NUMBER = /-(\d+)$/;

export function isRecord(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

/** A record's own member, never one inherited from Object.prototype ("constructor" is no field). */
export function own(record, key) {
  return isRecord(record) && Object.hasOwn(record, key) ? record[key] : undefined;
}

/** A JSON number as it is, a string as the number it spells (blank reads 0), null/false 0, true 1. */
export function toNumber(value) {
  if (typeof value === 'number') return value;
  if (typeof value === 'string') return Number(value);
  if (value === null || value === false) return 0;
  if (value === true) return 1;
  return NaN;
}

export function numberInRange(value, min, max, fallback) {
  const n = toNumber(value);
  if (!Number.isFinite(n)) return fallback;
  return Math.min(max, Math.max(min, n));
}

export function finiteNumber(value, fallback) {
  const n = toNumber(value);
  return Number.isFinite(n) ? n : fallback;
}

export function textValue(value, fallback) {
  if (typeof value !== 'string') return fallback;
  const trimmed = value.trim();
  return trimmed ? trimmed : fallback;
}

export const isNonBlankString = (value) => typeof value === 'string' && value.trim() !== '';

/** UTC with milliseconds and Z, or null when the value is no non-blank string that parses as a date. */
export function canonicalDate(value) {
  if (!isNonBlankString(value)) return null;
  // Trimmed first: V8 reads " 2026-03-07" as local midnight but "2026-03-07" as UTC midnight.
  const ms = Date.parse(value.trim());
  return Number.isFinite(ms) ? new Date(ms).toISOString() : null;
}

const range = (min, max, fallback) => (value) => numberInRange(value, min, max, fallback);
const text = (fallback) => (value) => textValue(value, fallback);
const choice = (wanted, other) => (value) => (value === wanted ? wanted : other);
const flagDefaultTrue = (value) => value !== false;
const amount = (value) => finiteNumber(value, 0);

const fraction = (fallback) => range(0, 1, fallback);
const feather = range(0, 0.15, 0.04);
const heightMm = range(0, MAX, 0.5);

/** The fields after id, type and enabled, in stored order, for every type but sculpt and depthAsset. */
const FIELD_RULES = {
  text: {
    text: text('TEXT'),
    mode: text('relief'),
    fontFamily: text('Arial'),
    intensity: fraction(0.6),
    x: fraction(0.5),
    y: fraction(0.5),
    size: range(0.02, 0.95, 0.12),
    feather,
    heightMm,
  },
  textCircular: {
    text: text('ARCTEXT'),
    mode: text('relief'),
    fontFamily: text('Arial'),
    intensity: fraction(0.6),
    cx: fraction(0.5),
    cy: fraction(0.5),
    radius: range(0.02, 0.48, 0.22),
    fontSize: range(0.02, 0.95, 0.18),
    letterSpacing: range(-0.1, 0.3, 0.06),
    startAngle: range(-360, 360, -90),
    direction: choice('ccw', 'cw'),
    baseline: choice('inside', 'outside'),
    feather,
    heightMm,
  },
  // assetId, assetFile, assetSource and preserveDepthAsset come first; see storedDepthAssetNames.
  depthAsset: {
    cx: fraction(0.5),
    cy: fraction(0.5),
    scale: range(0.03, 1.4, 0.3),
    rotation: range(-360, 360, 0),
    mode: (value) => (textValue(value, '') === 'engrave' ? 'engrave' : 'relief'),
    intensity: fraction(1),
    feather,
    assetSmooth: fraction(0.25),
    autoMatch: flagDefaultTrue,
    heightMm,
  },
  improveRelief: { amount },
  reliefCleanup: { level: text('normal') },
  fitReliefToBase: { amount },
  recoverHeadroom: { amount },
  sculpt: {},
};

/** The id a written operation takes when it has none. */
export const ID_FALLBACKS = {
  sculpt: () => 'sculpt-1',
  text: () => 'text-1',
  textCircular: () => 'text-2',
  depthAsset: (position) => `asset-${position}`,
  improveRelief: () => 'improve-relief',
  reliefCleanup: () => 'relief-cleanup',
  fitReliefToBase: () => 'fit-relief-base',
  recoverHeadroom: () => 'recover-headroom',
};

export const isStoredOperationType = (type) => Object.hasOwn(FIELD_RULES, type);

/** Copies the type's fields from `source` through their rules, in stored order, onto `record`. */
export function storeTypeFields(record, type, source) {
  for (const [key, rule] of Object.entries(FIELD_RULES[type])) record[key] = rule(own(source, key));
  return record;
}

export const storedEnabled = (source) => flagDefaultTrue(own(source, 'enabled'));
export const storedPreserveDepthAsset = (source) => own(source, 'preserveDepthAsset') === true;

/**
 * The physical settings of BaseRelief after sourceFile and originalFileName, read from `pick(key)`. A
 * missing workspace size is `size`'s (the base map's own, when the caller knows it), else 1.
 */
export function storeBaseReliefNumbers(record, pick, size = null) {
  const workspaceSize = (key, side) => numberInRange(pick(key), 1, MAX, numberInRange(size?.[side], 1, MAX, 1));
  record.originalWidth = numberInRange(pick('originalWidth'), 1, MAX, 1);
  record.originalHeight = numberInRange(pick('originalHeight'), 1, MAX, 1);
  record.workspaceWidth = workspaceSize('workspaceWidth', 'width');
  record.workspaceHeight = workspaceSize('workspaceHeight', 'height');
  record.zHeightMm = numberInRange(pick('zHeightMm'), 0.01, 1000, 4);
  record.baseHeight = numberInRange(pick('baseHeight'), 0, 0.5, 0);
  record.baseSurfaceRange = numberInRange(pick('baseSurfaceRange'), 0.2, 1, 1);
  record.baseMarginPercent = numberInRange(pick('baseMarginPercent'), 0, 50, 0);
  return record;
}

/**
 * The stored strokes of a sculpt record: the last MAX_SCULPT_STROKES samples (the live record drops the
 * oldest too), each value as the file gives it within its rule; the replay holds what it cannot afford.
 */
export function storeStrokes(strokes) {
  if (!Array.isArray(strokes)) return [];
  const kept = strokes.length > MAX_SCULPT_STROKES ? strokes.slice(strokes.length - MAX_SCULPT_STROKES) : strokes;
  return kept.map((stroke, index) => {
    const strokeId = own(stroke, 'strokeId');
    const stored = {
      strokeId: typeof strokeId === 'number' && Number.isFinite(strokeId) ? strokeId : index + 1,
      x: numberInRange(own(stroke, 'x'), 0, MAX, 0),
      y: numberInRange(own(stroke, 'y'), 0, MAX, 0),
      delta: finiteNumber(own(stroke, 'delta'), 0),
      radius: numberInRange(own(stroke, 'radius'), 1, MAX, 10),
      mode: textValue(own(stroke, 'mode'), 'push'),
      hardness: textValue(own(stroke, 'hardness'), 'medium'),
    };
    // The live brush's surface test travels with its samples, so a relief sculpted across steep steps
    // reopens as it was made; a sample without it (an older file) replays without the test.
    if (own(stroke, 'surfaceAware') === true) {
      stored.surfaceAware = true;
      stored.surfaceDepthThreshold = numberInRange(own(stroke, 'surfaceDepthThreshold'), 0, 1, 0.3);
      stored.surfaceDepthScale = numberInRange(own(stroke, 'surfaceDepthScale'), 0, MAX, Math.max(2, stored.radius * 0.75));
    }
    return stored;
  });
}

/** Written entry names never come from a file: "assets/" + the asset id reduced to safe characters. */
export function safeAssetEntryName(assetId) {
  const stem = String(assetId)
    .replace(/[^A-Za-z0-9_-]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 96);
  return `assets/${stem || 'asset'}.png`;
}
