// The texts of a map being opened are drawn in a worker while the rest of the open goes on: a large
// text's surface takes its memory in one piece, which on the page's thread holds the page. The drawings
// go to textOperation.js's cache just before the composition, which finds them there. Where there is no
// worker, it fails, or it draws a font otherwise than the page does, the page draws as before. Uses the
// page's Worker when called; imports nothing else from the page.
import { adoptTextDrawing, drawTextMask, TEXT_CACHE_BYTES_PER_CELL, textDrawingWanted } from './textOperation.js';

const WORKER_URL = new URL('./textDrawingWorker.js', import.meta.url);

let worker = null; // the worker once started, false once none can be used
let lastId = 0;
// Requests go to the worker one at a time, so that one no longer current is dropped before it is drawn.
const queue = []; // { width, height, record, wanted: () => boolean, resolve }
let drawing = null; // { id, resolve } of the request the worker has
const fontChecks = new Map(); // font family → Promise of whether the worker draws it as the page does
const onTheirWay = new WeakMap(); // text record → { key, generation, done } of its drawing under way
const drawnAhead = new WeakMap(); // text record → { wanted, width, height, drawn } until it is taken

function refuse(cause) {
  if (worker) {
    worker.terminate();
    console.warn('Text drawing worker failed; texts are drawn on the page from now on:', cause?.message ?? cause);
  }
  worker = false;
  drawing?.resolve(null);
  drawing = null;
  for (const request of queue.splice(0)) request.resolve(null);
}

function started() {
  if (worker !== null) return worker;
  if (typeof Worker !== 'function' || typeof OffscreenCanvas !== 'function') {
    worker = false;
    return worker;
  }
  try {
    worker = new Worker(WORKER_URL, { type: 'module' });
  } catch (error) {
    refuse(error);
    return worker;
  }
  worker.onmessage = ({ data }) => {
    if (!drawing || data?.id !== drawing.id) return;
    const { resolve } = drawing;
    drawing = null;
    resolve(data.error === undefined ? { fontPx: data.fontPx, bounds: data.bounds, alpha: data.alpha } : null);
    next();
  };
  worker.onmessageerror = () => refuse(new Error('a drawing could not be received'));
  worker.onerror = (event) => {
    event.preventDefault?.();
    refuse(event);
  };
  return worker;
}

function next() {
  while (!drawing && queue.length > 0 && worker) {
    const { width, height, record, wanted, resolve } = queue.shift();
    if (!wanted()) {
      resolve(null);
      continue;
    }
    drawing = { id: ++lastId, resolve };
    worker.postMessage({ id: drawing.id, width, height, record });
  }
}

/**
 * drawTextBox's result for `record` on a width × height field, drawn in the worker; null when it could
 * not be, or when `wanted()` says no by the time the worker is free.
 */
function drawnInWorker(width, height, record, wanted = () => true) {
  if (!started()) return Promise.resolve(null);
  return new Promise((resolve) => {
    queue.push({ width, height, record, wanted, resolve });
    next();
  });
}

// Drawn both ways before a family's texts are taken from the worker: large letters (drawn as outlines)
// and small turned ones (drawn from glyph images), each small enough to be a short turn of the page's.
const probes = (fontFamily) => [
  [300, 300, { type: 'text', text: 'Qg&', fontFamily, x: 0.5, y: 0.5, size: 0.95 }],
  [160, 160, { type: 'textCircular', text: 'Ring 8', fontFamily, cx: 0.5, cy: 0.5, radius: 0.4, fontSize: 0.3, letterSpacing: 0, startAngle: 20, direction: 'cw', baseline: 'outside' }],
];

function sameDrawing(drawn, mask) {
  if (drawn.fontPx !== mask.fontPx || (drawn.bounds === null) !== (mask.bounds === null)) return false;
  if (!mask.bounds) return true;
  const { minX, minY, maxX, maxY } = mask.bounds;
  const b = drawn.bounds;
  if (b.minX !== minX || b.minY !== minY || b.maxX !== maxX || b.maxY !== maxY) return false;
  for (let y = minY, i = 0; y <= maxY; y += 1) {
    for (let x = minX, p = (y * mask.width + minX) * 4 + 3; x <= maxX; x += 1, p += 4, i += 1) {
      if (drawn.alpha[i] !== mask.rgba[p]) return false;
    }
  }
  return true;
}

function checkFont(fontFamily) {
  const key = String(fontFamily);
  if (!fontChecks.has(key)) {
    fontChecks.set(key, (async () => {
      for (const [width, height, record] of probes(fontFamily)) {
        const drawn = await drawnInWorker(width, height, record);
        if (!drawn) return false;
        if (!sameDrawing(drawn, drawTextMask(width, height, record))) {
          console.warn(`Texts in "${key}" are drawn on the page: the worker draws them otherwise.`);
          return false;
        }
      }
      return true;
    })());
  }
  return fontChecks.get(key);
}

// A kept shape with its softened mask and its support takes about this many bytes a covered cell.
const SHAPE_BYTES_PER_CELL = 9;

/**
 * Draws in the worker each text of `operations` that a composition on a width × height field would draw,
 * while `isCurrent()` holds, and keeps the drawings for takeTextsDrawnAhead. Drawing stops once the
 * shapes would fill half of the text cache (the shapes' share), which would let the later ones push the
 * first out. Resolves once all are done; never rejects (a text not drawn here is drawn by the
 * composition). A text already on its way is waited for, not drawn again.
 */
export async function drawTextsAhead(operations, width, height, { isCurrent = () => true } = {}) {
  const room = (TEXT_CACHE_BYTES_PER_CELL * width * height) / 2;
  let taken = 0;
  const jobs = [];
  for (const operation of operations ?? []) {
    if (operation?.type !== 'text' && operation?.type !== 'textCircular') continue;
    const wanted = textDrawingWanted(operation, width, height);
    if (!wanted) continue;
    const flying = onTheirWay.get(operation);
    if (flying && flying.key === wanted.key && flying.generation === wanted.generation) {
      jobs.push(flying.done);
      continue;
    }
    const done = (async () => {
      try {
        if (!(await checkFont(wanted.record.fontFamily))) return;
        const drawn = await drawnInWorker(width, height, wanted.record, () => isCurrent() && taken < room);
        if (!drawn) return;
        taken += (drawn.alpha?.length ?? 0) * SHAPE_BYTES_PER_CELL;
        drawnAhead.set(operation, { wanted, width, height, drawn });
      } catch (error) {
        // The composition draws it, and meets the same fault where there is one.
        console.warn('A text could not be drawn ahead:', error?.message ?? error);
      }
    })().finally(() => {
      if (onTheirWay.get(operation)?.done === done) onTheirWay.delete(operation);
    });
    onTheirWay.set(operation, { key: wanted.key, generation: wanted.generation, done });
    jobs.push(done);
  }
  await Promise.all(jobs);
}

/**
 * Hands the drawings made ahead for the texts of `operations` on a width × height field to the text
 * cache, just before the composition that reads them: an open that fails before it leaves the cache as
 * it was. A text edited since its drawing was asked for is drawn by the composition.
 */
export function takeTextsDrawnAhead(operations, width, height) {
  for (const operation of operations ?? []) {
    const ahead = operation && typeof operation === 'object' ? drawnAhead.get(operation) : undefined;
    if (!ahead) continue;
    drawnAhead.delete(operation);
    if (ahead.width === width && ahead.height === height) adoptTextDrawing(operation, width, height, ahead.wanted, ahead.drawn);
  }
}
