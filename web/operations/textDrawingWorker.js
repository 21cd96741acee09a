// Draws texts for the page (textDrawingAhead.js), so that a large surface's memory is taken here and not
// on the page's thread. Message in: { id, width, height, record }. Out: { id, fontPx, bounds, alpha } as
// drawTextBox gives them, or { id, error }.
import { drawTextBox } from './textOperation.js';

self.onmessage = ({ data }) => {
  const { id, width, height, record } = data;
  try {
    const { fontPx, bounds, alpha } = drawTextBox(width, height, record);
    self.postMessage({ id, fontPx, bounds, alpha }, alpha ? [alpha.buffer] : []);
  } catch (error) {
    self.postMessage({ id, error: error?.message ?? String(error) });
  }
};
