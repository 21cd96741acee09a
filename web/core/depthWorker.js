// Long passes off the page's thread, one job at a time (the page's side is depthWorkers.js). It says
// { ready } once loaded; then a job's first message names it by `type`, and a job that needs more
// takes the messages after it. Every message and answer carries the job's `id`; a message of any other
// job is ignored. Answers: { progress } now and then, then { result } or { error }; after that the
// worker takes the next job.
//   read     { file, format, declared, port, clean, fields } → { width, height, depth (moved), cleanup },
//            or { direct: true } when the PNG's scanlines went through `port` to a pngDepth job, which
//            has the depths, or { depth: null } when the image needs a canvas and this worker has none.
//            An image read through the canvas has the lower half of its bands converted beside it by
//            the job at the other end of `port` (see lowerBandsThrough). `fields`, given for an image
//            that is not a PNG, is as pngDepth's.
//   pngDepth { port, clean, fields, declared } → { width, height, depth (moved), cleanup } from the
//            scanlines a read job sends through `port`, or { depth: null } once they cannot be read
//            directly, and the job then converts the read's lower bands as lowerBands does; the two
//            jobs run side by side, one inflating, the other unfiltering and converting. A zero field
//            the page sends through the port `fields` as { out (moved) } before the cleaning starts
//            takes the cleaning's output; one the answer holds nowhere else comes back as `unused`.
//            With `clean`, the map is also cleaned of its background, as the loader will ask next:
//            `cleanup` is { depth (moved), metadata }, { unchanged: true, metadata } or { error }.
//   lowerBands { port, declared } → {}: converts the lower bands of the image a read job reads through
//            its canvas at the other end of `port`, into a field made while the image decodes
//   cleanup  { width, height, shareUnchanged }, { piece, at }…, { run } → { depth (moved), metadata },
//            or { unchanged: true, metadata } when the input itself is the result
//   encode   { kind: 'gray' | 'rgba', width, height, bitDepth }, { rows }…, { end } → { blob, crc },
//            crc the CRC-32 of the whole file
import { cleanupBackgroundDepthSteps } from './backgroundCleanup.module.js';
import {
  canReadWithCanvas, createPngDepthSink, depthMapSizeProblem, fieldsWhilePending, frameBandDepths, lowerBandsStart, readCanvasDepthMap,
} from './depthMap.js';
import { readPlainPng } from './pngScanlines.js';
import { createPngStreamEncoder } from './grayscalePngEncoder.js';

// Progress is posted when it has moved by at least this much, and this long after the last post: each
// post may redraw the page's status line, and a redraw costs the machine that the job is using.
const PROGRESS_STEP = 0.01;
const PROGRESS_INTERVAL_MS = 100;

// The job under way: its id, and its handler of further messages (null when it takes none).
let job = null;

function createProgress() {
  const { id } = job;
  let posted = -1;
  let postedAt = -Infinity;
  return (fraction) => {
    if (fraction - posted < PROGRESS_STEP || performance.now() - postedAt < PROGRESS_INTERVAL_MS) return;
    posted = fraction;
    postedAt = performance.now();
    self.postMessage({ id, progress: fraction });
  };
}

function fail(id, error) {
  const { name, message, reason, tooLarge } = error ?? {};
  const cause = error?.cause ? { name: error.cause.name, message: String(error.cause.message ?? error.cause) } : undefined;
  self.postMessage({ id, error: { name, message: String(message ?? error), reason, tooLarge, cause } });
}

/** Inflates the PNG and sends its scanlines through `port`; true once the other side has them all. */
async function sendPngScanlines(file, port, onProgress) {
  let declined = false;
  port.onmessage = ({ data }) => {
    if (data?.declined) declined = true;
  };
  const header = await readPlainPng(file, (declared) => {
    if (depthMapSizeProblem(declared.width, declared.height) !== null) return null;
    port.postMessage({ header: declared });
    return (bytes) => {
      if (declined) return false;
      // The inflater's pieces move on; a view into a larger buffer is copied first.
      const own = bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength ? bytes : bytes.slice();
      port.postMessage({ bytes: own }, [own.buffer]);
      return true;
    };
  }, { onProgress });
  port.postMessage({ end: header !== null && !declined });
  return header !== null && !declined;
}

// Progress of a job that reads and then cleans: the reading takes the first half.
const READ_SHARE = 0.5;

/**
 * The map's answer, cleaned as well when asked; the cleaning's progress is the second half. `fields`,
 * zero fields made ahead (`out`, `mask`), take the cleaning's output and marks where they fit.
 */
function mapOutcome(map, clean, progress, fields = {}) {
  const transfer = [map.depth.buffer];
  if (!clean) return { result: map, transfer };
  let cleanup;
  try {
    const steps = cleanupBackgroundDepthSteps({
      depth: map.depth, width: map.width, height: map.height, shareUnchanged: true, into: fields.out, mask: fields.mask,
    });
    for (;;) {
      const { done, value } = steps.next();
      if (done) {
        const { depth, metadata } = value;
        if (depth === map.depth) cleanup = { unchanged: true, metadata };
        else {
          cleanup = { depth, metadata };
          transfer.push(depth.buffer);
        }
        break;
      }
      progress(READ_SHARE + (1 - READ_SHARE) * value);
    }
  } catch (error) {
    cleanup = { error: { name: error?.name, message: String(error?.message ?? error) } };
  }
  return { result: { ...map, cleanup }, transfer };
}

/**
 * A read's `lowerBands` (see readCanvasDepthMap) through `port`, to convertLowerBands at its other end:
 * the lent bands go there, and what frameBandDepths made of them comes back; null when they were not
 * converted, as where the frame cannot be handed over.
 */
function lowerBandsThrough(port) {
  const done = (resolve, value) => {
    port.onmessage = null;
    port.close();
    resolve(value);
  };
  return (lent) => new Promise((resolve) => {
    if (lent) {
      port.onmessage = ({ data }) => {
        if (data && 'depth' in data) done(resolve, data.depth instanceof Float32Array || data.depth === false ? data.depth : null);
      };
      try {
        port.postMessage({ lent }, [lent.frame]);
        return;
      } catch {
        lent.frame.close();
      }
    }
    port.postMessage({ lent: null });
    done(resolve, null);
  });
}

/**
 * The other end of lowerBandsThrough: while the reader decodes, a field for the lower bands of an image
 * `declared` in size is made; the bands lent are converted into it and sent back, moved.
 */
function convertLowerBands(port, declared) {
  return new Promise((resolve) => {
    const lending = new Promise((settle) => {
      port.onmessage = ({ data }) => settle(data?.lent ?? null);
    });
    const rows = declared ? declared.height - lowerBandsStart(declared.width, declared.height) : 0;
    const ahead = rows > 0 ? fieldsWhilePending(lending, [[Float32Array, declared.width * rows]]) : Promise.resolve([{ field: null }]);
    lending.then(async (lent) => {
      port.onmessage = null;
      let depth = null;
      try {
        const [{ field }] = await ahead;
        if (lent) depth = await frameBandDepths(lent, field);
      } catch {
        // No memory for the field: the reader converts these bands itself.
      }
      if (lent) port.postMessage({ depth }, depth ? [depth.buffer] : []);
      port.close();
      resolve({ result: {} });
    });
  });
}

async function read({ file, format, declared, port, clean, fields: given = null }) {
  const sent = receiveOutField(given);
  try {
    return sent.handBack(await readFile(file, format, declared, port, clean, sent));
  } finally {
    sent.close();
  }
}

async function readFile(file, format, declared, port, clean, sent) {
  const progress = createProgress();
  const readShare = clean ? READ_SHARE : 1;
  if (format === 'png' && port && (await sendPngScanlines(file, port, (f) => progress(readShare * 0.9 * f)))) return { result: { direct: true } };
  const lowerBands = port ? lowerBandsThrough(port) : null;
  if (!canReadWithCanvas()) {
    lowerBands?.(null);
    return { result: { depth: null } };
  }
  // While the image decodes, the depths' field is made, then the cleaning's marks and, unless the page
  // sends it, its output: a decode ends before this worker has written all three. The cleaning writes
  // over all of an output it is given, so one not all written yet would cost it more than a new one.
  const fields = {};
  const whileDecoding = declared && (async (decoding) => {
    const n = declared.width * declared.height;
    const shapes = [[Float32Array, n], ...(clean ? [[Uint8Array, n]] : []), ...(clean && !sent.coming ? [[Float32Array, n]] : [])];
    const [depth, mask, out] = await fieldsWhilePending(decoding, shapes);
    Object.assign(fields, { out: out?.whole ? out.field : null, mask: mask?.field });
    return depth.field;
  });
  const map = await readCanvasDepthMap(file, format, { whileDecoding, lowerBands, onProgress: (f) => progress(readShare * f) });
  return mapOutcome(map, clean, progress, { ...fields, out: sent.out ?? fields.out });
}

// A field the page handed in that the answer does not carry goes back with it, for the page to let go:
// an idle worker may not collect for a long time.
function handBack(outcome, field) {
  if (!field || outcome.result.cleanup?.depth === field) return outcome;
  return { result: { ...outcome.result, unused: field }, transfer: [...(outcome.transfer ?? []), field.buffer] };
}

/**
 * The zero field the page sends through `port` (or none) for the cleaning's output: `out` once it has
 * come; handBack(outcome) adds it to an answer that does not hold it.
 */
function receiveOutField(port) {
  const sent = {
    coming: port !== null,
    out: null,
    handBack: (outcome) => handBack(outcome, sent.out),
    close() {
      if (!port) return;
      port.onmessage = null;
      port.close();
    },
  };
  if (port) {
    port.onmessage = ({ data }) => {
      if (data?.out instanceof Float32Array) sent.out = data.out;
    };
  }
  return sent;
}

function pngDepth({ port, clean, fields, declared }) {
  const sent = receiveOutField(fields ?? null);
  return new Promise((resolve) => {
    let sink = null;
    let header = null;
    const end = (outcome) => {
      port.onmessage = null;
      port.close();
      sent.close();
      resolve(sent.handBack(outcome));
    };
    port.onmessage = ({ data }) => {
      if (data.header) {
        header = data.header;
        // No memory for the field: the reader's canvas is asked instead.
        try {
          sink = createPngDepthSink(header);
        } catch {
          port.postMessage({ declined: true });
        }
      } else if (data.bytes) {
        if (sink && !sink.push(data.bytes)) {
          sink = null;
          port.postMessage({ declined: true });
        }
      } else if (data.end !== undefined) {
        if (!data.end) {
          // The reader goes on through its canvas, with this job beside it; the depths made so far go.
          sink = null;
          convertLowerBands(port, declared).then(() => end({ result: { depth: null } }));
        } else if (!sink) end({ result: { depth: null } });
        else end(mapOutcome({ width: header.width, height: header.height, depth: sink.depth }, clean, createProgress(), { out: sent.out }));
      }
    };
  });
}

function cleanup({ width, height, shareUnchanged }) {
  const depth = new Float32Array(width * height);
  return {
    take({ piece, at, run }) {
      if (!run) {
        depth.set(piece, at);
        return null;
      }
      const progress = createProgress();
      const steps = cleanupBackgroundDepthSteps({ depth, width, height, shareUnchanged });
      for (;;) {
        const { done, value } = steps.next();
        if (done) {
          const { depth: cleaned, metadata } = value;
          if (cleaned === depth) return { result: { unchanged: true, metadata } };
          return { result: { depth: cleaned, metadata }, transfer: [cleaned.buffer] };
        }
        progress(value);
      }
    },
  };
}

function encode(header) {
  const progress = createProgress();
  const encoder = createPngStreamEncoder(header, { onRows: (rows) => progress(rows / header.height) });
  return {
    async take({ rows, end }) {
      if (!end) {
        await encoder.write(rows);
        return null;
      }
      return { result: await encoder.finish() };
    },
  };
}

const JOBS = {
  read, pngDepth, lowerBands: ({ port, declared }) => convertLowerBands(port, declared), cleanup, encode,
};

// Messages are taken one at a time, in order, however long each takes.
let queue = Promise.resolve();

function answer(id, outcome) {
  self.postMessage({ id, result: outcome.result }, outcome.transfer ?? []);
}

self.onmessage = ({ data }) => {
  queue = queue.then(async () => {
    const id = data?.id;
    if (job ? job.id !== id : !JOBS[data?.type]) return;
    try {
      if (!job) {
        job = { id, take: null };
        const started = await JOBS[data.type](data);
        if (started?.take) {
          job.take = started.take;
          return;
        }
        job = null;
        answer(id, started);
        return;
      }
      const outcome = await job.take(data);
      if (outcome) {
        job = null;
        answer(id, outcome);
      }
    } catch (error) {
      job = null;
      fail(id, error);
    }
  });
};

self.postMessage({ ready: true });
