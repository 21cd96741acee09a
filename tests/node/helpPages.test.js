// The help pages as files: the manual's screenshot read by decoders we did not write, every in-page
// link and image reference resolved against the files themselves, and the address a page opens at.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { decode } from 'fast-png';
import { ABOUT_PATH, USER_MANUAL_PATH, openHelpPage } from '../../web/workspace/workspaceHelp.js';

const HELP = fileURLToPath(new URL('../../web/help/', import.meta.url));
const SCREENSHOT = `${HELP}images/full-app-overview.png`;
const PAGES = ['user-manual.html', 'about.html'];

function chunkTypes(bytes) {
  const types = [];
  for (let at = 8; at < bytes.length; ) {
    const length = bytes.readUInt32BE(at);
    types.push(bytes.toString('latin1', at + 4, at + 8));
    at += 12 + length;
  }
  return types;
}

describe('manual screenshot', () => {
  const bytes = readFileSync(SCREENSHOT);

  test('is a valid 1916 × 1019 8-bit RGB PNG without alpha', () => {
    assert.match(execFileSync('pngcheck', [SCREENSHOT], { encoding: 'utf8' }), /^OK: .*1916x1019, 24-bit RGB/);
    const image = decode(bytes);
    assert.deepEqual([image.width, image.height, image.depth, image.channels], [1916, 1019, 8, 3]);
  });

  test('carries no colour chunks that would shift its pixels when shown', () => {
    assert.deepEqual(chunkTypes(bytes).filter((t) => t !== 'IDAT'), ['IHDR', 'IEND']);
  });

  test('shows the workspace, not a blank capture', () => {
    const { data } = decode(bytes);
    const colours = new Set();
    for (let i = 0; i < data.length; i += 3 * 97) colours.add((data[i] << 16) | (data[i + 1] << 8) | data[i + 2]);
    assert.ok(colours.size > 50, `only ${colours.size} colours sampled`);
  });
});

describe('help page links', () => {
  for (const name of PAGES) {
    test(`${name}: every fragment link has its target and every image its file`, () => {
      const html = readFileSync(HELP + name, 'utf8');
      const ids = new Set([...html.matchAll(/\sid="([^"]+)"/g)].map((m) => m[1]));
      for (const [, target] of html.matchAll(/href="#([^"]*)"/g)) {
        // "#" alone is the Close link, which prevents its navigation
        if (target) assert.ok(ids.has(target), `${name}: no element with id "${target}"`);
      }
      for (const [, src] of html.matchAll(/<img[^>]*\ssrc="([^"]+)"/g)) {
        assert.ok(existsSync(new URL(src, `file://${HELP}`)), `${name}: missing image ${src}`);
      }
    });
  }

  test('the manual links its four sections and shows the screenshot', () => {
    const html = readFileSync(HELP + 'user-manual.html', 'utf8');
    for (const id of ['getting-started', 'building-reliefs', 'preparing-for-engraving', 'export']) {
      assert.match(html, new RegExp(`href="#${id}"`));
    }
    assert.match(html, /<img[^>]*src="images\/full-app-overview\.png"/);
  });
});

describe('openHelpPage', () => {
  const CASES = [
    // the shell's own origin: the shell answers this request with a window of its own
    { page: 'app://localhost/index.html', path: USER_MANUAL_PATH, opened: 'app://localhost/help/user-manual.html' },
    { page: 'http://127.0.0.1:8765/', path: ABOUT_PATH, opened: 'http://127.0.0.1:8765/help/about.html' },
    { page: 'http://127.0.0.1:8765/quillmere/index.html?x=1#top', path: ABOUT_PATH, opened: 'http://127.0.0.1:8765/quillmere/help/about.html' },
  ];
  for (const { page, path, opened } of CASES) {
    test(`${path} from ${page} opens ${opened} in a new window with no opener`, async () => {
      const calls = [];
      await openHelpPage(path, { location: { href: page }, open: (...args) => calls.push(args) });
      assert.deepEqual(calls, [[opened, '_blank', 'noopener']]);
    });
  }
});
