// One Chromium and one static server per test file; each test gets a fresh page.
import { chromium } from 'playwright-core';
import { fileURLToPath } from 'node:url';
import { startStaticServer } from '../../scripts/staticServer.mjs';

export const WEB_ROOT = fileURLToPath(new URL('../../web/', import.meta.url));

const FLAGS = [
  '--no-sandbox', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
];
// Software compositing reads a changed WebGL canvas back on the page's thread at every frame, so on
// SwiftShader each 3D frame stalls the page; SwiftShader compositing hands it over like a GPU does.
const GPU_FLAGS = {
  off: ['--disable-gpu'],
  swiftshader: ['--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--ignore-gpu-blocklist'],
};

export async function startHarness({ extraArgs = [], gpu = 'off' } = {}) {
  const { server, url } = await startStaticServer(WEB_ROOT);
  const args = [...FLAGS, ...GPU_FLAGS[gpu], ...extraArgs];
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args });
  const contexts = [];
  return {
    url,
    async newPage({ width = 1400, height = 900, path = 'index.html', acceptDownloads = true } = {}) {
      const context = await browser.newContext({ viewport: { width, height }, acceptDownloads });
      contexts.push(context);
      const page = await context.newPage();
      page.consoleErrors = [];
      page.on('console', (m) => { if (m.type() === 'error' && !/GPU stall/.test(m.text())) page.consoleErrors.push(m.text()); });
      page.on('pageerror', (e) => page.consoleErrors.push(String(e)));
      if (path !== null) await page.goto(url + path);
      return page;
    },
    /** A blank page on the server's origin, so a test can import the page's modules on their own. */
    async newBlankPage(options = {}) {
      const page = await this.newPage({ ...options, path: null });
      await page.route(url + '__blank.html', (r) => r.fulfill({ contentType: 'text/html', body: '<!doctype html><meta charset="utf-8"><body></body>' }));
      await page.goto(url + '__blank.html');
      return page;
    },
    async close() {
      for (const c of contexts) await c.close().catch(() => {});
      await browser.close();
      server.close();
    },
  };
}

