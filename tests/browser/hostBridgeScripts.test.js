// The shell's page scripts, run in Chromium with the bridge route answered by the test.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { startHarness } from './harness.mjs';

const SCRIPTS = new URL('../../shell/src/scripts/', import.meta.url);
const KEY = 'Key.Of-Twenty+Chars!';
const source = (name) => readFileSync(new URL(name, SCRIPTS), 'utf8');
// Same order as the shell injects them; the route is the test server's, as absolute as the shell's.
const route = () => `${harness.url}__quillmere/invoke`;
const pageScripts = () => [
  source('bridgeTransport.js').replace('__QUILLMERE_INVOKE_KEY__', JSON.stringify(KEY))
    .replace('__QUILLMERE_INVOKE_URL__', JSON.stringify(route())),
  source('hostApi.js'), source('dialogApi.js'), source('fsApi.js'), source('openerApi.js'),
  source('dialogPlugin.js'), source('openerPlugin.js'),
].join('\n;\n');

let harness;
before(async () => { harness = await startHarness(); });
after(async () => { await harness.close(); });

// Every bridge call is a POST to the route; `answer` (a function of the call) gives the reply's
// status and body, by default 200 and null.
async function bridgePage(answer = () => ({ status: 200, body: 'null' })) {
  const page = await harness.newPage({ width: 320, height: 240, path: null });
  await page.addInitScript(pageScripts());
  await page.route(harness.url + '__blank.html', (r) => r.fulfill({
    contentType: 'text/html',
    body: '<!doctype html><meta charset="utf-8"><body><a id="link" href="https://example.com/a">x</a></body>',
  }));
  const calls = [];
  await page.route('**/__quillmere/invoke', async (route) => {
    const request = route.request();
    const headers = request.headers();
    const raw = request.postDataBuffer() ?? Buffer.alloc(0);
    const call = {
      url: request.url(), method: request.method(), headers, key: headers['x-quillmere-invoke-key'],
      command: decodeURIComponent(headers['x-quillmere-invoke-command'] ?? ''), kind: headers['x-quillmere-invoke-body'],
      bytes: raw, payload: headers['x-quillmere-invoke-body'] === 'json' ? JSON.parse(raw.toString('utf8')) : undefined,
    };
    calls.push(call);
    const { status, body } = answer(call);
    return route.fulfill({ status, contentType: status === 200 ? 'application/json' : 'text/plain', body });
  });
  await page.goto(harness.url + '__blank.html');
  return { page, calls };
}

// A call sent and answered after the ones under test: calls leave in order, so once it is answered
// every call made before it has reached the route.
const MARKER = 'test|marker';
const sendMarker = (page) => page.evaluate((command) => __HOST_INTERNALS__.invoke(command), MARKER);

test('calls go out in order as POSTs with the key and the command; failures reject with their text', async () => {
  const { page, calls } = await bridgePage((c) => (c.command === 'bad'
    ? { status: 400, body: 'Command bad not allowed by ACL' } : { status: 200, body: JSON.stringify(c.payload) }));
  const answers = await page.evaluate(() => Promise.all([
    __HOST_INTERNALS__.invoke('plugin:dialog|confirm', { message: 'one' }),
    __HOST__.core.invoke('plugin:opener|open_url', { url: 'https://a.example' }, { headers: { Path: 'p' } }),
    __HOST_INTERNALS__.invoke('bad').catch((e) => ({ rejected: e })),
  ]));
  assert.deepEqual(calls.map((c) => c.command), ['plugin:dialog|confirm', 'plugin:opener|open_url', 'bad']);
  assert.deepEqual(answers, [{ message: 'one' }, { url: 'https://a.example' }, { rejected: 'Command bad not allowed by ACL' }]);
  assert.ok(calls.every((c) => c.url === route() && c.method === 'POST' && c.key === KEY && c.kind === 'json'));
  assert.equal(calls[1].headers.path, 'p');
  assert.deepEqual(calls[2].payload, {}, 'a missing payload is an empty record');
  assert.equal(await page.evaluate(() => typeof window.__HOST_INTERNALS__.key), 'undefined');
  await page.close();
});

test('a <base> element does not move the route the key travels to', async () => {
  const { page, calls } = await bridgePage();
  const baseUri = await page.evaluate(async () => {
    document.head.prepend(Object.assign(document.createElement('base'), { href: 'http://elsewhere.invalid/' }));
    await __HOST_INTERNALS__.invoke('plugin:dialog|confirm', { message: 'after a base element' });
    return document.baseURI;
  });
  assert.equal(baseUri, 'http://elsewhere.invalid/', 'the base element took effect');
  assert.deepEqual(calls.map((c) => [c.url, c.payload.message]), [[route(), 'after a base element']]);
  await page.close();
});

test('a command name travels whole, and a payload JSON cannot carry is refused before anything is sent', async () => {
  const { page, calls } = await bridgePage();
  const outcomes = await page.evaluate(async () => {
    const settle = (p) => p.then((value) => ({ value }), (error) => ({ error }));
    const cyclic = {};
    cyclic.self = cyclic;
    return {
      nul: await settle(__HOST_INTERNALS__.invoke('plugin:x\0y|z', {})),
      refused: await Promise.all([() => 1, { s: Symbol('s') }, { n: document.body }, { b: 1n }, cyclic]
        .map((payload) => settle(__HOST_INTERNALS__.invoke('plugin:dialog|confirm', payload)))),
    };
  });
  assert.deepEqual(outcomes.nul, { value: null });
  assert.deepEqual(calls.map((c) => c.command), ['plugin:x\0y|z']);
  for (const r of outcomes.refused) assert.match(r.error, /^cannot send the payload of plugin:dialog\|confirm: /);
  await page.close();
});

test('byte bodies travel as the bytes themselves with the caller headers', async () => {
  const { page, calls } = await bridgePage((c) => (c.headers.path === 'bad'
    ? { status: 400, body: 'forbidden path: bad' } : { status: 200, body: 'null' }));
  const answers = await page.evaluate(async () => {
    const bytes = new Uint8Array(300).map((_, i) => (i * 7) & 255);
    const ok = await __HOST__.core.invoke('plugin:fs|write_file', bytes.subarray(10, 266),
      { headers: { path: encodeURIComponent('C:\\Maps\\out put.png'), options: JSON.stringify(undefined) } });
    const failed = await __HOST_INTERNALS__.invoke('plugin:fs|write_file', bytes.buffer, { headers: { path: 'bad' } }).catch((e) => ({ rejected: e }));
    return { ok, failed };
  });
  assert.deepEqual(answers, { ok: null, failed: { rejected: 'forbidden path: bad' } });
  assert.equal(calls.length, 2);
  assert.equal(calls[0].key, KEY);
  assert.equal(calls[0].command, 'plugin:fs|write_file');
  assert.equal(calls[0].kind, 'bytes');
  assert.equal(calls[0].headers.path, 'C%3A%5CMaps%5Cout%20put.png');
  assert.equal(calls[0].headers.options, 'undefined');
  const expected = Buffer.from(Array.from({ length: 256 }, (_, i) => ((i + 10) * 7) & 255));
  assert.deepEqual(calls[0].bytes, expected, 'exactly the view\'s bytes, not its whole buffer');
  assert.equal(calls[1].bytes.length, 300);
  await page.close();
});

test('confirm asks through the bridge and returns a promise; alert sends and returns at once', async () => {
  const { page, calls } = await bridgePage((c) => ({ status: 200,
    body: JSON.stringify(c.command === 'plugin:dialog|confirm' ? c.payload.message === 'yes?' : null) }));
  const result = await page.evaluate(async () => {
    const pending = window.confirm('yes?');
    const isPromise = pending instanceof Promise;
    const answers = [await pending, await window.confirm('no?')];
    const alertResult = window.alert(42);
    return { isPromise, answers, alertResult };
  });
  assert.equal(result.isPromise, true);
  assert.deepEqual(result.answers, [true, false]);
  assert.equal(result.alertResult, undefined);
  await sendMarker(page);
  assert.deepEqual(calls.map((c) => [c.command, c.payload.message]),
    [['plugin:dialog|confirm', 'yes?'], ['plugin:dialog|confirm', 'no?'], ['plugin:dialog|message', '42'], [MARKER, undefined]]);
  await page.close();
});

test('the opener takes only primary new-window clicks on web, mail and phone links', async () => {
  const { page, calls } = await bridgePage();
  const cases = [
    { name: 'blank https', href: 'https://example.com/a', target: '_blank', opened: true },
    { name: 'blank mailto', href: 'mailto:a@example.com', target: '_blank', opened: true },
    { name: 'ctrl http', href: 'http://example.com/', ctrlKey: true, opened: true },
    { name: 'shift tel', href: 'tel:123', shiftKey: true, opened: true },
    { name: 'click on a child of the link', href: 'https://example.com/c', target: '_blank', child: true, opened: true },
    { name: 'alt held', href: 'https://example.com/a', target: '_blank', altKey: true, opened: false },
    { name: 'meta held', href: 'https://example.com/a', target: '_blank', metaKey: true, opened: false },
    { name: 'no new window', href: 'https://example.com/a', opened: false },
    { name: 'middle button', href: 'https://example.com/a', target: '_blank', button: 1, opened: false },
    { name: 'file link', href: 'file:///etc/passwd', target: '_blank', opened: false },
    { name: 'no href', target: '_blank', opened: false },
    { name: 'already prevented', href: 'https://example.com/a', target: '_blank', prevented: true, opened: false },
  ];
  const click = (c) => {
    const a = document.createElement('a');
    if (c.href) a.setAttribute('href', c.href);
    if (c.target) a.target = c.target;
    const span = document.createElement('span');
    a.append(span);
    document.body.append(a);
    if (c.prevented) a.addEventListener('click', (e) => e.preventDefault(), { once: true });
    let defaultPrevented = null;
    const spy = (e) => { defaultPrevented = e.defaultPrevented; e.preventDefault(); };
    const event = new MouseEvent('click', { bubbles: true, cancelable: true, composed: true, button: c.button ?? 0,
      ctrlKey: !!c.ctrlKey, shiftKey: !!c.shiftKey, altKey: !!c.altKey, metaKey: !!c.metaKey });
    window.addEventListener('click', spy);  // after the opener's listener: sees its verdict, stops navigation
    (c.child ? span : a).dispatchEvent(event);
    window.removeEventListener('click', spy);
    a.remove();
    return defaultPrevented;
  };
  const results = [];
  for (const c of cases) {
    calls.length = 0;
    const defaultPrevented = await page.evaluate(`(${click})(${JSON.stringify(c)})`);
    // The opener sends without waiting for the answer; whatever the click sent went out before the marker.
    await sendMarker(page);
    results.push({ sent: calls.filter((m) => m.command !== MARKER).map((m) => [m.command, m.payload.url]), defaultPrevented });
  }
  for (const [i, c] of cases.entries()) {
    const r = results[i];
    const url = c.href && new URL(c.href).href;
    assert.deepEqual(r.sent, c.opened ? [['plugin:opener|open_url', url]] : [], c.name);
    if (!c.prevented) assert.equal(r.defaultPrevented, c.opened, c.name);
  }
  await page.close();
});
