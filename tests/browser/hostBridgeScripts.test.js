// The shell's page scripts, run in Chromium against a fake message handler and a routed POST.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { startHarness } from './harness.mjs';

const SCRIPTS = new URL('../../shell/src/scripts/', import.meta.url);
const KEY = 'Key.Of-Twenty+Chars!';
const source = (name) => readFileSync(new URL(name, SCRIPTS), 'utf8');
// Same order as the shell injects them.
const pageScripts = () => [
  source('bridgeTransport.js').replace('__QUILLMERE_INVOKE_KEY__', JSON.stringify(KEY)),
  source('hostApi.js'), source('dialogApi.js'), source('fsApi.js'), source('openerApi.js'),
  source('dialogPlugin.js'), source('openerPlugin.js'),
].join('\n;\n');

// Records every message; answers from window.__replies (a function of the message) or null.
const FAKE_HANDLER = `
  window.__sent = [];
  window.__installHandler = () => {
    window.webkit = { messageHandlers: { quillmereBridge: { postMessage(message) {
      window.__sent.push(message);
      return window.__replies ? window.__replies(message) : Promise.resolve(null);
    } } } };
  };`;

let harness;
before(async () => { harness = await startHarness(); });
after(async () => { await harness.close(); });

async function bridgePage({ handlerReady = true } = {}) {
  const page = await harness.newPage({ width: 320, height: 240, path: null });
  await page.addInitScript(FAKE_HANDLER + (handlerReady ? 'window.__installHandler();' : '') + pageScripts());
  await page.route(harness.url + '__blank.html', (r) => r.fulfill({
    contentType: 'text/html',
    body: '<!doctype html><meta charset="utf-8"><body><a id="link" href="https://example.com/a">x</a></body>',
  }));
  await page.goto(harness.url + '__blank.html');
  return page;
}

test('calls made before the bridge is ready wait and go out in order; failures reject with their text', async () => {
  const page = await bridgePage({ handlerReady: false });
  const result = await page.evaluate(async () => {
    window.__replies = (m) => (m.command === 'bad' ? Promise.reject(new Error('Command bad not allowed by ACL')) : Promise.resolve(m.payload));
    const first = __HOST_INTERNALS__.invoke('plugin:dialog|confirm', { message: 'one' });
    const second = __HOST__.core.invoke('plugin:opener|open_url', { url: 'https://a.example' }, { headers: { Path: 'p' } });
    const third = __HOST_INTERNALS__.invoke('bad').catch((e) => ({ rejected: e }));
    await new Promise((r) => setTimeout(r, 120));
    const sentBeforeReady = window.__sent.length;
    window.__installHandler();
    return { sentBeforeReady, answers: await Promise.all([first, second, third]), sent: window.__sent };
  });
  assert.equal(result.sentBeforeReady, 0);
  assert.deepEqual(result.sent.map((m) => m.command), ['plugin:dialog|confirm', 'plugin:opener|open_url', 'bad']);
  assert.deepEqual(result.answers, [{ message: 'one' }, { url: 'https://a.example' }, { rejected: 'Command bad not allowed by ACL' }]);
  assert.ok(result.sent.every((m) => m.key === KEY));
  assert.deepEqual(result.sent[1].headers, { path: 'p' });
  assert.deepEqual(result.sent[2].payload, {}, 'a missing payload is an empty record');
  assert.equal(await page.evaluate(() => typeof window.__HOST_INTERNALS__.key), 'undefined');
  await page.close();
});

test('byte bodies travel as a POST with the key, the command and the caller headers', async () => {
  const page = await bridgePage();
  const posts = [];
  await page.route('**/__quillmere/invoke', async (route) => {
    const request = route.request();
    posts.push({ method: request.method(), headers: request.headers(), body: request.postDataBuffer() });
    if (request.headers()['path'] === 'bad') return route.fulfill({ status: 400, contentType: 'text/plain', body: 'forbidden path: bad' });
    return route.fulfill({ status: 200, contentType: 'application/json', body: 'null' });
  });
  const answers = await page.evaluate(async () => {
    const bytes = new Uint8Array(300).map((_, i) => (i * 7) & 255);
    const ok = await __HOST__.core.invoke('plugin:fs|write_file', bytes.subarray(10, 266),
      { headers: { path: encodeURIComponent('C:\\Maps\\out put.png'), options: JSON.stringify(undefined) } });
    const failed = await __HOST_INTERNALS__.invoke('plugin:fs|write_file', bytes.buffer, { headers: { path: 'bad' } }).catch((e) => ({ rejected: e }));
    return { ok, failed, sentThroughHandler: window.__sent.length };
  });
  assert.deepEqual(answers, { ok: null, failed: { rejected: 'forbidden path: bad' }, sentThroughHandler: 0 });
  assert.equal(posts.length, 2);
  assert.equal(posts[0].method, 'POST');
  assert.equal(posts[0].headers['x-quillmere-invoke-key'], KEY);
  assert.equal(posts[0].headers['x-quillmere-invoke-command'], 'plugin:fs|write_file');
  assert.equal(posts[0].headers.path, 'C%3A%5CMaps%5Cout%20put.png');
  assert.equal(posts[0].headers.options, 'undefined');
  const expected = Buffer.from(Array.from({ length: 256 }, (_, i) => ((i + 10) * 7) & 255));
  assert.deepEqual(posts[0].body, expected, 'exactly the view\'s bytes, not its whole buffer');
  assert.equal(posts[1].body.length, 300);
  await page.close();
});

test('confirm asks through the bridge and returns a promise; alert sends and returns at once', async () => {
  const page = await bridgePage();
  const result = await page.evaluate(async () => {
    window.__replies = (m) => Promise.resolve(m.command === 'plugin:dialog|confirm' ? m.payload.message === 'yes?' : null);
    const pending = window.confirm('yes?');
    const isPromise = pending instanceof Promise;
    const answers = [await pending, await window.confirm('no?')];
    const alertResult = window.alert(42);
    return { isPromise, answers, alertResult, sent: window.__sent.map((m) => [m.command, m.payload.message]) };
  });
  assert.equal(result.isPromise, true);
  assert.deepEqual(result.answers, [true, false]);
  assert.equal(result.alertResult, undefined);
  assert.deepEqual(result.sent, [['plugin:dialog|confirm', 'yes?'], ['plugin:dialog|confirm', 'no?'], ['plugin:dialog|message', '42']]);
  await page.close();
});

test('the opener takes only primary new-window clicks on web, mail and phone links', async () => {
  const page = await bridgePage();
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
  const results = await page.evaluate((cases) => cases.map((c) => {
    window.__sent.length = 0;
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
    return { name: c.name, sent: window.__sent.map((m) => [m.command, m.payload.url]), defaultPrevented };
  }), cases);
  for (const [i, c] of cases.entries()) {
    const r = results[i];
    const url = c.href && new URL(c.href).href;
    assert.deepEqual(r.sent, c.opened ? [['plugin:opener|open_url', url]] : [], c.name);
    if (!c.prevented) assert.equal(r.defaultPrevented, c.opened, c.name);
  }
  await page.close();
});
