// The probe build shows the interface from its embedded table; this checks what the page saw.
// Usage (under Xvfb): node interface.e2e.mjs <quillmere-probe> <web root>
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import { runReporting } from './runReporting.mjs';

const [probe, webRoot] = process.argv.slice(2);
const here = path.dirname(fileURLToPath(import.meta.url));

const runProbe = async (args, timeoutMs) => {
  const { code, lines, stderr } = await runReporting(probe, args, { timeoutMs });
  return { code, messages: lines, stderr };
};

test('the shell serves the interface from its table and the page starts up', async () => {
  const { code, messages, stderr } = await runProbe([path.join(here, 'interface.scenario.js')], 90000);
  const byEvent = Object.fromEntries(messages.map((m) => [m.event, m]));
  assert.equal(code, 0, `probe exited ${code}; stderr:\n${stderr}\nmessages: ${JSON.stringify(messages)}`);
  assert.ok(!byEvent.error, `page script failed: ${byEvent.error?.message}`);
  assert.doesNotMatch(stderr, /web-process-terminated/);

  const indexPath = path.join(webRoot, 'index.html');
  const fetched = Object.fromEntries(byEvent.fetched.fetched.map((f) => [f.path, f]));
  if (!existsSync(indexPath)) {
    // Nothing to show yet: the table has no page, and the answer says so.
    assert.equal(fetched['./'].status, 500);
    assert.equal(fetched['./'].head, 'asset not found: index.html');
    return;
  }

  const html = readFileSync(indexPath, 'utf8');
  const title = /<title>([^<]*)<\/title>/i.exec(html)?.[1] ?? '';
  assert.equal(byEvent.loaded.url, 'app://localhost/index.html');
  assert.equal(byEvent.loaded.title, title);
  assert.equal(byEvent.loaded.secure, true, 'the app scheme must be a secure context');

  assert.equal(fetched['./'].status, 200);
  assert.equal(fetched['./'].type, 'text/html');
  assert.equal(fetched['./'].head, html.slice(0, 60));
  assert.equal(fetched['./index.html?from=probe#x'].head, html.slice(0, 60));
  assert.equal(fetched['./missing/thing.js'].type, 'text/javascript');
  assert.equal(fetched['./missing/thing.js'].head, html.slice(0, 60));
  if (existsSync(path.join(webRoot, 'css/unified-workspace.css'))) {
    assert.equal(fetched['./css/unified-workspace.css'].type, 'text/css');
  }

  assert.equal(byEvent.boot.status, 'Load a depth map to begin.');
  assert.equal(byEvent.boot.booted, true, 'the workspace driver did not finish its start-up pass');
  const { ok, quality, vertices, reason } = byEvent.worker;
  assert.deepEqual({ ok, quality, vertices, reason }, { ok: true, quality: 'refined', vertices: 2 * 40 * 33, reason: undefined }, 'the refine worker runs under the app scheme (39 × 32 cells, two layers)');
  const { quality: meshQuality, badge, canvases, message } = byEvent.preview;
  assert.deepEqual({ meshQuality, badge, canvases, message }, { meshQuality: 'refined', badge: 'mesh-preview-overlay is-hidden', canvases: 1, message: null }, 'a loaded map ends with the refined slab shown in the 3D view');
  for (const [n, { direct, canvas }] of byEvent.png.reads.entries()) {
    assert.ok(direct, `PNG ${n} is read directly`);
    assert.deepEqual(direct, canvas, `PNG ${n}: the direct read gives the canvas's depths`);
  }
  assert.deepEqual(byEvent.texts.differing, [], 'a text drawn over its box gives the whole-field drawing');
  assert.ok(byEvent.texts.boxRead > byEvent.texts.cases / 2, `${byEvent.texts.boxRead} of ${byEvent.texts.cases} texts read back over less than half the field`);
  for (const [n, { loaded, canvas }] of byEvent.loads.reads.entries()) {
    assert.deepEqual(loaded, canvas, `image ${n}: loading gives the canvas's depths`);
  }
  assert.equal(byEvent.loads.workersUsable, true, 'the depth worker starts under the app scheme');
  assert.equal(byEvent.loads.cleanupSame, true, 'the background cleanup in the worker gives the page\'s result');
  assert.equal(byEvent.loads.encodeSame, true, 'the encoder in the worker writes the quantised samples');
  assert.equal(byEvent.stayed.url, 'app://localhost/index.html');
});
