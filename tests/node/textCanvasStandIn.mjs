// Node has no canvas. This stand-in draws each fillText as a block of 0.6 × the font size per character
// by 0.7 × the font size round the point it is drawn at (a transform's offset included, its turn left
// out), with a half-covered rim and a faint column in each character's part where its code puts it, and
// measures what it draws: the block is the text's ink box.
// `metrics.scale` shrinks the ink box it reports (a canvas that under-reports its ink); `metrics.none`
// leaves the ink box out. `calls` counts fillText calls and the surfaces made.

export function installCanvasStandIn() {
  const metrics = { scale: 1, none: false };
  const calls = { fillText: 0, surfaces: 0 };
  globalThis.OffscreenCanvas = class {
    constructor(width, height) {
      this.width = width;
      this.height = height;
      this.alpha = new Uint8ClampedArray(width * height);
      calls.surfaces += 1;
    }

    getContext() {
      const canvas = this;
      let font = '10px sans-serif';
      let origin = [0, 0];
      const px = () => Number(/(\d+)px/.exec(font)[1]);
      const advance = (text) => Array.from(String(text)).length * px() * 0.6;
      return {
        get font() { return font; },
        set font(value) { font = value; },
        measureText(text) {
          const half = (advance(text) / 2) * metrics.scale;
          const up = px() * 0.35 * metrics.scale;
          return metrics.none ? { width: advance(text) } : {
            width: advance(text), actualBoundingBoxLeft: half, actualBoundingBoxRight: half, actualBoundingBoxAscent: up, actualBoundingBoxDescent: up,
          };
        },
        setTransform: (_a, _b, _c, _d, e, f) => { origin = [e, f]; },
        rotate: () => {},
        clearRect(x, y, w, h) {
          for (let yy = Math.max(0, y); yy < Math.min(canvas.height, y + h); yy += 1) {
            canvas.alpha.fill(0, yy * canvas.width + Math.max(0, x), yy * canvas.width + Math.min(canvas.width, x + w));
          }
        },
        fillText(text, x, y) {
          calls.fillText += 1;
          const [cx, cy] = [origin[0] + x, origin[1] + y];
          const [hw, hh] = [advance(text) / 2, px() * 0.35];
          const x0 = Math.round(cx - hw);
          const x1 = Math.round(cx + hw);
          const y0 = Math.round(cy - hh);
          const y1 = Math.round(cy + hh);
          const chars = Array.from(String(text));
          const step = px() * 0.6;
          const faint = new Set(chars.map((c, k) => Math.round(cx - hw + step * (k + ((c.codePointAt(0) % 4) + 1) / 6))));
          for (let yy = Math.max(0, y0); yy <= Math.min(canvas.height - 1, y1); yy += 1) {
            for (let xx = Math.max(0, x0); xx <= Math.min(canvas.width - 1, x1); xx += 1) {
              const rim = xx === x0 || xx === x1 || yy === y0 || yy === y1;
              const i = yy * canvas.width + xx;
              canvas.alpha[i] = Math.max(canvas.alpha[i], rim ? 128 : faint.has(xx) ? 64 : 255);
            }
          }
        },
        getImageData(left, top, w, h) {
          const data = new Uint8ClampedArray(w * h * 4);
          for (let y = 0; y < h; y += 1) {
            for (let x = 0; x < w; x += 1) {
              const a = canvas.alpha[(top + y) * canvas.width + left + x];
              if (a > 0) data.set([255, 255, 255, a], (y * w + x) * 4);
            }
          }
          return { data };
        },
      };
    }
  };
  return { metrics, calls };
}
