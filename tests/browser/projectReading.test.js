// Reading a project in Chromium: a large "project.json" is read in a worker and gives the model the page
// itself reads from the same text; the worker's refusals reach the caller in the reader's words.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { startHarness } from './harness.mjs';

let harness;
before(async () => { harness = await startHarness(); });
after(async () => { await harness?.close(); });

/**
 * Builds a container in the page (a long stroke history on 4096², or too many texts on 8192²) and reads it
 * back; with `deflated`, "project.json" is stored deflated, so the file is far smaller than the text.
 */
function readInPage(page, kind, { deflated = false } = {}) {
  return page.evaluate(async ([which, deflateJson]) => {
    const { createProjectModelFromState } = await import('/project/projectStateSnapshot.js');
    const { serializeProjectModel } = await import('/project/projectSerializer.js');
    const { deserializeProjectModel } = await import('/project/projectDeserializer.js');
    const { createProjectZipBlob } = await import('/project/projectZipWriter.js');
    const { readProjectZip } = await import('/project/projectZipReader.js');
    const { encodePng8Grayscale } = await import('/core/exportPng8.js');

    // What the project reader's workers answer, in order.
    const answers = [];
    const PageWorker = window.Worker;
    window.Worker = function ListenedWorker(url, options) {
      const worker = new PageWorker(url, options);
      if (String(url).endsWith('/projectJsonWorker.js')) worker.addEventListener('message', ({ data }) => answers.push(Object.keys(data)[0]));
      return worker;
    };
    const strokes = Array.from({ length: 5000 }, (_, i) => ({
      strokeId: Math.floor(i / 50) + 1, x: Math.round(2048 + 1800 * Math.cos(i * 0.7)), y: Math.round(2048 + 1800 * Math.sin(i * 0.91)),
      delta: 0.05, radius: 180, mode: 'push', hardness: 'medium', surfaceAware: true, surfaceDepthThreshold: 0.3, surfaceDepthScale: 135,
    }));
    const operations = {
      history: [{ id: 1, type: 'sculpt', enabled: true, strokes }, { id: 'text-2', type: 'text', text: 'ZOE', size: 0.95 }],
      tooMuch: Array.from({ length: 16400 }, (_, i) => ({ id: `text-${i + 1}`, type: 'text', text: 'ZOE', size: 0.95 })),
    }[which];
    const side = which === 'history' ? 4096 : 8192;
    const state = { originalBaseWidth: side, originalBaseHeight: side, width: side, height: side, operations };
    const model = createProjectModelFromState(state, { projectId: 'zqr_test', createdAt: '2026-03-07', modifiedAt: '2026-03-07' });
    const json = serializeProjectModel(model);
    // The reader looks only at the base map's header; a small map stands in under a header of the full size.
    const png = new Uint8Array(await (await encodePng8Grayscale(new Float32Array(4), 2, 2)).arrayBuffer());
    new DataView(png.buffer).setUint32(16, side);
    new DataView(png.buffer).setUint32(20, side);
    let file = await createProjectZipBlob(model, new Blob([png], { type: 'image/png' }));
    if (deflateJson) {
      // A local record of method 8 (the reader checks no CRC), then the stored base map as it was.
      const text = new TextEncoder().encode(json);
      const data = new Uint8Array(await new Response(new Blob([text]).stream().pipeThrough(new CompressionStream('deflate-raw'))).arrayBuffer());
      const header = new Uint8Array(30 + 12);
      const view = new DataView(header.buffer);
      view.setUint32(0, 0x04034b50, true);
      view.setUint16(8, 8, true);
      view.setUint32(18, data.length, true);
      view.setUint32(22, text.length, true);
      view.setUint16(26, 12, true);
      header.set(new TextEncoder().encode('project.json'), 30);
      file = new Blob([header, data, file.slice(30 + 12 + text.length)]);
    }
    try {
      const read = await readProjectZip(file);
      return {
        answers, fileBytes: file.size, jsonBytes: new TextEncoder().encode(json).length,
        same: JSON.stringify(read.projectModel) === JSON.stringify(deserializeProjectModel(json)),
      };
    } catch (error) {
      return { answers, error: error.message };
    } finally {
      window.Worker = PageWorker;
    }
  }, [kind, deflated]);
}

test('a large project.json is read in a worker and gives the model the page reads, also from a small file', async () => {
  for (const deflated of [false, true]) {
    const page = await harness.newBlankPage();
    const result = await readInPage(page, 'history', { deflated });
    assert.ok(result.jsonBytes > 1024 * 1024, `${result.jsonBytes} bytes of JSON`);
    assert.equal(result.fileBytes < 1024 * 1024, deflated, `a file of ${result.fileBytes} bytes`);
    // 5000 samples and a text come in two batches, then the model around them.
    assert.deepEqual(result.answers, ['operations', 'operations', 'model'], `deflated: ${deflated}`);
    assert.equal(result.same, true);
    assert.deepEqual(page.consoleErrors, []);
    await page.close();
  }
});

test("the worker's refusal reaches the caller as the reader's own message", async () => {
  const page = await harness.newBlankPage();
  const result = await readInPage(page, 'tooMuch');
  assert.deepEqual(result.answers, ['error']);
  assert.match(result.error ?? '', /^Project would take too long to open: composing it touches about 1\.10e\+12 pixels/);
});

test('a project.json reader that will not start leaves the text to the page, and later reads go there at once', async () => {
  const page = await harness.newBlankPage();
  await page.route('**/project/projectJsonWorker.js', (route) => route.fulfill({ status: 404, body: '' }));
  for (const read of ['first', 'second']) {
    const result = await readInPage(page, 'history');
    assert.deepEqual([result.error, result.same], [undefined, true], read);
    assert.deepEqual(result.answers, [], `${read}: no worker answered`);
  }
  await page.close();
});
