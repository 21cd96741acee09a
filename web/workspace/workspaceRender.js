// Render scheduling and the full render. Both work on the driver context (see workspaceDriver.js).

/** The 3D preview's height scale for a relief height in millimetres. */
export function previewHeightScale(zHeightMm) {
  return Math.max(2.5, zHeightMm * 1.8);
}

/** Keys the preview mesh: a new depth, shape or material gives a new key. */
export function previewRevisionKey(state) {
  return `${state.depthRevision}:${state.previewShape}:${state.meshMaterialPreset}`;
}

/**
 * Two request kinds, each with at most one render waiting for the next frame.
 * `vars` holds the two flags (renderQueued, previewRefreshQueued) so the driver can inspect them.
 */
export function createRenderScheduler({ vars, render, hasMap, setStatus, requestFrame, onError }) {
  function schedule(flag) {
    vars[flag] = true;
    requestFrame(async () => {
      // Cleared before the render, so a request made while it runs asks for another frame.
      vars[flag] = false;
      try {
        await render();
      } catch (error) {
        onError(error);
      }
    });
  }

  function queueRender(statusLabel) {
    if (typeof statusLabel === 'string' && statusLabel !== '') setStatus(statusLabel);
    if (!vars.renderQueued) schedule('renderQueued');
  }

  function requestPreviewRefresh() {
    if (!hasMap()) return;
    if (!vars.previewRefreshQueued) schedule('previewRefreshQueued');
  }

  return { queueRender, requestPreviewRefresh };
}

// The 2D picture's share of a whole render's time; the 3D preview's fast slab takes the rest.
const PICTURE_SHARE = 0.7;

/**
 * The full render. Steps that belong to other components are looked up on the context at call time.
 * The composite is composed in short turns (the first at once, so a brush sample is drawn in the frame
 * that asked for it); the render then keeps to that composite, its size and its revision, whatever edits
 * arrive while it waits. `onProgress` hears how far it has got (0 to 1): the 2D picture and the 3D one.
 */
export async function renderWorkspace(ctx, { onProgress = null } = {}) {
  const { state, elements, vars } = ctx;
  if (!state.baseDepth) return;
  const composed = await ctx.composeCurrentDepth();
  if (!composed) return;
  const { depth: current, width, height } = composed;
  const revision = previewRevisionKey({ ...state, depthRevision: composed.revision });
  const heightScale = previewHeightScale(state.zHeightMm);
  const clippingOverlayEnabled = state.clippingOverlayEnabled;

  elements.depthPlaceholder.style.display = 'none';
  elements.meshPlaceholder.style.display = 'none';
  elements.mapNote.textContent = `${width} × ${height}`;
  elements.previewNote.textContent = state.originalFileName || 'Real sculpt surface';

  // The composite itself, not a copy: the resize redraw shows the picture last drawn from it whole and
  // reads no depth, since a later composition may rewrite this field.
  const changes = ctx.getDepthChanges?.() ?? null;
  vars.lastRenderedDepth = { depth: current, width, height, changes };
  // The 3D preview is updated while the picture is painted: a whole fast slab is built off the page's
  // thread where it can be, and sent to the card once the picture is done. It starts after the
  // picture's first step, which a brush sample's is all of.
  let pictureDone;
  const painted = new Promise((resolve) => { pictureDone = resolve; });
  const shares = { picture: 0, preview: 0 };
  const report = onProgress && ((part, fraction) => {
    shares[part] = fraction;
    onProgress(PICTURE_SHARE * shares.picture + (1 - PICTURE_SHARE) * shares.preview);
  });
  const previewUpdated = (async () => {
    const preview = await ctx.ensureMeshPreview();
    await preview.updateDepth(current, width, height, revision, heightScale, {
      clippingOverlayEnabled, depthChanges: changes, sendAfter: painted, onProgress: report && ((fraction) => report('preview', fraction)),
    });
    return null;
  })().catch((error) => error);
  try {
    await ctx.drawContainedDepthMap(current, width, height, changes, { onProgress: report && ((fraction) => report('picture', fraction)) });
  } finally {
    pictureDone();
  }
  report?.('picture', 1);
  const previewError = await previewUpdated;
  // Without a 3D preview the map is still in and drawn: the controls, panels and figures follow it,
  // and the preview's failure still goes to whoever asked for the render.
  ctx.ensureSculptController();
  ctx.updateInteractionModeUI();
  ctx.attachPointerListeners();
  ctx.updateActionButtons();
  ctx.updateReliefUI();
  ctx.updateDiagnostics();
  if (previewError) throw previewError;
}
