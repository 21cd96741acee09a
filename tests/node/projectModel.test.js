// The project model and its JSON form: the snapshot of a workspace, the JSON text, the reader's value
// rules and refusals, the identity the workspace keeps, and the state an open restores.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createProjectId, createProjectModelFromState } from '../../web/project/projectStateSnapshot.js';
import { serializeProjectModel, serializeProjectModelSteps, toProjectJsonValue } from '../../web/project/projectSerializer.js';
import { drainSteps } from '../../web/core/slicedRun.js';
import { deserializeProjectModel } from '../../web/project/projectDeserializer.js';
import { createProjectNaming, sanitizeProjectFileBaseName } from '../../web/project/projectNaming.js';
import { computeWorkspaceCounters, restoreWorkspaceStateFromProjectModel } from '../../web/project/projectRestore.js';
import { MAX_SCULPT_STROKES } from '../../web/operations/sculptOperation.js';

const FIXED = { createdAt: '2026-03-07', modifiedAt: '2026-03-07T10:05:00+01:00', projectId: 'zqr_fixed_1', appVersion: '0.1.0' };

/** A workspace as the driver holds it: sculpt record first (id 1), then a text, a circle, an asset, corrections. */
function workspaceState() {
  return {
    originalFileName: ' relief.final.png ',
    originalBaseWidth: 800,
    originalBaseHeight: 600,
    width: 960,
    height: 720,
    zHeightMm: 4,
    baseHeight: 0.1,
    baseSurfaceRange: 1,
    baseMarginPercent: 10,
    operations: [
      {
        id: 1, type: 'sculpt', enabled: true,
        strokes: [
          { strokeId: 1, x: 10, y: 20, delta: -0.05, radius: 70, mode: 'pull', hardness: 'soft', surfaceAware: true, surfaceDepthThreshold: 0.3, surfaceDepthScale: 52.5 },
          { strokeId: 1, x: 14, y: 22, delta: -0.05, radius: 70, mode: 'pull', hardness: 'soft' },
        ],
      },
      { id: 'text-3', type: 'text', enabled: true, text: 'Größe ✓ "x"', mode: 'engrave', fontFamily: 'Georgia', x: 0.25, y: 1.5, size: 0.01, feather: 0.04, heightMm: 0.1 + 0.2 },
      { id: 'text-5', type: 'textCircular', enabled: false, text: 'ARC', mode: 'relief', fontFamily: '', intensity: 0.6, cx: 0.5, cy: 0.5, radius: 0.22, fontSize: 0.18, letterSpacing: 1e-7, startAngle: -90, direction: 'CCW', baseline: 'inside', feather: 0.04, heightMm: 0.5 },
      { id: 'asset-4', type: 'depthAsset', enabled: true, imageData: { width: 2, height: 2 }, preserveDepthAsset: true, cx: 0.5, cy: 0.5, scale: 0.3, rotation: 0, mode: 'relief', intensity: 1, feather: 0.04, assetSmooth: 0.25, autoMatch: false, heightMm: 0.5 },
      null,
      { id: 'stamp-9', type: 'brushPreset' },
      { id: 'relief-cleanup', type: 'reliefCleanup', enabled: true, level: 'strong' },
      { id: 'fit-relief-base', type: 'fitReliefToBase', enabled: true, amount: 1e21 },
    ],
  };
}

const GOLDEN = `{
  "projectVersion": "1.0",
  "projectId": "zqr_fixed_1",
  "projectName": "relief.final",
  "appVersion": "0.1.0",
  "createdAt": "2026-03-07T00:00:00.000Z",
  "modifiedAt": "2026-03-07T09:05:00.000Z",
  "baseRelief": {
    "sourceFile": "base-depth.png",
    "originalFileName": "relief.final.png",
    "originalWidth": 800,
    "originalHeight": 600,
    "workspaceWidth": 960,
    "workspaceHeight": 720,
    "zHeightMm": 4,
    "baseHeight": 0.1,
    "baseSurfaceRange": 1,
    "baseMarginPercent": 10
  },
  "operations": [
    {
      "id": "1",
      "type": "sculpt",
      "enabled": true,
      "strokes": [
        {
          "strokeId": 1,
          "x": 10,
          "y": 20,
          "delta": -0.05,
          "radius": 70,
          "mode": "pull",
          "hardness": "soft",
          "surfaceAware": true,
          "surfaceDepthThreshold": 0.3,
          "surfaceDepthScale": 52.5
        },
        {
          "strokeId": 1,
          "x": 14,
          "y": 22,
          "delta": -0.05,
          "radius": 70,
          "mode": "pull",
          "hardness": "soft"
        }
      ]
    },
    {
      "id": "text-3",
      "type": "text",
      "enabled": true,
      "text": "Größe ✓ \\"x\\"",
      "mode": "engrave",
      "fontFamily": "Georgia",
      "intensity": 0.6,
      "x": 0.25,
      "y": 1,
      "size": 0.02,
      "feather": 0.04,
      "heightMm": 0.30000000000000004
    },
    {
      "id": "text-5",
      "type": "textCircular",
      "enabled": false,
      "text": "ARC",
      "mode": "relief",
      "fontFamily": "Arial",
      "intensity": 0.6,
      "cx": 0.5,
      "cy": 0.5,
      "radius": 0.22,
      "fontSize": 0.18,
      "letterSpacing": 1e-7,
      "startAngle": -90,
      "direction": "cw",
      "baseline": "inside",
      "feather": 0.04,
      "heightMm": 0.5
    },
    {
      "id": "asset-4",
      "type": "depthAsset",
      "enabled": true,
      "assetId": "asset-4",
      "assetFile": "assets/asset-4.png",
      "preserveDepthAsset": true,
      "cx": 0.5,
      "cy": 0.5,
      "scale": 0.3,
      "rotation": 0,
      "mode": "relief",
      "intensity": 1,
      "feather": 0.04,
      "assetSmooth": 0.25,
      "autoMatch": false,
      "heightMm": 0.5
    },
    {
      "id": "relief-cleanup",
      "type": "reliefCleanup",
      "enabled": true,
      "level": "strong"
    },
    {
      "id": "fit-relief-base",
      "type": "fitReliefToBase",
      "enabled": true,
      "amount": 1e+21
    }
  ]
}`;

/** The smallest model the reader takes, with `patch` merged over it. */
function minimalProject(patch = {}) {
  return {
    projectVersion: '1.0',
    projectId: 'p',
    projectName: 'n',
    createdAt: '2026-03-07T00:00:00.000Z',
    modifiedAt: '2026-03-07T00:00:00.000Z',
    baseRelief: { sourceFile: 'base-depth.png', workspaceWidth: 100, workspaceHeight: 80 },
    operations: [],
    ...patch,
  };
}

const readOne = (operation) => deserializeProjectModel(minimalProject({ operations: [operation] })).operations[0];

describe('the JSON text', () => {
  test('a workspace is written as the golden text: order, indentation, number forms, non-ASCII as itself', () => {
    const state = workspaceState();
    const before = structuredClone(state);
    assert.equal(serializeProjectModel(createProjectModelFromState(state, FIXED)), GOLDEN);
    assert.deepEqual(state, before, 'the snapshot changes nothing in the state');
  });

  test('the golden text reads back to the model that wrote it, with appVersion placed last', () => {
    const model = createProjectModelFromState(workspaceState(), FIXED);
    const read = deserializeProjectModel(GOLDEN);
    assert.deepEqual(read, model);
    assert.deepEqual(Object.keys(read).slice(-3), ['baseRelief', 'operations', 'appVersion']);
    assert.deepEqual(deserializeProjectModel(JSON.parse(GOLDEN)), model, 'a parsed object reads like its text');
  });

  test('absent members are left out at every level, and a model without appVersion writes none', () => {
    const model = deserializeProjectModel(minimalProject({ operations: [{ id: 'a', type: 'depthAsset' }] }));
    assert.equal('appVersion' in model, false);
    model.operations[0].assetSource = undefined;
    model.extra = undefined;
    const value = toProjectJsonValue(model);
    assert.equal('assetSource' in value.operations[0], false);
    assert.equal('extra' in value, false);
    assert.equal(serializeProjectModel(model).includes('appVersion'), false);
    assert.equal(serializeProjectModel({ ...model, operations: [] }).includes('"operations": []'), true);
  });

  test('the stepped form writes the very same text, pausing within a long history', () => {
    const golden = createProjectModelFromState(workspaceState(), FIXED);
    // Values JSON has no text for, nested empties, escapes and a member named __proto__.
    const odd = { a: [undefined, () => 1, NaN, -0, [], {}, [[1, [2, {}]]], { f() {}, s: Symbol('s'), u: undefined }],
      d: new Date(0), t: { toJSON: () => 'T' }, text: 'a\u2028b\\c\n"é"' };
    Object.defineProperty(odd, '__proto__', { value: { z: 1 }, enumerable: true });
    const strokes = Array.from({ length: 3000 }, (_, i) => ({ strokeId: i, x: i / 3, y: 1e21 * i, delta: 1e-7 * i, radius: 5 }));
    const history = { ...golden, operations: [{ id: 's', type: 'sculpt', strokes }, odd, ...golden.operations] };
    for (const model of [golden, { ...golden, operations: [] }, history]) {
      const steps = serializeProjectModelSteps(model);
      let pauses = 0;
      let next;
      while (!(next = steps.next()).done) pauses += 1;
      assert.equal(next.value, serializeProjectModel(model));
      if (model === history) assert.ok(pauses >= 10, `${pauses} pauses`);
    }
    assert.throws(() => drainSteps(serializeProjectModelSteps(null)), { message: 'Project model field "projectModel" must be an object.' });
  });
});

describe('the snapshot', () => {
  test('identity and dates: options win when usable, else defaults; both default dates are one instant', () => {
    const state = workspaceState();
    const before = Date.now();
    const model = createProjectModelFromState(state, { projectName: '  Mine ', createdAt: 'no date', modifiedAt: '   ' });
    const after = Date.now();
    assert.equal(model.projectName, 'Mine');
    assert.equal(model.projectVersion, '1.0');
    assert.equal('appVersion' in model, false);
    assert.match(model.projectId, /^zqr_[0-9a-z]+_[0-9a-z]{0,8}$/);
    assert.equal(model.createdAt, model.modifiedAt);
    const created = Date.parse(model.createdAt);
    assert.ok(created >= before && created <= after, `created ${model.createdAt}, between ${before} and ${after}`);
    assert.match(model.createdAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);

    for (const [originalFileName, name] of [['scan.png', 'scan'], ['.png', 'Untitled Project'], ['', 'Untitled Project'], [undefined, 'Untitled Project']]) {
      assert.equal(createProjectModelFromState({ ...state, originalFileName }).projectName, name, String(originalFileName));
    }
    assert.equal(createProjectModelFromState({}).baseRelief.originalFileName, 'base-depth.png');
  });

  test('the new project id: time and random fraction in base 36', () => {
    assert.equal(createProjectId(Date.UTC(2026, 2, 7), 0.5), `zqr_${Date.UTC(2026, 2, 7).toString(36)}_i`);
    assert.equal(createProjectId(36, 0.123456789).split('_')[2].length, 8);
    assert.equal(createProjectId(0, 0), 'zqr_0_');
  });

  test('ids fall back by type; an asset without one takes its position in the whole list', () => {
    const operations = [
      null,
      { type: 'text' }, { type: 'textCircular' }, { type: 'sculpt' }, { type: 'improveRelief' },
      { type: 'reliefCleanup' }, { type: 'fitReliefToBase' }, { type: 'recoverHeadroom' },
      { type: 'depthAsset', id: '  ' },
      { type: 'depthAsset', id: 12 },
    ];
    const ids = createProjectModelFromState({ operations }).operations.map((op) => op.id);
    assert.deepEqual(ids, ['text-1', 'text-2', 'sculpt-1', 'improve-relief', 'relief-cleanup', 'fit-relief-base', 'recover-headroom', 'asset-9', '12']);
  });

  test('written entry names are safe whatever the record carried; distinct assets never share one', () => {
    const asset = (id, extra) => ({ id, type: 'depthAsset', ...extra });
    const model = createProjectModelFromState({
      operations: [
        asset('asset-1', { assetFile: '../../etc/passwd', assetId: 'a/../b' }),
        asset('asset-2', { assetId: 'a?b' }),
        asset('asset-1', { assetFile: 'C:\\x.png', assetId: 'a/../b' }),
        asset('asset-3', { assetId: 'ünï' }),
        asset('asset-4', { assetId: '...' }),
      ],
    });
    assert.deepEqual(model.operations.map((op) => op.assetFile), [
      'assets/a-b.png',
      'assets/a-b-2.png',
      'assets/a-b.png', // one id, one image: the records share it
      'assets/n.png',
      'assets/asset.png',
    ]);
    assert.equal(model.operations[0].assetId, 'a/../b', 'the asset id itself is kept');
  });

  test('the state must be an object', () => {
    for (const state of [null, undefined, [], 'state', 3]) {
      assert.throws(() => createProjectModelFromState(state), { message: 'State snapshot requires a workspace state object.' });
    }
  });
});

describe('value rules on reading', () => {
  test('numbers: strings spell numbers, blank/null/false read 0, true 1; others give the default; clamped', () => {
    const cases = [
      [7.5, 7.5], ['7.5', 7.5], [' 7.5\n', 7.5], [null, 0.01], ['', 0.01], ['  ', 0.01], [false, 0.01],
      [true, 1], [undefined, 4], ['abc', 4], ['Infinity', 4], [[], 4], [{}, 4], [5000, 1000], [-3, 0.01],
    ];
    for (const [zHeightMm, expected] of cases) {
      const model = deserializeProjectModel(minimalProject({ baseRelief: { sourceFile: 'b', zHeightMm } }));
      assert.equal(model.baseRelief.zHeightMm, expected, JSON.stringify(zHeightMm));
    }
  });

  test('a record of every type takes its defaults from nothing but id and type', () => {
    const defaults = (type) => readOne({ id: 'x', type });
    assert.deepEqual(defaults('text'), {
      id: 'x', type: 'text', enabled: true, text: 'TEXT', mode: 'relief', fontFamily: 'Arial', intensity: 0.6, x: 0.5, y: 0.5, size: 0.12, feather: 0.04, heightMm: 0.5,
    });
    assert.deepEqual(defaults('textCircular'), {
      id: 'x', type: 'textCircular', enabled: true, text: 'ARCTEXT', mode: 'relief', fontFamily: 'Arial', intensity: 0.6, cx: 0.5, cy: 0.5, radius: 0.22,
      fontSize: 0.18, letterSpacing: 0.06, startAngle: -90, direction: 'cw', baseline: 'outside', feather: 0.04, heightMm: 0.5,
    });
    assert.deepEqual(defaults('depthAsset'), {
      id: 'x', type: 'depthAsset', enabled: true, assetId: 'x', assetFile: 'assets/x.png', preserveDepthAsset: false, cx: 0.5, cy: 0.5, scale: 0.3, rotation: 0,
      mode: 'relief', intensity: 1, feather: 0.04, assetSmooth: 0.25, autoMatch: true, heightMm: 0.5,
    });
    assert.deepEqual(defaults('sculpt'), { id: 'x', type: 'sculpt', enabled: true, strokes: [] });
    assert.deepEqual(defaults('reliefCleanup'), { id: 'x', type: 'reliefCleanup', enabled: true, level: 'normal' });
    for (const type of ['improveRelief', 'fitReliefToBase', 'recoverHeadroom']) assert.deepEqual(defaults(type), { id: 'x', type, enabled: true, amount: 0 });
  });

  test('fields are clamped, trimmed and chosen exactly', () => {
    const cases = [
      [{ type: 'text', size: 0.01 }, 'size', 0.02],
      [{ type: 'text', x: -1 }, 'x', 0],
      [{ type: 'text', heightMm: 1e300 }, 'heightMm', Number.MAX_SAFE_INTEGER],
      [{ type: 'text', mode: '  overlayFlat ' }, 'mode', 'overlayFlat'],
      [{ type: 'text', mode: 'whatever' }, 'mode', 'whatever'],
      [{ type: 'text', text: 42 }, 'text', 'TEXT'],
      [{ type: 'textCircular', direction: 'CCW' }, 'direction', 'cw'],
      [{ type: 'textCircular', direction: ' ccw' }, 'direction', 'cw'],
      [{ type: 'textCircular', baseline: 'inside' }, 'baseline', 'inside'],
      [{ type: 'textCircular', startAngle: '-400' }, 'startAngle', -360],
      [{ type: 'textCircular', letterSpacing: 0.5 }, 'letterSpacing', 0.3],
      [{ type: 'depthAsset', mode: ' engrave ' }, 'mode', 'engrave'],
      [{ type: 'depthAsset', mode: 'ENGRAVE' }, 'mode', 'relief'],
      [{ type: 'depthAsset', scale: 9 }, 'scale', 1.4],
      [{ type: 'depthAsset', autoMatch: 0 }, 'autoMatch', true],
      [{ type: 'depthAsset', preserveDepthAsset: 'true' }, 'preserveDepthAsset', false],
      [{ type: 'depthAsset', assetSource: ' library ' }, 'assetSource', 'library'],
      [{ type: 'depthAsset', assetId: ' a1 ' }, 'assetFile', 'assets/a1.png'],
      [{ type: 'depthAsset', assetFile: ' x/y.png ' }, 'assetFile', 'x/y.png'],
      [{ type: 'improveRelief', amount: '-2.5' }, 'amount', -2.5],
      [{ type: 'reliefCleanup', level: 'bogus' }, 'level', 'bogus'],
      [{ type: 'text', enabled: false }, 'enabled', false],
      [{ type: 'text', enabled: 0 }, 'enabled', true],
      [{ type: 'text', enabled: 'false' }, 'enabled', true],
    ];
    for (const [operation, key, expected] of cases) {
      assert.deepEqual(readOne({ id: 'x', ...operation })[key], expected, JSON.stringify(operation));
    }
    assert.equal('assetSource' in readOne({ id: 'x', type: 'depthAsset', assetSource: ' ' }), false);
  });

  test('ids and types are trimmed; unknown types and unknown keys are passed over; keys in any order', () => {
    const model = deserializeProjectModel({
      operations: [{ type: 'sparkle' }, { level: 'light', type: ' reliefCleanup ', id: ' r ', junk: 1 }, { type: 'constructor' }],
      baseRelief: { sourceFile: '  any name.tif ', junk: true },
      modifiedAt: '2026-03-07', createdAt: '2026-03-07', projectName: ' n ', projectId: ' p ', projectVersion: ' 9.9-beta ', junk: [],
    });
    assert.deepEqual(model.operations, [{ id: 'r', type: 'reliefCleanup', enabled: true, level: 'light' }]);
    assert.equal(model.projectVersion, '9.9-beta');
    assert.equal(model.baseRelief.sourceFile, 'any name.tif');
    assert.equal(model.baseRelief.originalFileName, 'any name.tif', 'the original name defaults to sourceFile');
  });

  test('strokes keep what the file says within their rules; the surface test is kept', () => {
    // Hand-written, as another tool or an editor would leave it. Each stroke is its own drag unless noted.
    const json = `{
      "projectVersion": "1.0", "projectId": "p", "projectName": "n",
      "createdAt": "2026-03-07", "modifiedAt": "2026-03-07",
      "baseRelief": { "sourceFile": "base-depth.png" },
      "operations": [{ "id": "1", "type": "sculpt", "strokes": [
        { "strokeId": 1, "x": 30, "y": 20, "delta": 0.5, "radius": 5 },
        { "strokeId": 2, "x": 1e9, "y": -4, "delta": -5, "radius": 1e9, "mode": 7 },
        { "strokeId": 3, "x": 1e300, "y": 2.5, "delta": 1e300, "radius": 0.5, "hardness": " hard " },
        { "strokeId": 4, "x": "NaN", "y": "12", "delta": "NaN", "radius": "NaN" },
        { "strokeId": "7", "x": 1, "y": 1, "delta": 0.05, "radius": 70, "mode": "smooth" },
        null,
        { "strokeId": 0 }, { "strokeId": 1.5 }, { "strokeId": -2 },
        { "strokeId": 8, "surfaceAware": true, "radius": 300 },
        { "strokeId": 8, "surfaceAware": true, "surfaceDepthThreshold": 5, "surfaceDepthScale": -3 },
        { "strokeId": 9, "surfaceAware": "true", "surfaceDepthThreshold": 0.1 },
        { "strokeId": 1 }
      ]}]
    }`;
    const plain = { delta: 0, radius: 10, mode: 'push', hardness: 'medium' };
    const gate = (threshold, scale) => ({ surfaceAware: true, surfaceDepthThreshold: threshold, surfaceDepthScale: scale });
    const cases = [
      // [what the file says, what it reads as]
      ['a stroke below the slider, in a file without workspace sizes', { strokeId: 1, x: 30, y: 20, delta: 0.5, radius: 5, mode: 'push', hardness: 'medium' }],
      ['far out, a strong delta and a wide radius kept; a negative y is 0; a mode that is no text is the default', { strokeId: 2, x: 1e9, y: 0, delta: -5, radius: 1e9, mode: 'push', hardness: 'medium' }],
      ['x past MAX is MAX; any finite delta is kept; a radius under 1 is 1; text is trimmed', { strokeId: 3, x: Number.MAX_SAFE_INTEGER, y: 2.5, delta: 1e300, radius: 1, mode: 'push', hardness: 'hard' }],
      ['NaN given as a string is no number: the defaults; "12" spells 12', { strokeId: 4, x: 0, y: 12, ...plain }],
      ['a stroke id given as a string takes the position', { strokeId: 5, x: 1, y: 1, delta: 0.05, radius: 70, mode: 'smooth', hardness: 'medium' }],
      ['an entry that is no object: every default', { strokeId: 6, x: 0, y: 0, ...plain }],
      ['stroke id 0 kept', { strokeId: 0, x: 0, y: 0, ...plain }],
      ['stroke id 1.5 kept', { strokeId: 1.5, x: 0, y: 0, ...plain }],
      ['stroke id −2 kept', { strokeId: -2, x: 0, y: 0, ...plain }],
      ['the surface test travels with the sample; its scale follows the radius', { strokeId: 8, x: 0, y: 0, ...plain, radius: 300, ...gate(0.3, 225) }],
      ['its threshold and scale are held to their ranges', { strokeId: 8, x: 0, y: 0, ...plain, ...gate(1, 0) }],
      ['only the boolean true turns it on', { strokeId: 9, x: 0, y: 0, ...plain }],
      ['a stroke id that repeats an earlier drag is kept', { strokeId: 1, x: 0, y: 0, ...plain }],
    ];
    const model = deserializeProjectModel(json);
    const strokes = model.operations[0].strokes;
    assert.equal(strokes.length, cases.length);
    cases.forEach(([label, expected], i) => assert.deepEqual(strokes[i], expected, label));
    assert.deepEqual([model.baseRelief.workspaceWidth, model.baseRelief.workspaceHeight], [1, 1], 'no base map known: the default');

    const sized = deserializeProjectModel(json, { baseMapSize: { width: 640, height: 480 } });
    assert.deepEqual([sized.baseRelief.workspaceWidth, sized.baseRelief.workspaceHeight], [640, 480], 'the base map\'s own size');
    assert.deepEqual(sized.operations, model.operations);
    const stored = deserializeProjectModel(minimalProject(), { baseMapSize: { width: 640, height: 480 } });
    assert.deepEqual([stored.baseRelief.workspaceWidth, stored.baseRelief.workspaceHeight], [100, 80], 'a stored size wins');
    assert.deepEqual(readOne({ id: '1', type: 'sculpt', strokes: 'many' }).strokes, []);
  });

  test('a sculpt record keeps its last 5000 samples, as the live record does', () => {
    const strokes = Array.from({ length: MAX_SCULPT_STROKES + 7 }, (_, i) => ({ strokeId: i + 1, x: i % 100, y: 0, radius: 8 }));
    const read = readOne({ id: '1', type: 'sculpt', strokes }).strokes;
    assert.equal(read.length, MAX_SCULPT_STROKES);
    assert.equal(read[0].strokeId, 8);
  });

  test('ids are kept as the file gives them; only repeats and numbers past the counters\' range are renumbered', () => {
    const json = `{
      "projectVersion": "1.0", "projectId": "p", "projectName": "n",
      "createdAt": "2026-03-07", "modifiedAt": "2026-03-07",
      "baseRelief": { "sourceFile": "base-depth.png" },
      "operations": [
        { "id": "text-0", "type": "text" },
        { "id": " text-7 ", "type": "text" },
        { "id": "asset-3", "type": "depthAsset" },
        { "id": "text-99999999999999999999", "type": "text" },
        { "id": "asset-3", "type": "depthAsset" },
        { "id": "relief-cleanup", "type": "reliefCleanup" },
        { "id": "relief-cleanup", "type": "reliefCleanup" },
        { "id": "1", "type": "sculpt", "strokes": [
          { "strokeId": 40 }, { "strokeId": 1e300 }, { "strokeId": 1e300 }, { "strokeId": 40 },
          { "strokeId": 4503599627370496 }, { "strokeId": 4503599627370497 }, { "strokeId": -1e300 }
        ]},
        { "id": "1", "type": "text" }
      ]
    }`;
    const model = deserializeProjectModel(json);
    // [read id, why]
    const ids = [
      ['text-0', 'a zero is a number the counters resume above'],
      ['text-7', 'trimmed'],
      ['asset-3', 'the first of two'],
      ['text-8', 'past the counters\' range: the next number above every kept one'],
      ['asset-9', 'repeats an earlier id'],
      ['relief-cleanup', 'the first of two'],
      ['relief-cleanup-10', 'a repeat without a number gains one'],
      ['1', 'the sculpt record'],
      ['1-11', 'repeats the sculpt record\'s id'],
    ];
    assert.deepEqual(model.operations.map((op) => op.id), ids.map(([id]) => id));
    assert.equal(model.operations[4].assetFile, 'assets/asset-3.png', 'the image entry is still the stored one');
    // 2^52 is the last kept number; a run of renumbered ids stays one drag; a huge negative id breaks no counter.
    assert.deepEqual(model.operations[7].strokes.map((s) => s.strokeId), [40, 2 ** 52 + 1, 2 ** 52 + 1, 40, 2 ** 52, 2 ** 52 + 2, -1e300]);
    assert.deepEqual(computeWorkspaceCounters(model.operations), { nextTextOperationId: 12, nextStrokeId: 2 ** 52 + 3 });
  });

  test('a full history of fast, wide strokes on a 4096² map saves and reads back unchanged', () => {
    // 5000 push samples at radius 180, each about 250 px from the last, in drags of 50.
    const strokes = Array.from({ length: MAX_SCULPT_STROKES }, (_, i) => {
      const angle = i * 0.7;
      return {
        strokeId: Math.floor(i / 50) + 1,
        x: Math.round(2048 + 1800 * Math.cos(angle)),
        y: Math.round(2048 + 1800 * Math.sin(angle * 1.3)),
        delta: 0.05, radius: 180, mode: 'push', hardness: 'medium', surfaceAware: true, surfaceDepthThreshold: 0.3, surfaceDepthScale: 135,
      };
    });
    const gaps = strokes.slice(1).map((s, i) => Math.hypot(s.x - strokes[i].x, s.y - strokes[i].y));
    assert.ok(gaps.reduce((a, b) => a + b) / gaps.length > 200, 'the samples lie far apart');
    const state = { originalBaseWidth: 4096, originalBaseHeight: 4096, width: 4096, height: 4096, operations: [{ id: 1, type: 'sculpt', enabled: true, strokes }] };
    const model = createProjectModelFromState(state);
    assert.deepEqual(model.operations[0].strokes, strokes, 'the writer keeps every sample');
    assert.deepEqual(deserializeProjectModel(serializeProjectModel(model)), model);
  });
});

describe('dates', () => {
  test('read in canonical UTC form, the same in every time zone', () => {
    const cases = [
      ['2026-03-07', '2026-03-07T00:00:00.000Z'],
      [' 2026-03-07 ', '2026-03-07T00:00:00.000Z'],
      ['2026-03-07T10:05:00+01:00', '2026-03-07T09:05:00.000Z'],
      ['2026-03-07T09:05:00.5Z', '2026-03-07T09:05:00.500Z'],
    ];
    const saved = process.env.TZ;
    try {
      for (const zone of ['UTC', 'America/Los_Angeles', 'Asia/Kolkata', 'Pacific/Kiritimati']) {
        process.env.TZ = zone;
        for (const [text, expected] of cases) {
          const model = deserializeProjectModel(minimalProject({ createdAt: text, modifiedAt: text }));
          assert.equal(model.createdAt, expected, `${zone} ${text}`);
          assert.equal(createProjectModelFromState({}, { createdAt: text }).createdAt, expected, `${zone} ${text} (snapshot)`);
        }
      }
    } finally {
      if (saved === undefined) delete process.env.TZ;
      else process.env.TZ = saved;
    }
  });
});

describe('refusals', () => {
  const fieldMessage = (field) => `Project field "${field}" must be a non-empty string.`;
  test('the reader names the field it cannot interpret, testing in order', () => {
    const cases = [
      [42, 'Project input must be a JSON string or a parsed project object.'],
      [null, 'Project input must be a JSON string or a parsed project object.'],
      ['[]', fieldMessage('projectVersion')],
      ['"text"', fieldMessage('projectVersion')],
      ['null', fieldMessage('projectVersion')],
      [[], fieldMessage('projectVersion')],
      [minimalProject({ projectVersion: '  ' }), fieldMessage('projectVersion')],
      [minimalProject({ projectId: 5 }), fieldMessage('projectId')],
      [minimalProject({ projectName: undefined, projectId: undefined }), fieldMessage('projectId')],
      [minimalProject({ projectName: '' }), fieldMessage('projectName')],
      [minimalProject({ createdAt: '' }), fieldMessage('createdAt')],
      [minimalProject({ createdAt: 'yesterday' }), 'Project field "createdAt" must be a valid ISO date string.'],
      [minimalProject({ modifiedAt: '2026-13-45' }), 'Project field "modifiedAt" must be a valid ISO date string.'],
      [minimalProject({ operations: {} }), 'Project field "operations" must be an array.'],
      [minimalProject({ operations: [3] }), 'Every project operation must be an object.'],
      [minimalProject({ operations: [{ type: '  ' }] }), fieldMessage('operations[].type')],
      [minimalProject({ operations: [{ type: 'text' }] }), fieldMessage('operations[].id')],
      [minimalProject({ operations: [{ type: 'text', id: 1 }] }), fieldMessage('operations[].id')],
      [minimalProject({ baseRelief: [] }), 'Project field "baseRelief" must be an object.'],
      [minimalProject({ baseRelief: {}, operations: 'x' }), 'Project field "operations" must be an array.'],
      [minimalProject({ baseRelief: { sourceFile: ' ' } }), fieldMessage('baseRelief.sourceFile')],
    ];
    for (const [input, message] of cases) {
      assert.throws(() => deserializeProjectModel(input), { message }, JSON.stringify(input));
    }
    assert.throws(() => deserializeProjectModel('{"projectVersion": '), /^Error: Project JSON is invalid: .+/);
  });

  test('the serialiser checks the model before writing', () => {
    const model = createProjectModelFromState(workspaceState(), FIXED);
    const cases = [
      [null, 'Project model field "projectModel" must be an object.'],
      [[], 'Project model field "projectModel" must be an object.'],
      [{ ...model, projectId: ' ' }, 'Project model field "projectId" must be a non-empty string.'],
      [{ ...model, modifiedAt: 7 }, 'Project model field "modifiedAt" must be a non-empty string.'],
      [{ ...model, baseRelief: null }, 'Project model field "baseRelief" must be an object.'],
      [{ ...model, operations: {} }, 'Project model field "operations" must be an array.'],
    ];
    for (const [input, message] of cases) assert.throws(() => serializeProjectModel(input), { message });
  });
});

describe('names and the kept identity', () => {
  test('file base names lose reserved characters and control codes', () => {
    const cases = [
      ['a/b:c', 'a-b-c'], ['', 'Untitled Project'], ['   ', 'Untitled Project'], [undefined, 'Untitled Project'],
      ['a   b', 'a b'], ['a\tb', 'a-b'], ['<>|?*"', '-'], ['  x\\\\y  ', 'x-y'], ['relief.final', 'relief.final'],
      // Bidirectional controls: overrides, embeddings, isolates and marks.
      ['invoice\u202Egnp.zqr', 'invoice-gnp.zqr'], ['a\u202A\u202Cb', 'a-b'], ['a\u2066b\u2069', 'a-b-'],
      ['\u200Fname\u200E', '-name-'], ['a\u061Cb', 'a-b'], ['\u05D0\u05D1', '\u05D0\u05D1'],
    ];
    for (const [name, expected] of cases) assert.equal(sanitizeProjectFileBaseName(name), expected, JSON.stringify(name));
  });

  test('the current name comes from the metadata, else the map; the identity is copied with the file name', () => {
    const state = { originalFileName: 'relief.final.png', projectMetadata: null, projectFileName: '' };
    const naming = createProjectNaming(state);
    assert.equal(naming.deriveCurrentProjectName(), 'relief.final');
    assert.equal(naming.deriveProjectFileName(), 'relief.final.zqr');
    assert.equal(naming.deriveProjectFileName(' '), 'Untitled Project.zqr');

    const model = deserializeProjectModel(minimalProject({ projectName: 'a/b:c' }));
    naming.applyProjectMetadataFromModel(model, '  ');
    assert.equal(state.projectFileName, 'a-b-c.zqr');
    assert.deepEqual(state.projectMetadata, {
      projectVersion: '1.0', projectId: 'p', projectName: 'a/b:c', createdAt: model.createdAt, modifiedAt: model.modifiedAt,
    });
    assert.equal(naming.deriveCurrentProjectName(), 'a/b:c');
    naming.applyProjectMetadataFromModel({ ...model, appVersion: '2' }, ' saved.zqr ');
    assert.equal(state.projectFileName, 'saved.zqr');
    assert.equal(state.projectMetadata.appVersion, '2');
  });
});

describe('restoring', () => {
  test('working copies of the operations, a fresh view, and the scale settings', () => {
    const model = deserializeProjectModel(GOLDEN);
    const restored = restoreWorkspaceStateFromProjectModel(model);
    assert.deepEqual(
      { ...restored, operations: undefined },
      {
        zHeightMm: 4, baseHeight: 0.1, baseSurfaceRange: 1, baseMarginPercent: 10, originalFileName: 'relief.final.png', operations: undefined,
        activePanel: 'sculpt', interactionMode: 'navigate', clippingOverlayEnabled: true,
        selectedOperationKey: null, activeTextOperationId: null, activeAssetOperationId: null,
      },
    );
    assert.deepEqual(restored.operations.map((op) => op.id), ['1', 'text-3', 'text-5', 'asset-4', 'relief-cleanup', 'fit-relief-base']);
    const asset = restored.operations[3];
    assert.equal(asset.imageData, null);
    assert.deepEqual(Object.keys(asset).slice(0, 7), ['id', 'type', 'enabled', 'assetId', 'assetFile', 'preserveDepthAsset', 'cx']);
    restored.operations[0].strokes[0].x = 999;
    assert.equal(model.operations[0].strokes[0].x, 10, 'the copies are the workspace\'s own');
    assert.equal(restored.operations[2].enabled, false);
  });

  test('the model and its baseRelief must be objects', () => {
    assert.throws(() => restoreWorkspaceStateFromProjectModel(null), { message: 'Project restore requires a normalized project model object.' });
    assert.throws(() => restoreWorkspaceStateFromProjectModel({ baseRelief: 'x' }), { message: 'Project restore requires a valid "baseRelief" object.' });
  });

  test('counters resume one above the highest id number and stroke id', () => {
    const operations = [
      { id: 'text-7', type: 'text' }, { id: 'asset-3', type: 'depthAsset' }, { id: 'relief-cleanup', type: 'reliefCleanup' },
      { id: '1', type: 'sculpt', strokes: [{ strokeId: 40 }, { strokeId: 12 }] },
    ];
    assert.deepEqual(computeWorkspaceCounters(operations), { nextTextOperationId: 8, nextStrokeId: 41 });
    assert.deepEqual(computeWorkspaceCounters([]), { nextTextOperationId: 1, nextStrokeId: 1 });
  });
});
