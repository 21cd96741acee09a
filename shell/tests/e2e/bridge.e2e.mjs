// The bridge services in the real shell under Xvfb: scripted dialogs, a recorder registered as
// the system's handler for web addresses, and the page's own export path.
// Usage (under Xvfb): node bridge.e2e.mjs <quillmere-bridge-e2e>
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import { decode } from 'fast-png';
import { runReporting } from './runReporting.mjs';

const [binary] = process.argv.slice(2);
const here = path.dirname(fileURLToPath(import.meta.url));

// A URL handler that only writes down what it was given.
function registerRecorder(root) {
  const log = path.join(root, 'opened.log');
  const recorder = path.join(root, 'recorder.sh');
  writeFileSync(recorder, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`);
  chmodSync(recorder, 0o755);
  const data = path.join(root, 'data');
  const config = path.join(root, 'config');
  mkdirSync(path.join(data, 'applications'), { recursive: true });
  mkdirSync(config, { recursive: true });
  writeFileSync(path.join(data, 'applications', 'quillmere-url-recorder.desktop'), [
    '[Desktop Entry]', 'Type=Application', 'Name=URL recorder', `Exec=${recorder} %u`, 'NoDisplay=true',
    'MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;', '',
  ].join('\n'));
  writeFileSync(path.join(config, 'mimeapps.list'), [
    '[Default Applications]', 'x-scheme-handler/http=quillmere-url-recorder.desktop',
    'x-scheme-handler/https=quillmere-url-recorder.desktop', 'x-scheme-handler/mailto=quillmere-url-recorder.desktop', '',
  ].join('\n'));
  return { log, env: { XDG_DATA_HOME: data, XDG_CONFIG_HOME: config } };
}

const run = (args, env, timeoutMs) => runReporting(binary, args, { env, timeoutMs });

async function waitFor(check, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const value = check();
    if (value) return value;
    await new Promise((r) => setTimeout(r, 100));
  }
  return check();
}

test('the bridge services work end to end in the shell', async () => {
  const root = mkdtempSync(path.join(tmpdir(), 'quillmere-bridge-e2e-'));
  try {
    const recorder = registerRecorder(root);
    const out = path.join(root, 'exports');
    mkdirSync(out);
    const chosen = path.join(out, 'chosen export.png');
    writeFileSync(chosen, 'an older, longer file that must be replaced entirely');
    const neverChosen = path.join(out, 'never-chosen.png');
    const httpsUrl = 'https://example.com/quillmere/e2e?x=1';
    const lastUrl = 'https://example.com/quillmere/last';
    const scenario = path.join(root, 'scenario.js');
    writeFileSync(scenario, readFileSync(path.join(here, 'bridge.scenario.js'), 'utf8')
      .replaceAll('__E2E_CONFIG__', JSON.stringify({ chosen, neverChosen, httpsUrl, lastUrl })));
    const answers = path.join(root, 'answers.json');
    const chosenByButton = path.join(out, 'button.png');
    writeFileSync(answers, JSON.stringify({ save: [chosen, null, chosenByButton], confirm: [true, false] }));

    const { code, lines, stderr } = await run([scenario, answers], recorder.env, 90000);
    const final = lines.find((l) => l.event);
    assert.equal(code, 0, `exit ${code}; stderr:\n${stderr}\nlines: ${JSON.stringify(lines)}`);
    assert.equal(final.event, 'results', final.message);
    const r = final.results;

    // confirm answers as the dialog did, and only the two scripted questions were asked.
    assert.deepEqual(r.confirmYes, { value: true });
    assert.deepEqual(r.confirmNo, { value: false });
    const confirms = lines.filter((l) => l.dialog === 'confirm');
    assert.deepEqual(confirms.map((l) => l.message), ['You have unsaved changes. Continue?', 'Second question']);

    // Export: the save dialog got the proposed name and filter; the file holds the encoder's bytes.
    const saves = lines.filter((l) => l.dialog === 'save');
    assert.deepEqual(saves[0], { dialog: 'save', defaultPath: 'live-sculpt-export-e2e.png',
      filters: [{ name: 'PNG Image', extensions: ['png'] }], answer: chosen });
    assert.deepEqual(r.exported, { value: { canceled: false, path: chosen, method: 'host' } });
    const written = readFileSync(chosen);
    assert.equal(written.length, r.encoded.length);
    assert.equal(createHash('sha256').update(written).digest('hex'), r.encoded.sha256);
    assert.deepEqual([...written.subarray(0, 8)], [137, 80, 78, 71, 13, 10, 26, 10]);
    assert.equal(written[24], 16, 'bit depth');
    const pngcheck = spawnSync('pngcheck', [chosen], { encoding: 'utf8' });
    if (!pngcheck.error) assert.equal(pngcheck.status, 0, pngcheck.stdout + pngcheck.stderr);

    assert.deepEqual(r.neverChosen, { error: `forbidden path: ${neverChosen}` });
    assert.equal(existsSync(neverChosen), false);
    assert.deepEqual(r.wrappedNumbers, { error: 'unexpected invoke body' });
    assert.equal(readFileSync(chosen).length, r.encoded.length, 'a refused write leaves the file');
    assert.deepEqual(r.saveCanceled, { value: null });

    assert.deepEqual(r.openHttps, { value: null });
    assert.deepEqual(r.openLast, { value: null });
    // Each address starts a recorder of its own, so the lines may come in either order; once both are
    // in, anything handed over before the last address has been written down too.
    const recorded = () => (existsSync(recorder.log) ? readFileSync(recorder.log, 'utf8').split('\n').filter(Boolean).sort() : []);
    await waitFor(() => recorded().includes(httpsUrl) && recorded().includes(lastUrl), 10000);
    assert.deepEqual(recorded(), [httpsUrl, lastUrl].sort());
    assert.deepEqual(r.openFile, { error: 'Not allowed to open url file:///etc/passwd' });
    // In scope, but nothing handles tel: here; the system's reason comes back as the failure.
    assert.equal(typeof r.openWithoutHandler.error, 'string', JSON.stringify(r.openWithoutHandler));
    assert.ok(r.openWithoutHandler.error.length > 0 && !r.openWithoutHandler.error.startsWith('Not allowed'));

    assert.deepEqual(r.refused, { error: 'Command plugin:dialog|message not allowed by ACL' });
    assert.deepEqual(r.notServed, { error: 'Command plugin:fs|remove not found' });
    assert.deepEqual(r.noKey, { error: 'Invalid invoke key' });
    assert.deepEqual(r.noKeyPost, { error: 'Invalid invoke key' });
    assert.ok(!confirms.some((l) => l.message === 'sneaky'), 'a call without the key never reaches the dialog');

    // The button: the interface's name and filter in the dialog, a 16-bit gray PNG of the map at the chosen path.
    assert.match(r.loadStatus, /e2e map\.png/);
    assert.equal(r.exportStatus, 'Exported final depth PNG.');
    assert.deepEqual(saves[2], { dialog: 'save', defaultPath: 'live-sculpt-export-e2e map.png',
      filters: [{ name: 'PNG Image', extensions: ['png'] }], answer: chosenByButton });
    const image = decode(readFileSync(chosenByButton));
    assert.deepEqual([image.width, image.height, image.depth, image.channels], [48, 32, 16, 1]);
    assert.ok(image.data[47] > image.data[0], 'the ramp rises to the right');
    assert.doesNotMatch(stderr, /web-process-terminated/);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});
