// Text masks drawn by the real canvas. Fonts differ between machines, so these look at coverage, the
// bounding box and centring, never at glyph pixels.
import test, { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startHarness } from './harness.mjs';

let harness;
let page;
before(async () => {
  harness = await startHarness();
  page = await harness.newBlankPage({ width: 300, height: 200 });
});
after(() => harness?.close());

/** Draws each record on a width × height field in the page: covered count, box and the covered pixels' radii. */
function drawMasks(width, height, records, centre = null) {
  return page.evaluate(async ({ width, height, records, centre }) => {
    const { drawTextMask } = await import('/operations/textOperation.js');
    return records.map((record) => {
      const mask = drawTextMask(width, height, record);
      let covered = 0;
      let minRadius = Infinity;
      let maxRadius = 0;
      for (let i = 0; i < width * height; i += 1) {
        if (mask.rgba[i * 4 + 3] === 0) continue;
        covered += 1;
        if (centre) {
          const r = Math.hypot((i % width) + 0.5 - centre[0], Math.floor(i / width) + 0.5 - centre[1]);
          minRadius = Math.min(minRadius, r);
          maxRadius = Math.max(maxRadius, r);
        }
      }
      return { covered, bounds: mask.bounds, fontPx: mask.fontPx, minRadius, maxRadius };
    });
  }, { width, height, records, centre });
}

const straight = (over = {}) => ({ type: 'text', text: 'TEXT', x: 0.5, y: 0.5, size: 0.2, fontFamily: 'Arial', ...over });
const centreOf = (b) => [(b.minX + b.maxX + 1) / 2, (b.minY + b.maxY + 1) / 2];

test('straight text is centred on its anchor at the font size asked for, and moves with it', async () => {
  const [middle, moved, larger] = await drawMasks(400, 300, [straight(), straight({ x: 0.3, y: 0.7 }), straight({ size: 0.3 })]);
  assert.equal(middle.fontPx, 60); // 0.2 × the shorter side
  const box = middle.bounds;
  const [cx, cy] = centreOf(box);
  assert.ok(Math.abs(cx - 200) <= 3, `horizontal centre ${cx}`);
  assert.ok(Math.abs(cy - 150) <= 0.15 * 60, `vertical middle ${cy}`);
  const boxWidth = box.maxX - box.minX + 1;
  const boxHeight = box.maxY - box.minY + 1;
  assert.ok(boxHeight > 0.5 * 60 && boxHeight < 60, `cap height ${boxHeight}`);
  assert.ok(boxWidth > 2 * boxHeight, `four letters are wider than tall: ${boxWidth} × ${boxHeight}`);
  const fill = middle.covered / (boxWidth * boxHeight);
  assert.ok(fill > 0.25 && fill < 0.8, `bold letters fill ${fill} of their box`);

  const [mx, my] = centreOf(moved.bounds);
  assert.ok(Math.abs(mx - cx + 80) <= 1 && Math.abs(my - cy - 60) <= 1, `moved to ${mx}, ${my}`);
  assert.equal(moved.covered, middle.covered);
  const ratio = larger.covered / middle.covered;
  assert.ok(ratio > 2 && ratio < 2.5, `coverage grows with the square of the size: ${ratio}`);
});

test('circular text lies on its ring: on top clockwise from -90, at the bottom counter-clockwise from 90', async () => {
  const ring = { type: 'textCircular', text: 'ARCTEXT', cx: 0.5, cy: 0.5, radius: 0.3, fontSize: 0.18, letterSpacing: 0.06, fontFamily: 'Arial', baseline: 'outside' };
  const [top, bottom] = await drawMasks(400, 400, [
    { ...ring, startAngle: -90, direction: 'cw' },
    { ...ring, startAngle: 90, direction: 'ccw' },
  ], [200, 200]);
  const fontPx = Math.round(120 * 0.18);
  const radius = 120 + 0.34 * fontPx;
  for (const [name, mask] of [['top', top], ['bottom', bottom]]) {
    assert.equal(mask.fontPx, fontPx);
    assert.ok(mask.covered > 200, `${name}: ${mask.covered} covered`);
    assert.ok(mask.minRadius > radius - fontPx && mask.maxRadius < radius + fontPx, `${name}: radii ${mask.minRadius}..${mask.maxRadius}`);
    assert.ok(Math.abs(centreOf(mask.bounds)[0] - 200) <= 0.5 * fontPx, `${name}: centred at x ${centreOf(mask.bounds)[0]}`);
  }
  assert.ok(top.bounds.maxY < 200 - 60, 'clockwise from -90 stays on the top');
  assert.ok(bottom.bounds.minY > 200 + 60, 'counter-clockwise from 90 stays on the bottom');
});

test('a family name with control characters draws as the clean name', async () => {
  const [clean, dirty, fallback] = await drawMasks(300, 200, [
    straight({ fontFamily: 'Courier New' }), straight({ fontFamily: 'Courier\n New\u0007' }), straight({ fontFamily: 'Arial' }),
  ]);
  assert.deepEqual(dirty, clean);
  assert.notDeepEqual(clean.bounds, fallback.bounds, 'the family is really used');
});

test('empty and blank texts change nothing; a real one raises the depth under its letters only', async () => {
  const result = await page.evaluate(async () => {
    const { applyTextOperation } = await import('/operations/textOperation.js');
    const width = 240;
    const height = 160;
    const start = Float32Array.from({ length: width * height }, (_, i) => ((i % width) / width) * 0.5);
    const run = (record) => {
      const working = Float32Array.from(start);
      applyTextOperation(null, working, width, height, { enabled: true, mode: 'relief', intensity: 1, heightMm: 1, fontFamily: 'Arial', ...record }, 4);
      let changed = 0;
      let minY = height;
      let maxY = -1;
      for (let i = 0; i < working.length; i += 1) {
        if (working[i] === start[i]) continue;
        changed += 1;
        minY = Math.min(minY, Math.floor(i / width));
        maxY = Math.max(maxY, Math.floor(i / width));
        if (working[i] < start[i]) return { lowered: true };
      }
      return { changed, minY, maxY };
    };
    const straightText = (text) => ({ type: 'text', text, x: 0.5, y: 0.5, size: 0.25, feather: 0.04 });
    const circular = (text) => ({ type: 'textCircular', text, cx: 0.5, cy: 0.5, radius: 0.3, fontSize: 0.3, startAngle: -90 });
    return {
      blank: [straightText(''), straightText('    '), circular(''), circular(' \t ')].map((r) => run(r).changed),
      real: run(straightText('HI')),
    };
  });
  assert.deepEqual(result.blank, [0, 0, 0, 0]);
  assert.ok(result.real.changed > 300, `${result.real.changed} pixels raised`);
  // 40 px letters with a 2 px feather, centred on row 80.
  assert.ok(result.real.minY > 40 && result.real.maxY < 120, `rows ${result.real.minY}..${result.real.maxY}`);
});
