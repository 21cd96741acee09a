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

/**
 * The full render. Steps that belong to other components are looked up on the context at call time.
 */
export async function renderWorkspace(ctx) {
  const { state, elements, vars } = ctx;
  if (!state.baseDepth) return;
  const current = ctx.getCurrentDepth();
  if (!current) return;
  // This render keeps to the composite and size it read here, whatever edits arrive while it waits.
  const { width, height } = state;
  const revision = previewRevisionKey(state);
  const heightScale = previewHeightScale(state.zHeightMm);
  const clippingOverlayEnabled = state.clippingOverlayEnabled;

  elements.depthPlaceholder.style.display = 'none';
  elements.meshPlaceholder.style.display = 'none';
  elements.mapNote.textContent = `${width} × ${height}`;
  elements.previewNote.textContent = state.originalFileName || 'Real sculpt surface';

  // The composite itself, not a copy: the resize redraw shows the kept picture, which changes only with it.
  const changes = ctx.getDepthChanges?.() ?? null;
  vars.lastRenderedDepth = { depth: current, width, height, changes };
  ctx.drawContainedDepthMap(current, width, height, changes);

  let previewError = null;
  try {
    const preview = await ctx.ensureMeshPreview();
    await preview.updateDepth(current, width, height, revision, heightScale, { clippingOverlayEnabled, depthChanges: changes });
  } catch (error) {
    previewError = error;
  }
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
