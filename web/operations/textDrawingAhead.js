// The texts of a map being opened are drawn in a worker while the rest of the open goes on: a large
// text's surface takes its memory in one piece, which on the page's thread holds the page. The drawings
// go to textOperation.js's cache, where the composition finds them. Where there is no worker, it fails,
// or it draws a font otherwise than the page does, the page draws as before. Uses the page's Worker
// when called; imports nothing else from the page.
import { adoptTextDrawing, drawTextMask, textDrawingWanted } from './textOperation.js';

const WORKER_URL = new URL('./textDrawingWorker.js', import.meta.url);

let worker = null; // the worker once started, false once none can be used
let lastId = 0;
const waiting = new Map(); // id → resolve, with the drawing or null
const fontChecks = new Map(); // font family → Promise of whether the worker draws it as the page does
const onTheirWay = new WeakMap(); // text record → { key, generation, done } of its drawing under way

function refuse(cause) {
  if (worker) {
    worker.terminate();
    console.warn('Text drawing worker failed; texts are drawn on the page from now on:', cause?.message ?? cause);
  }
  worker = false;
  for (const resolve of waiting.values()) resolve(null);
  waiting.clear();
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
    const resolve = waiting.get(data?.id);
    if (!resolve) return;
    waiting.delete(data.id);
    resolve(data.error === undefined ? { fontPx: data.fontPx, bounds: data.bounds, alpha: data.alpha } : null);
  };
  worker.onerror = (event) => {
    event.preventDefault?.();
    refuse(event);
  };
  return worker;
}

/** drawTextBox's result for `record` on a width × height field, drawn in the worker; null when it could not be. */
function drawnInWorker(width, height, record) {
  const target = started();
  if (!target) return Promise.resolve(null);
  const id = ++lastId;
  return new Promise((resolve) => {
    waiting.set(id, resolve);
    target.postMessage({ id, width, height, record });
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

/**
 * Draws in the worker each text of `operations` that a composition on a width × height field would draw,
 * and keeps the drawings as the texts' shapes, while `isCurrent()` holds. Resolves once all are done;
 * never rejects (a text not drawn here is drawn by the composition). A text already on its way is
 * waited for, not drawn again.
 */
export async function drawTextsAhead(operations, width, height, { isCurrent = () => true } = {}) {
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
        const drawn = await drawnInWorker(width, height, wanted.record);
        if (drawn && isCurrent()) adoptTextDrawing(operation, width, height, wanted, drawn);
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
