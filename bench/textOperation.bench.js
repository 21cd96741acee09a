// 4096 × 4096 in headless Chromium: one straight "engrave" text at the largest growth radius, covering
// about a tenth of the map, against one full-size canvas fillText plus getImageData of the same text on
// a fresh surface, timed in the same page: the plain drawing and read-back of every text on a whole surface.
// Each timed run starts with no kept text shape, so it draws; the re-run of a kept one is shown beside it.
import { startHarness } from '../tests/browser/harness.mjs';
import { report } from './timing.mjs';

const TARGET = 2.5;
const harness = await startHarness();
try {
  const page = await harness.newBlankPage({ width: 200, height: 200 });
  const figures = await page.evaluate(async () => {
    const { applyTextOperation, clearTextShapes, createTextOperation, drawTextMask, straightTextFontPx } = await import('/operations/textOperation.js');
    const W = 4096;
    const H = 4096;
    // A raised disc on black ground: the engraving's floor has near-black cells to lift all around.
    const base = new Float32Array(W * H);
    for (let y = 0; y < H; y += 1) {
      for (let x = 0; x < W; x += 1) base[y * W + x] = Math.max(0, 0.8 - Math.hypot(x - W / 2, y - H / 2) / (W * 0.4));
    }
    const working = new Float32Array(base.length);
    const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
    const timeMs = (fn, before = () => {}, runs = 7) => {
      before();
      fn();
      const times = [];
      for (let i = 0; i < runs; i += 1) {
        before();
        const start = performance.now();
        fn();
        times.push(performance.now() - start);
      }
      return median(times);
    };
    // feather 0.15 on letters of 160 px or more gives the 24-pixel blur and the 12-pixel growth.
    const textOp = (size) => Object.assign(createTextOperation({
      id: 'text-1', text: 'MW', mode: 'engrave', fontFamily: 'Arial', intensity: 0.6, x: 0.5, y: 0.5, size, feather: 0.15,
    }), { heightMm: 1 });
    const coverage = (size) => {
      const { rgba } = drawTextMask(W, H, textOp(size));
      let covered = 0;
      for (let a = 3; a < rgba.length; a += 4) if (rgba[a] !== 0) covered += 1;
      return covered / (W * H);
    };
    const sizeFor = (target) => {
      let lo = 0.02;
      let hi = 0.95;
      for (let i = 0; i < 14; i += 1) {
        const mid = (lo + hi) / 2;
        if (coverage(mid) < target) lo = mid; else hi = mid;
      }
      return (lo + hi) / 2;
    };
    const rows = [];
    for (const target of [0.01, 0.1, 0.3]) {
      const op = textOp(sizeFor(target));
      const ms = timeMs(() => applyTextOperation(base, working, W, H, op, 4), () => { clearTextShapes(); working.set(base); });
      const kept = timeMs(() => applyTextOperation(base, working, W, H, op, 4), () => working.set(base));
      rows.push({ target, covered: coverage(op.size), fontPx: straightTextFontPx(op, W, H), ms, kept, size: op.size });
    }
    const tenth = rows[1];
    const surface = () => {
      const context = new OffscreenCanvas(W, H).getContext('2d', { willReadFrequently: true });
      context.fillStyle = '#fff';
      context.textAlign = 'center';
      context.textBaseline = 'middle';
      context.font = `700 ${tenth.fontPx}px "Arial"`;
      return context;
    };
    // The plain way: a fresh surface for every drawing.
    const reference = timeMs(() => {
      const context = surface();
      context.fillText('MW', W / 2, H / 2);
      context.getImageData(0, 0, W, H);
    });
    // The text operation keeps its surface between drawings; for context, the same floor on a kept one.
    const kept = surface();
    const keptFloor = timeMs(() => {
      kept.clearRect(0, 0, W, H);
      kept.fillText('MW', W / 2, H / 2);
      kept.getImageData(0, 0, W, H);
    });
    return { rows, reference, keptFloor };
  });
  const { rows, reference, keptFloor } = figures;
  const tenth = rows[1];
  const ratio = report(`applyTextOperation, engrave, 4096², ${(tenth.covered * 100).toFixed(1)} % covered`, tenth.ms, reference,
    `(target ≤ ${TARGET}×)`);
  console.log(`  ${ratio <= TARGET ? 'met' : 'NOT met'}; against the same drawing on a kept surface ` +
    `(${keptFloor.toFixed(1)} ms): ${(tenth.ms / keptFloor).toFixed(2)}×`);
  for (const row of rows) {
    console.log(`  ${(row.covered * 100).toFixed(1).padStart(4)} % covered (font ${row.fontPx} px): ${row.ms.toFixed(1)} ms, ` +
      `${(row.ms / rows[0].ms).toFixed(2)}× the 1 % text; ${row.kept.toFixed(1)} ms once its shape is kept`);
  }
} finally {
  await harness.close();
}
