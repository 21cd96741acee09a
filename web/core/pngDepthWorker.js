// Turns the inflated scanlines of one PNG the page reads into its depth field, off the page's thread,
// so the conversion and the first touch of the fresh field run while the page inflates what follows.
// Messages: { header } opens the read, { bytes } brings the next piece, { end } closes it (end false
// drops it). The answer is { depth }, the field transferred, or depth null as soon as the read is
// refused.
import { createPngDepthSink } from './depthMap.js';

let sink = null;

function answer(depth) {
  sink = null;
  self.postMessage({ depth }, depth ? [depth.buffer] : []);
}

self.onmessage = ({ data }) => {
  if (data.header) {
    try {
      sink = createPngDepthSink(data.header);
    } catch {
      // No memory for the field: the page's decoder is asked instead.
      answer(null);
    }
    return;
  }
  if (!sink) return;
  if (data.bytes) {
    if (!sink.push(data.bytes)) answer(null);
    return;
  }
  answer(data.end ? sink.depth : null);
};
