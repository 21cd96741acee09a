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

test('a text drawn over its own box, on the page or in the drawing worker, gives the whole-field drawing bit for bit', async () => {
  const result = await page.evaluate(async () => {
    const { drawTextBox, drawTextMask } = await import('/operations/textOperation.js');
    // Letters up to about 700 px: past 256 px the canvas draws them as outlines, not from its glyph cache.
    const fonts = ['Arial', 'Georgia', 'Courier New', 'Impact', 'Times New Roman'];
    // Large outlines cut by the field's edges, first on a larger field, the surface of whose first text is
    // kept and serves the smaller field after it; the second would lose 22 pixels drawn on a surface moved
    // off the origin.
    const cases = [[0.5, 0.98, 0.95], [0.9, 0.05, 0.35], [0.07, 0.93, 0.5]].map(([x, y, size]) => [3000, 2000, { type: 'text', text: 'ZOEg&', fontFamily: 'Arial', size, x, y }]);
    // Cut by the bottom edge: a surface taller than the field would add 193 pixels.
    for (const [x, y] of [[0.07, 0.93], [0.5, 0.02]]) cases.push([1536, 1024, { type: 'text', text: 'ZOE', fontFamily: 'Arial', size: 0.95, x, y }]);
    for (const fontFamily of fonts) {
      for (const size of [0.04, 0.13, 0.3, 0.6]) {
        // Centred, off the pixel grid, cut by the top right corner, and elsewhere.
        for (const [x, y] of [[0.5, 0.5], [0.1234567, 0.77777], [0.93, 0.06], [0.31, 0.4141]]) {
          cases.push([1536, 1024, { type: 'text', text: 'Quillg&', fontFamily, size, x, y }]);
        }
      }
      for (const [radius, fontSize, startAngle, direction] of [[0.3, 0.18, -90, 'cw'], [0.45, 0.75, 33.3, 'ccw'], [0.1, 0.5, 90, 'cw']]) {
        cases.push([1536, 1024, { type: 'textCircular', text: 'AROUND the ring', fontFamily, cx: 0.47, cy: 0.52, radius, fontSize, startAngle, direction, letterSpacing: 0.06, baseline: 'outside' }]);
      }
      cases.push([1536, 1024, { type: 'textCircular', text: 'EDGE', fontFamily, cx: 0.02, cy: 0.97, radius: 0.2, fontSize: 0.6, startAngle: -45, direction: 'cw', letterSpacing: 0, baseline: 'inside' }]);
    }
    // Letters the family lacks come from another font in runs of their own, whose outlines round
    // differently on a surface moved off the field's origin, well inside the field too.
    for (const [fontFamily, text, size, x, y] of [
      ['Times New Roman', 'I♥NY', 0.446, 0.5032, 0.4704], ['Georgia', 'I♥NY', 0.441, 0.4256, 0.5516],
      ['Times New Roman', 'Ab漢', 0.41, 0.6507, 0.6349], ['Arial', 'Café 😀', 0.307, 0.5155, 0.5928],
    ]) cases.push([1536, 1024, { type: 'text', text, fontFamily, size, x, y }]);
    const worker = new Worker('/operations/textDrawingWorker.js', { type: 'module' });
    const inWorker = await new Promise((resolve, reject) => {
      const drawn = [];
      worker.onerror = (event) => reject(new Error(event.message));
      worker.onmessage = ({ data }) => {
        drawn[data.id] = data;
        if (drawn.filter(Boolean).length === cases.length) resolve(drawn);
      };
      cases.forEach(([width, height, record], id) => worker.postMessage({ id, width, height, record }));
    });
    worker.terminate();
    const differing = [];
    const compare = (label, drawn, whole, W) => {
      if (JSON.stringify(drawn.bounds) !== JSON.stringify(whole.bounds) || drawn.fontPx !== whole.fontPx) {
        differing.push(`${label}: bounds ${JSON.stringify(drawn.bounds)} vs ${JSON.stringify(whole.bounds)}`);
        return;
      }
      if (!whole.bounds) return;
      const { minX, minY, maxX, maxY } = whole.bounds;
      const bw = maxX - minX + 1;
      let pixels = 0;
      for (let y = minY; y <= maxY; y += 1) {
        for (let x = minX; x <= maxX; x += 1) {
          if (drawn.alpha[(y - minY) * bw + x - minX] !== whole.rgba[(y * W + x) * 4 + 3]) pixels += 1;
        }
      }
      if (pixels > 0) differing.push(`${label}: ${pixels} pixels`);
    };
    let boxRead = 0;
    cases.forEach(([W, H, record], id) => {
      const whole = drawTextMask(W, H, record);
      const box = drawTextBox(W, H, record);
      const label = `${W} × ${H} ${JSON.stringify(record)}`;
      compare(label, box, whole, W);
      compare(`in the worker, ${label}`, inWorker[id].error ? { bounds: inWorker[id].error } : inWorker[id], whole, W);
      const { read } = box.frame;
      if ((read.x1 - read.x0 + 1) * (read.y1 - read.y0 + 1) < (W * H) / 2) boxRead += 1;
    });
    return { cases: cases.length, differing, boxRead };
  });
  assert.deepEqual(result.differing, []);
  // Most texts here cover a small part of the field, and only that part is read back.
  assert.ok(result.boxRead > result.cases / 2, `${result.boxRead} of ${result.cases} read back over less than half the field`);
});

test('texts drawn ahead in the worker serve the composition, which draws none of them again; one edited meanwhile, or asked for by an open no longer current, is drawn on the page', async () => {
  const result = await page.evaluate(async () => {
    const { drawTextsAhead, takeTextsDrawnAhead } = await import('/operations/textDrawingAhead.js');
    const { applyTextOperation } = await import('/operations/textOperation.js');
    const W = 1536;
    const H = 1024;
    const records = () => [
      { id: 't1', type: 'text', enabled: true, text: 'QUILL', mode: 'relief', fontFamily: 'Arial', intensity: 0.6, x: 0.5, y: 0.3, size: 0.3, heightMm: 0.8 },
      { id: 't2', type: 'textCircular', enabled: true, text: 'AROUND THE RIM', mode: 'engrave', fontFamily: 'Georgia', intensity: 0.6, cx: 0.5, cy: 0.5, radius: 0.4, fontSize: 0.2, letterSpacing: 0, startAngle: 10, direction: 'cw', baseline: 'outside', heightMm: 0.6 },
    ];
    const context = OffscreenCanvasRenderingContext2D.prototype;
    const fillText = context.fillText;
    // The texts the page draws itself, told apart by their fonts.
    const composed = (operations) => {
      const drawn = new Set();
      context.fillText = function count(...args) {
        drawn.add(this.font.includes('Georgia') ? 't2' : 't1');
        return fillText.apply(this, args);
      };
      try {
        takeTextsDrawnAhead(operations, W, H);
        const field = new Float32Array(W * H).fill(0.5);
        for (const operation of operations) applyTextOperation(null, field, W, H, operation, 4);
        return { field, onPage: [...drawn].sort() };
      } finally {
        context.fillText = fillText;
      }
    };
    const same = (a, b) => a.length === b.length && a.every((v, i) => Object.is(v, b[i]));

    const ahead = records();
    await drawTextsAhead(ahead, W, H);
    const fromWorker = composed(ahead);
    const onPage = composed(records());

    const edited = records();
    const drawing = drawTextsAhead(edited, W, H);
    edited[0].text = 'MERE';
    await drawing;
    const afterEdit = composed(edited);
    const editedOnPage = records();
    editedOnPage[0].text = 'MERE';
    const expected = composed(editedOnPage);

    const superseded = records();
    await drawTextsAhead(superseded, W, H, { isCurrent: () => false });
    const afterSuperseded = composed(superseded);
    return {
      onPage: [fromWorker.onPage, onPage.onPage, afterEdit.onPage, afterSuperseded.onPage],
      sameAsPage: same(fromWorker.field, onPage.field),
      raised: fromWorker.field.some((v) => v > 0.5),
      sameAfterEdit: same(afterEdit.field, expected.field),
      sameAfterSuperseded: same(afterSuperseded.field, onPage.field),
    };
  });
  assert.deepEqual(result.onPage, [[], ['t1', 't2'], ['t1'], ['t1', 't2']], 'the texts the page drew itself');
  assert.ok(result.raised);
  assert.ok(result.sameAsPage, 'texts drawn ahead compose to the page drawing\'s depth');
  assert.ok(result.sameAfterEdit, 'a text edited while drawn ahead composes as edited');
  assert.ok(result.sameAfterSuperseded);
});
