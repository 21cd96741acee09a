// Saving through the shell's bridge (a fake one here) and the export commands' names and statuses.
import { test, describe, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { decode } from 'fast-png';
import {
  encodePng8Grayscale,
  getHostSaveInvoke,
  saveBlobWithHostOrDownload,
  triggerBrowserDownload,
} from '../../web/core/exportPng8.js';
import { encodePng16Grayscale } from '../../web/core/exportPng16.js';
import { createWorkspaceExport } from '../../web/ui/workspaceExport.module.js';

/** A bridge that records every call and answers the save dialog with `answer`. */
function installFakeHost({ answer = 'C:\\Maps\\out put.png', rejectWith = {}, beforeAnswer } = {}) {
  const calls = [];
  const bridge = {
    async invoke(command, payload, options) {
      assert.equal(this, bridge, 'invoke must be called on its owner');
      calls.push({ command, payload, options });
      if (rejectWith[command]) throw rejectWith[command];
      if (command === 'plugin:dialog|save') {
        if (beforeAnswer) await beforeAnswer();
        return answer;
      }
      return null;
    },
  };
  globalThis.__HOST__ = { core: bridge };
  return calls;
}

function clearHost() {
  delete globalThis.__HOST__;
  delete globalThis.__HOST_INTERNALS__;
}

describe('saveBlobWithHostOrDownload', () => {
  beforeEach(clearHost);
  afterEach(clearHost);

  test('finds the bridge on __HOST__.core, else on __HOST_INTERNALS__, else none', async () => {
    assert.equal(getHostSaveInvoke(), null);
    const seen = [];
    globalThis.__HOST_INTERNALS__ = { invoke(command) { seen.push(['internals', command, this === globalThis.__HOST_INTERNALS__]); } };
    getHostSaveInvoke()('a');
    globalThis.__HOST__ = { core: { invoke(command) { seen.push(['core', command, this === globalThis.__HOST__.core]); } } };
    getHostSaveInvoke()('b');
    globalThis.__HOST__ = { core: { invoke: 'not a function' } };
    getHostSaveInvoke()('c');
    assert.deepEqual(seen, [['internals', 'a', true], ['core', 'b', true], ['internals', 'c', true]]);
  });

  test('asks for a path, then writes the exact bytes there with the encoded path header', async () => {
    const calls = installFakeHost();
    const bytes = Uint8Array.from({ length: 300 }, (_, i) => (i * 7) & 255);
    const filters = [{ name: 'PNG Image', extensions: ['png'] }];
    const result = await saveBlobWithHostOrDownload(new Blob([bytes]), 'live-sculpt-export-x.png', { filters });

    assert.deepEqual(result, { canceled: false, path: 'C:\\Maps\\out put.png', method: 'host' });
    assert.equal(calls.length, 2);
    assert.deepEqual(calls[0], {
      command: 'plugin:dialog|save',
      payload: { options: { defaultPath: 'live-sculpt-export-x.png', filters } },
      options: undefined,
    });
    assert.equal(calls[1].command, 'plugin:fs|write_file');
    assert.ok(calls[1].payload instanceof Uint8Array);
    assert.deepEqual(Array.from(calls[1].payload), Array.from(bytes));
    assert.deepEqual(calls[1].options, { headers: { path: 'C%3A%5CMaps%5Cout%20put.png', options: 'undefined' } });
  });

  test('sends no filters when the caller gives none, and encodes non-ASCII paths as UTF-8', async () => {
    const calls = installFakeHost({ answer: "/home/é/a+b (1)!~*'.png" });
    await saveBlobWithHostOrDownload(new Blob(['x']), 'p.zqr');
    assert.deepEqual(calls[0].payload, { options: { defaultPath: 'p.zqr' } });
    assert.equal(calls[1].options.headers.path, "%2Fhome%2F%C3%A9%2Fa%2Bb%20(1)!~*'.png");
  });

  test('a dismissed dialog is a cancel: no write and the blob is never read', async () => {
    for (const answer of [null, '']) {
      const calls = installFakeHost({ answer });
      const untouchable = { arrayBuffer: () => assert.fail('blob read after a cancel') };
      const result = await saveBlobWithHostOrDownload(untouchable, 'a.png', {});
      assert.deepEqual(result, { canceled: true, path: null, method: 'host' });
      assert.deepEqual(calls.map((c) => c.command), ['plugin:dialog|save']);
    }
  });

  test('a refused dialog or write rejects with the bridge error', async () => {
    for (const command of ['plugin:dialog|save', 'plugin:fs|write_file']) {
      const failure = new Error('forbidden path: x');
      installFakeHost({ rejectWith: { [command]: failure } });
      await assert.rejects(saveBlobWithHostOrDownload(new Blob(['x']), 'a.png'), (error) => error === failure);
    }
  });

  test('without the bridge a browser download starts, and the object URL is revoked even if the click fails', async (t) => {
    const { createObjectURL, revokeObjectURL } = URL;
    t.after(() => {
      URL.createObjectURL = createObjectURL;
      URL.revokeObjectURL = revokeObjectURL;
      delete globalThis.document;
    });
    const log = [];
    URL.createObjectURL = (blob) => {
      log.push(['create', blob.size]);
      return 'blob:fake';
    };
    URL.revokeObjectURL = (url) => log.push(['revoke', url]);
    let failClick = false;
    globalThis.document = {
      createElement(tag) {
        return {
          tag,
          click() {
            log.push(['click', this.tag, this.href, this.download]);
            if (failClick) throw new Error('click failed');
          },
        };
      },
    };
    const result = await saveBlobWithHostOrDownload(new Blob(['abc']), 'out.png', { filters: [] });
    assert.deepEqual(result, { canceled: false, path: null, method: 'browser' });
    failClick = true;
    assert.throws(() => triggerBrowserDownload(new Blob(['ab']), 'b.png'), /click failed/);
    assert.deepEqual(log, [
      ['create', 3], ['click', 'a', 'blob:fake', 'out.png'], ['revoke', 'blob:fake'],
      ['create', 2], ['click', 'a', 'blob:fake', 'b.png'], ['revoke', 'blob:fake'],
    ]);
  });
});

describe('createWorkspaceExport', () => {
  beforeEach(clearHost);
  afterEach(clearHost);

  function workspace(overrides = {}) {
    const width = 4;
    const height = 3;
    const depth = Float32Array.from({ length: width * height }, (_, i) => i / 11);
    const statuses = [];
    const state = { baseDepth: new Float32Array(2), originalFileName: 'scan.png', width, height, ...overrides };
    const exporter = createWorkspaceExport({ state, setStatus: (text) => statuses.push(text), getCurrentDepth: () => depth });
    return { state, depth, statuses, exporter };
  }

  test('file names derive from the loaded map', async () => {
    const cases = [
      ['scan.final.PNG', 'live-sculpt-export-scan.final-8bit.png', 'live-sculpt-export-scan.final.png'],
      ['a:b?.png', 'live-sculpt-export-a-b--8bit.png', 'live-sculpt-export-a-b-.png'],
      ['', 'live-sculpt-export-depth-map-8bit.png', 'live-sculpt-export-depth-map.png'],
      ['.png', 'live-sculpt-export-depth-map-8bit.png', 'live-sculpt-export-depth-map.png'],
      ['  .png', 'live-sculpt-export-depth-map-8bit.png', 'live-sculpt-export-depth-map.png'],
      ['name.', 'live-sculpt-export-name.-8bit.png', 'live-sculpt-export-name..png'],
      ['blank-relief.png', 'live-sculpt-export-blank-relief-8bit.png', 'live-sculpt-export-blank-relief.png'],
      ['dir/x.y/map', 'live-sculpt-export-dir-x.y-map-8bit.png', 'live-sculpt-export-dir-x.y-map.png'],
      [' "q|u\t\u0001*x" .jpg', 'live-sculpt-export--q-u-x--8bit.png', 'live-sculpt-export--q-u-x-.png'],
    ];
    for (const [originalFileName, name8, name16] of cases) {
      const calls = installFakeHost({ answer: null });
      const { exporter } = workspace({ originalFileName });
      await exporter.exportFinalPng8();
      await exporter.exportFinalPng();
      assert.deepEqual(calls.map((c) => c.payload.options.defaultPath), [name8, name16], JSON.stringify(originalFileName));
      assert.deepEqual(calls[0].payload.options.filters, [{ name: 'PNG Image', extensions: ['png'] }]);
    }
  });

  test('each command writes the encoder bytes of the workspace-sized composite and reports success', async () => {
    for (const [command, encode, status, bitDepth] of [
      ['exportFinalPng8', encodePng8Grayscale, 'Exported final depth PNG (8-bit).', 8],
      ['exportFinalPng', encodePng16Grayscale, 'Exported final depth PNG.', 16],
    ]) {
      const calls = installFakeHost({ answer: '/tmp/out.png' });
      const { exporter, depth, statuses, state } = workspace();
      await exporter[command]();
      assert.deepEqual(statuses, [status]);
      const written = calls[1].payload;
      const expected = new Uint8Array(await (await encode(depth, state.width, state.height)).arrayBuffer());
      assert.deepEqual(written, expected);
      const image = decode(written);
      assert.deepEqual([image.width, image.height, image.depth], [4, 3, bitDepth]);
    }
  });

  test('edits made while the save dialog is open do not reach the file', async () => {
    let edit;
    const calls = installFakeHost({ answer: '/tmp/out.png', beforeAnswer: () => edit() });
    const { exporter, depth } = workspace();
    const before = Float32Array.from(depth);
    edit = () => depth.fill(1);
    await exporter.exportFinalPng();
    assert.deepEqual(Array.from(decode(calls[1].payload).data), Array.from(before, (v) => Math.round(v * 65535)));
  });

  test('cancel and failure are reported on the status line, failures also on the console', async (t) => {
    const errors = t.mock.method(console, 'error', () => {});
    installFakeHost({ answer: null });
    let { exporter, statuses } = workspace();
    await exporter.exportFinalPng8();
    await exporter.exportFinalPng();
    assert.deepEqual(statuses, ['Export canceled.', 'Export canceled.']);

    const failure = new Error('forbidden path: /etc/x');
    installFakeHost({ rejectWith: { 'plugin:fs|write_file': failure } });
    ({ exporter, statuses } = workspace());
    await exporter.exportFinalPng8();
    await exporter.exportFinalPng();
    assert.deepEqual(statuses, ['Export failed.', 'Export failed.']);
    assert.deepEqual(errors.mock.calls.map((c) => c.arguments), [
      ['Live sculpt 8-bit export failed:', failure],
      ['Live sculpt export failed:', failure],
    ]);

    // an encoder failure is reported the same way
    errors.mock.resetCalls();
    ({ exporter, statuses } = workspace({ width: 5 }));
    await exporter.exportFinalPng();
    assert.deepEqual(statuses, ['Export failed.']);
    assert.equal(errors.mock.calls[0].arguments[1].message, 'Depth data size does not match width and height.');
  });

  test('with no map loaded, or no composite, nothing happens', async () => {
    const calls = installFakeHost();
    for (const baseDepth of [null, undefined, new Float32Array(0)]) {
      const statuses = [];
      let composed = 0;
      const exporter = createWorkspaceExport({
        state: { baseDepth, originalFileName: 'a.png', width: 1, height: 1 },
        setStatus: (text) => statuses.push(text),
        getCurrentDepth: () => {
          composed += 1;
          return Float32Array.of(0);
        },
      });
      await exporter.exportFinalPng8();
      await exporter.exportFinalPng();
      assert.deepEqual([statuses, composed], [[], 0]);
    }
    const statuses = [];
    const exporter = createWorkspaceExport({
      state: { baseDepth: Float32Array.of(0), originalFileName: 'a.png', width: 1, height: 1 },
      setStatus: (text) => statuses.push(text),
      getCurrentDepth: () => null,
    });
    await exporter.exportFinalPng();
    assert.deepEqual([statuses, calls], [[], []]);
  });
});
