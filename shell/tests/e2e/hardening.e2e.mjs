// The bridge against a hostile or careless page, in the real shell under Xvfb: the key stays in
// the transport and goes nowhere a <base> element points, a call without it is refused before its
// body is read, bad payloads are refused at once, frames, views and help addresses the host did
// not make get nothing, and a large body does not hold up the window.
// Usage (under Xvfb): node hardening.e2e.mjs <quillmere-bridge-e2e>
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import { runReporting } from './runReporting.mjs';

const [binary] = process.argv.slice(2);
const here = path.dirname(fileURLToPath(import.meta.url));
const LIST_BYTES = 8 * 1024 * 1024;
const KEYLESS_BYTES = 64 * 1024 * 1024;
// Lowered for the run, so that a body past it is small; the 8 MiB number list stays below it.
const MAX_BODY_BYTES = 40 * 1024 * 1024;

// Another server, as a <base> element could name: it answers anything, and records what reached it.
async function startElsewhere() {
  const seen = [];
  const server = createServer((request, response) => {
    seen.push({ method: request.method, url: request.url, key: request.headers['x-quillmere-invoke-key'] ?? null });
    request.resume();
    response.writeHead(200, { 'access-control-allow-origin': '*', 'access-control-allow-headers': '*',
      'access-control-allow-methods': '*', 'content-type': 'application/json' });
    response.end('"from elsewhere"');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { seen, url: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() };
}

test('the bridge holds against a hostile page', async () => {
  const root = mkdtempSync(path.join(tmpdir(), 'quillmere-hardening-e2e-'));
  const elsewhere = await startElsewhere();
  try {
    const neverChosen = path.join(root, 'never-chosen.png');
    const big = path.join(root, 'big.bin');
    const latin1 = path.join(root, 'caf\u00e9', 'export.png');
    mkdirSync(path.dirname(latin1));
    const scenario = path.join(root, 'scenario.js');
    writeFileSync(scenario, readFileSync(path.join(here, 'hardening.scenario.js'), 'utf8')
      .replaceAll('__E2E_CONFIG__', JSON.stringify({ neverChosen, listBytes: LIST_BYTES, keylessBytes: KEYLESS_BYTES,
        maxBodyBytes: MAX_BODY_BYTES, elsewhere: elsewhere.url })));
    const answers = path.join(root, 'answers.json');
    writeFileSync(answers, JSON.stringify({ save: [{ latin1 }, big], confirm: [true, true, true, true, true, true, true] }));

    const { code, lines, stderr } = await runReporting(binary, [scenario, answers, '--key-to-every-frame', '--stray-view',
      '--max-body-bytes', String(MAX_BODY_BYTES)], { timeoutMs: 120000 });
    const final = lines.find((l) => l.event);
    assert.equal(code, 0, `exit ${code}; stderr:\n${stderr}\nlines: ${JSON.stringify(lines)}`);
    assert.equal(final.event, 'results', final.message);
    const r = final.results;
    const asked = lines.filter((l) => l.dialog === 'confirm').map((l) => l.message);

    // Refused on its headers, before a byte is read: had the shell counted the body, it would have
    // found it past the lowered limit. Nor did it take a copy: WebKit itself holds the body twice
    // while the request is out, and a shell that read it would hold a third.
    assert.deepEqual(r.keyless, { error: 'Invalid invoke key' });
    const mark = (label) => lines.find((l) => l.memoryMark === label)?.peakKb;
    const keylessKb = mark('after keyless') - mark('before keyless');
    assert.ok(keylessKb < (2.5 * KEYLESS_BYTES) / 1024, `a keyless ${KEYLESS_BYTES >> 20} MiB call raised the peak by ${keylessKb} kB`);
    assert.deepEqual(r.overLimit, { error: 'invoke body is larger than 40 MiB' });
    assert.deepEqual(r.atLimit, { error: `forbidden path: ${neverChosen}` });

    assert.equal(r.baseUri, 'app://localhost/index.html', 'the page\'s policy ignores a <base> element');
    assert.deepEqual(r.afterBase, { value: true });
    assert.ok(asked.includes('after a base element'));
    assert.deepEqual(r.helpWindow, 'app://localhost/help/about.html', 'no help window at a percent-encoded address');
    assert.equal(r.helpWindowClosed, true);

    assert.deepEqual(r.stolen, [], 'a getter on Object.prototype saw the key');
    assert.deepEqual(r.plantedBytes, { error: `forbidden path: ${neverChosen}` });
    assert.deepEqual(r.plantedJson, { value: true });
    assert.ok(!asked.includes('stolen'));

    for (const [name, outcome] of Object.entries(r.unsendable)) {
      assert.match(outcome.error ?? '', /^cannot send the payload of plugin:dialog\|confirm: /, `${name}: ${JSON.stringify(outcome)}`);
    }
    assert.deepEqual(r.nulCommand, { error: 'Command plugin:x\\u0000y|z not allowed by ACL' });

    assert.deepEqual(r.latin1Save, { error: `the chosen path is not valid UTF-8: ${path.join(root, 'caf\ufffd', 'export.png')}` });
    assert.deepEqual(r.afterLatin1, { value: true });

    assert.deepEqual(r.bigWrite, { value: null });
    const written = readFileSync(big);
    assert.equal(written.length, LIST_BYTES);
    assert.ok(written.every((b, i) => b === ((i * 7) & 255)), 'the written bytes are the list');
    assert.deepEqual(r.meanwhile, { value: true });
    assert.deepEqual(r.order, ['question', 'write'], 'a question asked during the write is answered before it ends');
    const peak = lines.find((l) => l.peakRssKb)?.peakRssKb;
    assert.ok(peak < 600 * 1024, `the shell peaked at ${peak} kB`);

    assert.ok(r.sandboxedFrame.error, `sandboxed frame: ${JSON.stringify(r.sandboxedFrame)}`);
    assert.deepEqual(r.blankFrame, { error: 'Command plugin:dialog|confirm not allowed by ACL' });
    assert.ok(r.strayView.error, `stray view: ${JSON.stringify(r.strayView)}`);
    assert.deepEqual(elsewhere.seen, [], 'nothing reached the server a <base> element named');
    for (const message of ['from a sandboxed frame', 'from a blank frame', 'from a stray view']) {
      assert.ok(!asked.includes(message), `${message} reached the dialog`);
    }
    assert.doesNotMatch(stderr, /web-process-terminated/);
  } finally {
    elsewhere.close();
    rmSync(root, { recursive: true, force: true });
  }
});
