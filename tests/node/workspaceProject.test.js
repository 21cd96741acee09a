// Save, Save As and Open on the driver's side, with the shell's bridge faked and the map load standing
// in for the page's: names and statuses, the kept identity, the unsaved-changes flag, and an open that
// changes nothing unless all of it succeeds.
import { describe, test, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { decode } from 'fast-png';
import { createWorkspaceProject } from '../../web/workspace/workspaceProject.js';
import { createDepthComposition } from '../../web/workspace/workspaceComposition.js';
import { createWorkspaceLoading } from '../../web/workspace/workspaceLoading.js';
import { STACK_APPLIERS } from '../../web/core/stackEngine.js';
import { createDriverVariables, createWorkspaceState } from '../../web/workspace/workspaceState.js';
import { encodePng8Grayscale } from '../../web/core/exportPng8.js';
import { createProjectZipBlob } from '../../web/project/projectZipWriter.js';
import { readProjectZip } from '../../web/project/projectZipReader.js';
import { createProjectModelFromState } from '../../web/project/projectStateSnapshot.js';

/** A shell bridge whose save dialog answers with the next of `answers` and whose file write keeps the bytes. */
function installHost(answers) {
  const written = [];
  const dialogs = [];
  globalThis.__HOST__ = {
    core: {
      async invoke(command, payload, options) {
        if (command === 'plugin:dialog|save') {
          dialogs.push(payload.options);
          return answers.shift() ?? null;
        }
        if (command === 'plugin:fs|write_file') written.push({ path: decodeURIComponent(options.headers.path), bytes: payload });
        return null;
      },
    },
  };
  return { written, dialogs };
}

/**
 * The driver context as the project commands use it: the real loading and composition, with a stand-in
 * background cleanup that halves every value, so a test can tell a cleaned base from an uncleaned one.
 */
function fakeWorkspace() {
  const state = createWorkspaceState();
  const vars = createDriverVariables();
  const control = (value) => ({ value });
  const elements = {
    zHeightMm: control('4'), baseHeightMm: control('0'), baseSurfaceRange: control('1'),
    blackSpacePercent: control('0'), blackSpaceNumber: control('0'),
  };
  const log = [];
  const ctx = {
    state, vars, elements, log,
    setStatus: (message) => log.push(message),
    isHostFileSaveAvailable: () => Boolean(globalThis.__HOST__),
    syncBlackSpaceInputs: (p) => { elements.blackSpacePercent.value = elements.blackSpaceNumber.value = String(Math.round(p)); },
    syncTextHeightLimit() {}, updateControlReadouts() {}, updateActionButtons() {}, updatePanelUI() {},
    updateInteractionModeUI() {}, updateReliefUI() {}, updateDiagnostics() {},
    // Reports half way, as the off-thread cleanup reports how far it has got.
    async runBackgroundCleanupForDepthAsync({ depth, onProgress }) {
      onProgress?.(0.5);
      return { cleanedDepth: depth.map((v) => v * 0.5), metadata: { backgroundPixels: 0 }, usedFallback: false };
    },
    renderAll: async () => { log.push('render'); },
  };
  // Node has no canvas to draw letters with: texts change nothing here.
  const appliers = { ...STACK_APPLIERS, text: () => {}, textCircular: () => {} };
  Object.assign(ctx, createDepthComposition({ state, markProjectDirty: () => ctx.markProjectDirty(), appliers }));
  Object.assign(ctx, createWorkspaceLoading(ctx));
  Object.assign(ctx, createWorkspaceProject(ctx));
  return ctx;
}

// The open's own texts, without the percentages it shows between them.
const PROGRESS = /^(Opening .*\.\.\.|Loading depth map\.\.\.) \d+ %$/;
const withoutProgress = (log) => log.filter((text) => !PROGRESS.test(text));

/** A loaded 3 × 2 map with a sculpt record, a text and a correction. */
function withLoadedMap(ctx) {
  const raw = Float32Array.of(0, 0.2, 0.4, 0.6, 0.8, 1);
  Object.assign(ctx.state, {
    originalFileName: 'relief.final.png', rawOriginalBaseDepth: raw, cleanedOriginalBaseDepth: raw, originalBaseWidth: 3, originalBaseHeight: 2,
    baseDepth: raw, width: 3, height: 2,
    operations: [
      { id: 1, type: 'sculpt', enabled: true, strokes: [{ strokeId: 40, x: 1, y: 1, delta: 0.05, radius: 70, mode: 'push', hardness: 'medium' }] },
      { id: 'text-7', type: 'text', enabled: true, text: 'Hi' },
      { id: 'relief-cleanup', type: 'reliefCleanup', enabled: true, level: 'light' },
    ],
  });
  ctx.markProjectDirty();
  return ctx;
}

const modelOf = async (bytes) => (await readProjectZip(new Blob([bytes]))).projectModel;

beforeEach(() => { delete globalThis.__HOST__; });
afterEach(() => { delete globalThis.__HOST__; delete globalThis.window; });

describe('Save and Save As in the shell', () => {
  test('the dialog proposes the derived name; the chosen file is recorded, the project name kept', async () => {
    const { written, dialogs } = installHost(['C:\\Work\\chosen one.zqr', '/home/u/second.zqr']);
    const ctx = withLoadedMap(fakeWorkspace());
    await ctx.saveProjectToDownload();
    assert.deepEqual(dialogs[0], { defaultPath: 'relief.final.zqr', filters: [{ name: 'Quillmere Project', extensions: ['zqr'] }] });
    // The base map's encode reports how far it has got.
    assert.deepEqual(ctx.log, ['Preparing project save...', 'Preparing project save... 100 %', 'Project saved as chosen one.zqr.']);
    assert.equal(ctx.state.projectFileName, 'chosen one.zqr');
    assert.equal(ctx.state.isDirty, false);
    const first = await modelOf(written[0].bytes);
    assert.equal(first.projectName, 'relief.final');
    assert.deepEqual(first.operations.map((op) => op.id), ['1', 'text-7', 'relief-cleanup']);

    // Save again: the dialog shows every time, proposing the recorded file; the identity is kept.
    await ctx.saveProjectToDownload();
    assert.equal(dialogs[1].defaultPath, 'chosen one.zqr');
    const second = await modelOf(written[1].bytes);
    assert.deepEqual([second.projectId, second.createdAt, second.projectName], [first.projectId, first.createdAt, 'relief.final']);
    assert.equal(ctx.state.projectFileName, 'second.zqr');
  });

  test('Save As starts a new identity and asks no name; a dismissed dialog changes nothing', async () => {
    const { written, dialogs } = installHost(['/p/a.zqr', null]);
    const ctx = withLoadedMap(fakeWorkspace());
    ctx.state.projectMetadata = { projectVersion: '3.0', projectId: 'zqr_old', projectName: 'Old', appVersion: '9', createdAt: '2020-01-01T00:00:00.000Z', modifiedAt: '2020-01-01T00:00:00.000Z' };
    ctx.state.projectFileName = 'old.zqr';
    globalThis.window = { prompt: () => assert.fail('no prompt inside the shell') };
    await ctx.saveProjectToDownload({ saveAs: true });
    assert.equal(dialogs[0].defaultPath, 'Old.zqr');
    const model = await modelOf(written[0].bytes);
    assert.notEqual(model.projectId, 'zqr_old');
    assert.equal(model.projectVersion, '1.0');
    assert.equal('appVersion' in model, false);
    assert.equal(model.projectName, 'Old');

    ctx.markProjectDirty();
    const before = structuredClone(ctx.state.projectMetadata);
    await ctx.saveProjectToDownload({ saveAs: true });
    assert.equal(ctx.log.at(-1), 'Save As canceled.');
    assert.equal(ctx.state.isDirty, true);
    assert.deepEqual(ctx.state.projectMetadata, before);
    assert.equal(written.length, 1);
  });

  test('without a map, or without an asset image, nothing is saved; an edit during a save stays unsaved', async () => {
    const { written } = installHost(['/p/a.zqr', '/p/b.zqr']);
    const ctx = fakeWorkspace();
    await ctx.saveProjectToDownload();
    assert.deepEqual(ctx.log, ['Load a depth map before saving a project.']);

    withLoadedMap(ctx);
    ctx.state.operations.push({ id: 'asset-3', type: 'depthAsset', enabled: true, imageData: null });
    await assert.rejects(ctx.saveProjectToDownload(), { message: 'Project save requires imageData for asset operation "asset-3".' });
    assert.equal(ctx.state.isDirty, true);
    ctx.state.operations.pop();

    // The base map is being encoded when the user edits: the file lacks that edit, so the flag stays.
    const save = ctx.saveProjectToDownload();
    ctx.markDepthDirty();
    await save;
    assert.equal(ctx.state.isDirty, true);
    assert.equal(written.length, 1);
  });
});

describe('Save As as a plain page', () => {
  test('the prompt names the project; Cancel stops before anything is built', async () => {
    const ctx = withLoadedMap(fakeWorkspace());
    const prompts = [];
    globalThis.window = { prompt: (text, value) => { prompts.push([text, value]); return null; } };
    await ctx.saveProjectToDownload({ saveAs: true });
    assert.deepEqual(prompts, [['Save project as', 'relief.final']]);
    assert.deepEqual(ctx.log, ['Save As canceled.']);
    assert.deepEqual(ctx.buildProjectSnapshotOptions({ saveAs: true, projectNameOverride: '  ' }).projectName, 'relief.final');
    assert.deepEqual(ctx.buildProjectSnapshotOptions({ saveAs: true, projectNameOverride: ' a/b:c ' }).projectName, 'a/b:c');
    assert.equal(ctx.deriveProjectFileName('a/b:c'), 'a-b-c.zqr');
  });
});

describe('the unsaved-changes question', () => {
  test('asked only with changes; the shell answers with a promise; no answer keeps the changes', async () => {
    const ctx = fakeWorkspace();
    const asked = [];
    globalThis.window = { confirm: (text) => { asked.push(text); return true; } };
    assert.equal(await ctx.confirmDiscardDirtyChanges(), true);
    assert.deepEqual(asked, []);
    ctx.markProjectDirty();
    for (const [answer, expected] of [[true, true], [false, false], [Promise.resolve(true), true], [Promise.resolve(false), false], [Promise.resolve('yes'), false]]) {
      globalThis.window.confirm = (text) => { asked.push(text); return answer; };
      assert.equal(await ctx.confirmDiscardDirtyChanges(), expected, String(answer));
    }
    assert.equal(asked.at(-1), 'You have unsaved changes. Continue?');
    globalThis.window.confirm = () => Promise.reject(new Error('Command plugin:dialog|confirm not allowed by ACL'));
    const logged = console.error;
    console.error = () => {};
    try {
      assert.equal(await ctx.confirmDiscardDirtyChanges(), false);
    } finally {
      console.error = logged;
    }
  });
});

/** A saved project of `state`'s kind with an 8-bit base of `base` (3 × 2), as bytes of a File. */
async function projectFile(name, operations, { base = [0, 51, 102, 153, 204, 255], png = null, assets = {}, baseRelief = {}, edit = () => {} } = {}) {
  const state = { originalFileName: 'scan.png', originalBaseWidth: 3, originalBaseHeight: 2, width: 3, height: 2, zHeightMm: 7.25, baseMarginPercent: 12.6, operations, ...baseRelief };
  const model = createProjectModelFromState(state, { projectName: 'Opened', appVersion: '2.0' });
  edit(model);
  png ??= await encodePng8Grayscale(Float32Array.from(base, (v) => v / 255), 3, 2);
  return new File([await createProjectZipBlob(model, png, assets)], name);
}

describe('Open', () => {
  test('installs the project, reseeds the counters and ends saved', async () => {
    const ctx = fakeWorkspace();
    ctx.markProjectDirty();
    const file = await projectFile('mine.zqr', [
      { id: 'text-7', type: 'text', text: 'A' },
      { id: 1, type: 'sculpt', strokes: [{ strokeId: 40, x: 1, y: 1, radius: 70 }, { strokeId: 12, x: 0, y: 0, radius: 70 }] },
    ]);
    await ctx.openProjectFromFile(file);
    assert.deepEqual(withoutProgress(ctx.log), ['Opening mine.zqr...', 'render', 'Opened mine.zqr.']);
    const percents = ctx.log.filter((text) => PROGRESS.test(text)).map((text) => Number(/(\d+) %$/.exec(text)[1]));
    assert.ok(percents.length >= 2, percents.join(' '));
    assert.ok(ctx.log.includes('Opening mine.zqr... 5 %'), 'the container is read');
    assert.deepEqual(percents, [...percents].sort((a, b) => a - b), 'the percentage never goes back');
    assert.ok(ctx.log.some((text) => text.startsWith('Loading depth map... ')), 'the base map is loaded as a map is');
    assert.deepEqual(ctx.state.operations.map((op) => op.id), ['text-7', '1']);
    assert.deepEqual([ctx.vars.nextTextOperationId, ctx.vars.nextStrokeId, ctx.vars.activeSculptStrokeId], [8, 41, null]);
    assert.equal(ctx.state.projectFileName, 'mine.zqr');
    assert.equal(ctx.state.projectMetadata.appVersion, '2.0');
    assert.equal(ctx.state.isDirty, false);
    assert.equal(ctx.elements.zHeightMm.value, '7.25');
    assert.equal(ctx.elements.blackSpacePercent.value, '13');
    assert.deepEqual([ctx.state.interactionMode, ctx.state.activePanel, ctx.state.clippingOverlayEnabled], ['navigate', 'sculpt', true]);
  });

  test('a failure anywhere leaves the workspace, its controls and its flag as they were', async () => {
    const ctx = withLoadedMap(fakeWorkspace());
    const before = () => ({ operations: ctx.state.operations, base: ctx.state.baseDepth, dirty: ctx.state.isDirty, z: ctx.elements.zHeightMm.value, margin: ctx.elements.blackSpaceNumber.value, metadata: ctx.state.projectMetadata });
    const initial = before();
    // The image is in the container, but outside "assets/", so it is not offered to the restore.
    const missingAsset = await projectFile('a.zqr', [{ id: 'asset-2', type: 'depthAsset' }], {
      edit: (model) => { model.operations[0].assetFile = 'elsewhere/a.png'; },
      assets: { 'elsewhere/a.png': new Blob([Uint8Array.of(1)]) },
    });
    await assert.rejects(ctx.openProjectFromFile(missingAsset), { message: 'Missing asset resource for elsewhere/a.png.' });
    assert.deepEqual(before(), initial);

    await assert.rejects(ctx.openProjectFromFile(new File([Uint8Array.of(0x89, 0x50, 0x4e, 0x47)], 'image.zqr')), { message: 'Invalid ZIP local header signature at offset 0.' });
    assert.deepEqual(before(), initial);

    const unreadableBase = await projectFile('b.zqr', [], { png: new Blob([Uint8Array.of(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0)]) });
    await assert.rejects(ctx.openProjectFromFile(unreadableBase), { message: /^Depth map could not be read/ });
    assert.deepEqual(before(), initial, 'the scale controls too');
  });

  test('a load or open begun meanwhile wins; a uniform base opens as saved, not cleaned', async () => {
    const ctx = fakeWorkspace();
    const older = await projectFile('c.zqr', [{ id: 'text-1', type: 'text' }]);
    const newerFile = await projectFile('d.zqr', [{ id: 'text-4', type: 'text' }], { baseRelief: { zHeightMm: 9 } });
    // The second open begins while the first reads its container.
    const superseded = ctx.openProjectFromFile(older);
    const newer = ctx.openProjectFromFile(newerFile);
    await Promise.all([superseded, newer]);
    assert.deepEqual(ctx.state.operations.map((op) => op.id), ['text-4']);
    assert.equal(ctx.elements.zHeightMm.value, '9');
    assert.deepEqual(withoutProgress(ctx.log).filter((text) => text.startsWith('Opened')), ['Opened d.zqr.'], 'no "Opened" for a superseded open');

    ctx.loadResult = true;
    await ctx.openProjectFromFile(await projectFile('blank.zqr', [], { base: [128, 128, 128, 128, 128, 128], baseRelief: { originalFileName: 'blank-relief.png' } }));
    assert.equal(ctx.state.cleanedOriginalBaseDepth, ctx.state.rawOriginalBaseDepth);
    assert.deepEqual([...ctx.state.baseDepth], Array(6).fill(Math.fround(128 / 255)));
    await ctx.openProjectFromFile(await projectFile('ramp.zqr', []));
    assert.notEqual(ctx.state.cleanedOriginalBaseDepth, ctx.state.rawOriginalBaseDepth, 'other maps keep their cleanup');
    // A uniform map the user loaded was cleaned when it was saved, so it is cleaned again.
    await ctx.openProjectFromFile(await projectFile('flat.zqr', [], { base: [128, 128, 128, 128, 128, 128] }));
    assert.deepEqual([...ctx.state.baseDepth], Array(6).fill(Math.fround(128 / 255) * 0.5).map(Math.fround));
  });

  test('save, open and save again: the same bytes', async () => {
    const { written } = installHost(['/p/one.zqr', '/p/two.zqr']);
    const ctx = withLoadedMap(fakeWorkspace());
    ctx.state.operations.push({
      id: 'asset-8', type: 'depthAsset', enabled: true, preserveDepthAsset: false, cx: 0.25,
      imageData: { width: 2, height: 1, depth: Float32Array.of(0.5, 1), alpha: Float32Array.of(1, 1), contentMask: Float32Array.of(0.2, 1) },
    });
    await ctx.saveProjectToDownload();
    await ctx.openProjectFromFile(new File([written[0].bytes], 'one.zqr'));
    const reopened = ctx.state.operations.at(-1).imageData;
    assert.deepEqual([...reopened.contentMask], [51 / 255, 1].map(Math.fround));
    await ctx.saveProjectToDownload();
    const [a, b] = await Promise.all(written.map(({ bytes }) => readProjectZip(new Blob([bytes]))));
    assert.deepEqual({ ...b.projectModel, modifiedAt: 0 }, { ...a.projectModel, modifiedAt: 0 });
    for (const name of Object.keys(a.assetResourcesByFile)) {
      assert.deepEqual(new Uint8Array(await b.assetResourcesByFile[name].arrayBuffer()), new Uint8Array(await a.assetResourcesByFile[name].arrayBuffer()));
    }
  });
});
