// The page's module graph is static: every module the driver reaches is imported by name, and the page
// asks for all of them at once with modulepreload links rather than discovering them level by level.
import test from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const WEB = fileURLToPath(new URL('../../web/', import.meta.url));
const ENTRY = 'workspace/workspaceDriver.js';

// `import … from '…'`, `import '…'` and `export {…} from '…'` / `export * from '…'` at the start of a line.
const SPECIFIER = /^\s*(?:import\s+(?:[\w$*{}\s,]+?\s+from\s+)?|export\s+(?:\*|\{[^}]*\})\s*(?:as\s+[\w$]+\s+)?from\s+)['"]([^'"]+)['"]/gm;

/** Every module reached from the entry by static imports, as paths below web/. */
function staticGraph(entry) {
  const seen = new Set();
  const visit = (relative) => {
    if (seen.has(relative)) return;
    const file = path.join(WEB, relative);
    assert.ok(existsSync(file), `${relative} is imported but missing`);
    seen.add(relative);
    for (const [, specifier] of readFileSync(file, 'utf8').matchAll(SPECIFIER)) {
      assert.ok(specifier.startsWith('.'), `${relative} imports ${specifier}: only relative paths load without a bundler`);
      visit(path.posix.normalize(path.posix.join(path.posix.dirname(relative), specifier)));
    }
  };
  visit(entry);
  return seen;
}

test('the page preloads exactly the modules its driver imports', () => {
  const html = readFileSync(path.join(WEB, 'index.html'), 'utf8');
  const preloaded = [...html.matchAll(/<link rel="modulepreload" href="\.\/([^"]+)">/g)].map((m) => m[1]);
  assert.equal(new Set(preloaded).size, preloaded.length, 'no module is listed twice');
  assert.ok(html.includes(`import('./${ENTRY}')`), 'the page script loads the driver');
  const graph = staticGraph(ENTRY);
  assert.deepEqual(
    [...preloaded].sort(),
    [...graph].sort(),
    'index.html lists one <link rel="modulepreload" href="./…"> per module of the driver\'s graph',
  );
});
