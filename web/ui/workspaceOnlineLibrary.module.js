// The online library: a dialog that reads the library catalogues in order, shows their merged entries
// as cards with filters and a preview, and inserts the chosen entry through the asset panel's loader.
// Everything above the factory is pure (catalogue rules, address checks, limits) and runs in Node.
//
// Catalogue text reaches the page only as text (textContent, properties), and addresses only as
// fetch requests: nothing of a catalogue becomes markup, a link or a window.
import { readAllCapped } from '../core/cappedRead.js';
import { MAX_DEPTH_MAP_PIXELS, readDeclaredImageSize, sniffImageFormat } from '../core/depthMap.js';

/** The filter buttons, in their order. */
export const DEFAULT_FILTERS = Object.freeze(['Free', 'Community', 'Premium', 'Frames', 'Textures', 'Backgrounds']);

/** The catalogue stored with the application, relative to the page. */
export const SAMPLE_LIBRARY_CATALOG_ENDPOINT = './data/library-catalog.sample.json';

/**
 * What one catalogue or image may cost before it is refused. An inserted image is refused by the asset
 * loader's own limits; its download is capped only at what an image within them can take, stored
 * uncompressed at 16 bits in four channels, with room for framing and metadata.
 */
export const LIBRARY_LIMITS = Object.freeze({
  catalogBytes: 1024 * 1024,
  entries: 500, // of the merged catalogue
  assetBytes: MAX_DEPTH_MAP_PIXELS * 8 + 16 * 1024 * 1024,
  previewBytes: 32 * 1024 * 1024,
  previewSide: 4096, // pixels; every entry's preview is shown at once
  catalogTimeoutMs: 8000,
  imageTimeoutMs: 20000,
});

const THUMBNAIL_FETCHES_AT_ONCE = 4;
const FALLBACK_AUTHOR = 'Quillmere';

const asText = (value) => (value === undefined || value === null ? '' : String(value));

export function normalizeTier(value) {
  const tier = asText(value).trim().toLowerCase();
  return tier === 'community' || tier === 'premium' ? tier : 'free';
}

export function normalizeCategory(value) {
  const category = asText(value).trim().toLowerCase();
  if (category === 'textures') return 'Textures';
  if (category === 'backgrounds') return 'Backgrounds';
  return 'Frames';
}

/** The path resolved against the address, as text; throws a TypeError when it is no URL reference. */
export function resolveAssetUrl(path, endpointUrl) {
  return new URL(path, endpointUrl).href;
}

export function matchesFilter(asset, filter) {
  if (!filter) return true;
  const wanted = filter.toLowerCase();
  return wanted === asset.tier || wanted === asset.category.toLowerCase();
}

function parseUrl(address) {
  try {
    return new URL(address);
  } catch {
    return null;
  }
}

/**
 * Whether an absolute address lies on the page's own origin. Compared by scheme and host, not by
 * `origin`, which is "null" for the shell's own scheme; a page without a host (file:, about:) has none.
 */
export function isPageOrigin(address, pageUrl) {
  const url = parseUrl(address);
  const page = parseUrl(pageUrl);
  return Boolean(url && page && page.host && url.protocol === page.protocol && url.host === page.host);
}

/**
 * Library addresses are https: without a user name or password; `allowPage` also admits the page's own
 * origin (the sample catalogue and the images it names).
 */
export function isAllowedLibraryAddress(address, { pageUrl, allowPage = false } = {}) {
  const url = parseUrl(address);
  if (!url || url.username || url.password) return false;
  if (url.protocol === 'https:') return true;
  return allowPage && isPageOrigin(url.href, pageUrl);
}

function firstPath(...values) {
  return values.map(asText).find((path) => path.trim() !== '') ?? null;
}

/**
 * The catalogue's entries as `LibraryEntry` records, paths resolved against `endpointUrl`. Entries without
 * an asset path, and entries whose addresses are refused, are left out (`onRefused(address)` hears of the
 * latter); a null entry or a path that is no URL reference throws, failing the whole catalogue.
 * Addresses on the page's origin count only in a catalogue that is itself on the page's origin.
 */
export function normalizeCatalog(rawCatalog, endpointUrl, { pageUrl, onRefused } = {}) {
  let rawEntries = [];
  if (Array.isArray(rawCatalog)) rawEntries = rawCatalog;
  else if (Array.isArray(rawCatalog?.assets)) rawEntries = rawCatalog.assets;
  const allowPage = isPageOrigin(endpointUrl, pageUrl);
  const entries = [];
  rawEntries.forEach((raw, index) => {
    if (raw === null) throw new TypeError(`Catalog entry ${index + 1} is null.`);
    if (typeof raw !== 'object') return;
    const assetPath = firstPath(raw.assetUrl, raw.asset);
    if (assetPath === null) return;
    const assetUrl = resolveAssetUrl(assetPath, endpointUrl);
    const thumbnailUrl = resolveAssetUrl(firstPath(raw.thumbnailUrl, raw.thumbnail, raw.assetUrl, raw.asset), endpointUrl);
    const refused = [assetUrl, thumbnailUrl].find((address) => !isAllowedLibraryAddress(address, { pageUrl, allowPage }));
    if (refused !== undefined) {
      onRefused?.(refused);
      return;
    }
    const entry = {
      id: asText(raw.id) || `asset-${index + 1}`,
      name: asText(raw.name) || `Asset ${index + 1}`,
      category: normalizeCategory(raw.category),
      tier: normalizeTier(raw.tier),
      author: asText(raw.author) || FALLBACK_AUTHOR,
    };
    if (Object.hasOwn(raw, 'cleanup')) entry.cleanup = raw.cleanup;
    entries.push(Object.assign(entry, { thumbnailUrl, assetUrl }));
  });
  return entries;
}

/** `entries` followed by the entries of `incoming` whose id is still free, up to `limit` in all. */
export function mergeLibraryEntries(entries, incoming, limit = LIBRARY_LIMITS.entries) {
  const taken = new Set(entries.map((entry) => entry.id));
  const merged = entries.slice();
  let truncated = false;
  for (const entry of incoming) {
    if (taken.has(entry.id)) continue;
    if (merged.length >= limit) {
      truncated = true;
      break;
    }
    taken.add(entry.id);
    merged.push(entry);
  }
  return { entries: merged, truncated };
}

const RESERVED_FILE_STEMS = /^(con|prn|aux|nul|com\d|lpt\d)$/i;

/** The File name of an inserted entry: its id made safe as a file name, then ".png" or ".bin". */
export function libraryAssetFileName(id, assetUrl) {
  let stem = asText(id)
    .replace(/[^\p{L}\p{N}._-]+/gu, '-')
    .replace(/^[.-]+/, '')
    .slice(0, 96)
    .replace(/[.-]+$/, '');
  if (!stem) stem = 'library-asset';
  if (RESERVED_FILE_STEMS.test(stem)) stem = `_${stem}`;
  return `${stem}.${asText(assetUrl).toLowerCase().endsWith('.png') ? 'png' : 'bin'}`;
}

/** Throws unless the bytes are an image whose declared size a preview may show. */
export async function assertPreviewImage(bytes, limits = LIBRARY_LIMITS) {
  const size = await readDeclaredImageSize(new Blob([bytes]));
  if (!size) throw new Error('The file is not an image whose size can be read before decoding.');
  const { width, height } = size;
  if (!(width > 0 && height > 0 && width <= limits.previewSide && height <= limits.previewSide)) {
    throw new RangeError(`Image of ${width} × ${height} pixels: a preview takes at most ${limits.previewSide} on a side.`);
  }
  return size;
}

const IMAGE_TYPES = { png: 'image/png', jpeg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp', bmp: 'image/bmp' };

/**
 * The type a preview's Blob gets: that of the format its bytes show, never the server's, which could
 * make its object URL a page of our origin.
 */
export function previewImageType(bytes) {
  return IMAGE_TYPES[sniffImageFormat(bytes)] ?? 'application/octet-stream';
}

async function readBodyCapped(response, maxBytes, address) {
  const tooLarge = () => new RangeError(`${address} is larger than ${maxBytes} bytes.`);
  if (Number(response.headers.get('content-length')) > maxBytes) throw tooLarge();
  const reader = response.body?.getReader();
  if (!reader) {
    const whole = new Uint8Array(await response.arrayBuffer());
    if (whole.length > maxBytes) throw tooLarge();
    return whole;
  }
  return readAllCapped(reader, maxBytes, tooLarge);
}

/**
 * One library read: the address checked (again after redirects), fetched past every cache, its body
 * capped at `maxBytes`, the whole read abandoned after `timeoutMs`. Resolves to the bytes, the final
 * address and the content type.
 */
export async function fetchLibraryResource(address, { pageUrl, timeoutMs, maxBytes, failureMessage }) {
  const allowPage = isPageOrigin(address, pageUrl);
  if (!isAllowedLibraryAddress(address, { pageUrl, allowPage })) throw new Error(`Refused library address ${address}`);
  const controller = new AbortController();
  const timer = setTimeout(
    () => controller.abort(new Error(`No answer from ${address} within ${timeoutMs / 1000} s.`)),
    timeoutMs,
  );
  try {
    const response = await fetch(address, { cache: 'no-store', signal: controller.signal });
    if (!response.ok) throw new Error(failureMessage);
    const url = response.url || address;
    if (!isAllowedLibraryAddress(url, { pageUrl, allowPage })) throw new Error(`Refused redirect to ${url}`);
    const bytes = await readBodyCapped(response, maxBytes, address);
    return { bytes, url, contentType: response.headers.get('content-type') || '' };
  } finally {
    clearTimeout(timer);
  }
}

// ---- the dialog -----------------------------------------------------------------------------------------

const MUTED = 'rgba(255,255,255,.72)';
const FAINT = 'rgba(255,255,255,.62)';
const CARD_BACKGROUND = { selected: 'rgba(255,255,255,.12)', other: 'rgba(255,255,255,.04)' };

function make(doc, tag, { className, text, style, attributes } = {}, children = []) {
  const node = doc.createElement(tag);
  if (className) node.className = className;
  if (tag === 'button') node.type = 'button';
  if (text !== undefined) node.textContent = text;
  if (style) Object.assign(node.style, style);
  for (const [name, value] of Object.entries(attributes ?? {})) node.setAttribute(name, value);
  node.append(...children);
  return node;
}

/** A square picture frame: `fit` "cover" crops the image to fill it, "contain" shows it whole. */
function makeImageFrame(doc, fit, frameStyle = {}) {
  const image = make(doc, 'img', {
    attributes: { alt: '', draggable: 'false' },
    style: { display: 'none', width: '100%', height: '100%', objectFit: fit },
  });
  const frame = make(doc, 'div', {
    style: { aspectRatio: '1 / 1', width: '100%', overflow: 'hidden', flex: '0 0 auto', ...frameStyle },
  }, [image]);
  return { frame, image };
}

function buildDialog(doc) {
  const makeClose = () => make(doc, 'button', { className: 'button', text: 'Close', style: { width: 'auto', padding: '8px 14px' } });
  const closeTop = makeClose();
  const closeBottom = makeClose();
  const filterRow = make(doc, 'div', {
    attributes: { role: 'group', 'aria-label': 'Library filters' },
    style: { display: 'flex', flexWrap: 'wrap', gap: '8px' },
  });
  const grid = make(doc, 'div', {
    attributes: { role: 'group', 'aria-label': 'Library assets' },
    style: {
      display: 'grid',
      gridTemplateColumns: 'repeat(auto-fill, minmax(126px, 1fr))',
      gap: '12px',
      alignContent: 'start',
      overflowY: 'auto',
      flex: '1 1 auto',
      minHeight: '0',
    },
  });
  const preview = makeImageFrame(doc, 'contain', {
    background: '#0b1016',
    border: '1px solid rgba(255,255,255,.08)',
    borderRadius: '12px',
  });
  const name = make(doc, 'div', { style: { fontWeight: '700', overflowWrap: 'anywhere' } });
  const details = make(doc, 'div', { style: { fontSize: '13px', color: MUTED, overflowWrap: 'anywhere' } });
  const tier = make(doc, 'div', {
    style: { fontSize: '12px', color: FAINT, textTransform: 'uppercase', letterSpacing: '.04em' },
  });
  const addButton = make(doc, 'button', { className: 'button primary', text: 'Add Asset to Workspace', style: { width: '100%' } });
  const status = make(doc, 'div', {
    attributes: { role: 'status' },
    style: { fontSize: '12px', color: FAINT, minHeight: '18px' },
  });

  const left = make(doc, 'div', {
    style: { display: 'flex', flexDirection: 'column', gap: '14px', padding: '18px', minHeight: '0', minWidth: '0' },
  }, [
    make(doc, 'div', { style: { display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: '12px' } }, [
      make(doc, 'h2', { text: 'Dorirav U2', style: { margin: '0', fontSize: '18px' } }),
      closeTop,
    ]),
    make(doc, 'p', {
      text: 'Browse categories, preview assets and insert them with the existing workspace flow.',
      style: { margin: '0', fontSize: '13px', color: MUTED },
    }),
    filterRow,
    grid,
  ]);
  const right = make(doc, 'div', {
    attributes: { role: 'group', 'aria-label': 'Asset preview' },
    style: {
      display: 'flex',
      flexDirection: 'column',
      gap: '12px',
      padding: '18px',
      borderLeft: '1px solid rgba(255,255,255,.08)',
      background: 'rgba(255,255,255,.02)',
      minHeight: '0',
      overflowY: 'auto',
    },
  }, [
    make(doc, 'div', { text: 'Preview', style: { fontWeight: '700' } }),
    preview.frame,
    name,
    details,
    tier,
    addButton,
    status,
    make(doc, 'div', { style: { marginTop: 'auto', display: 'flex', justifyContent: 'flex-end' } }, [closeBottom]),
  ]);
  const panel = make(doc, 'div', {
    style: {
      width: 'min(1040px, 94vw)',
      height: 'min(88vh, 760px)',
      overflow: 'hidden',
      background: '#121820',
      border: '1px solid rgba(255,255,255,.12)',
      borderRadius: '16px',
      boxShadow: '0 24px 80px rgba(0,0,0,.4)',
      display: 'grid',
      gridTemplateColumns: 'minmax(0, 1.7fr) minmax(280px, 0.9fr)',
    },
  }, [left, right]);
  const backdrop = make(doc, 'div', {
    attributes: { role: 'dialog', 'aria-modal': 'true', 'aria-label': 'Online asset library' },
    style: {
      position: 'fixed',
      inset: '0',
      background: 'rgba(6,10,16,.72)',
      padding: '20px',
      zIndex: '1200',
      display: 'none',
      alignItems: 'center',
      justifyContent: 'center',
      boxSizing: 'border-box',
    },
  }, [panel]);
  return { backdrop, closeButtons: [closeTop, closeBottom], filterRow, grid, preview: preview.image, name, details, tier, addButton, status };
}

/**
 * deps: { state, loadAssetFromFile, setStatus, mountAfterElement, catalogEndpoints, limits }. `limits`
 * overrides LIBRARY_LIMITS field by field. Returns { openLibrary, closeLibrary }.
 */
export function createWorkspaceOnlineLibrary({
  state,
  loadAssetFromFile,
  setStatus,
  mountAfterElement,
  catalogEndpoints,
  limits: limitOverrides = {},
}) {
  const doc = mountAfterElement.ownerDocument;
  const pageUrl = doc.baseURI;
  const limits = { ...LIBRARY_LIMITS, ...limitOverrides };
  const endpoints = Array.isArray(catalogEndpoints) ? catalogEndpoints : [SAMPLE_LIBRARY_CATALOG_ENDPOINT];
  const runtime = { entries: [], activeFilter: null, selectedId: null, loaded: false, loading: false };
  // A failure text that stays on the dialog's status line until the user's next action there.
  let heldMessage = null;
  const ui = buildDialog(doc);

  const libraryButton = make(doc, 'button', { className: 'button', text: 'Library', style: { marginBottom: '8px' } });
  mountAfterElement.before(make(doc, 'div', { className: 'control' }, [libraryButton]));
  doc.body.append(ui.backdrop);

  const downloadImage = (address, maxBytes, failureMessage) => fetchLibraryResource(address, {
    pageUrl,
    timeoutMs: limits.imageTimeoutMs,
    maxBytes,
    failureMessage,
  });

  async function downloadPreview(entry) {
    const { bytes } = await downloadImage(entry.thumbnailUrl, limits.previewBytes, `Preview request failed for ${entry.id}`);
    await assertPreviewImage(bytes, limits);
    return URL.createObjectURL(new Blob([bytes], { type: previewImageType(bytes) }));
  }

  // Preview images: read once per entry, a few at a time, kept as object URLs for the page's life.
  const thumbnails = new Map();
  const waitingThumbnails = [];
  let thumbnailsRunning = 0;
  const shownEntryOf = new WeakMap();

  function pumpThumbnails() {
    while (thumbnailsRunning < THUMBNAIL_FETCHES_AT_ONCE && waitingThumbnails.length > 0) {
      thumbnailsRunning += 1;
      waitingThumbnails.shift()().finally(() => {
        thumbnailsRunning -= 1;
        pumpThumbnails();
      });
    }
  }

  function thumbnailFor(entry) {
    if (!thumbnails.has(entry.id)) {
      thumbnails.set(entry.id, new Promise((resolve) => {
        waitingThumbnails.push(() => downloadPreview(entry)
          .then(resolve)
          .catch((error) => {
            console.warn(`Library preview image failed: ${entry.thumbnailUrl}`, error);
            resolve(null);
          }));
        pumpThumbnails();
      }));
    }
    return thumbnails.get(entry.id);
  }

  function showImage(image, entry) {
    shownEntryOf.set(image, entry?.id ?? null);
    image.removeAttribute('src');
    image.style.display = 'none';
    if (!entry) return;
    thumbnailFor(entry).then((url) => {
      if (!url || shownEntryOf.get(image) !== entry.id) return;
      image.src = url;
      image.style.display = 'block';
    });
  }

  function getSelectedAsset() {
    return runtime.entries.find((entry) => entry.id === runtime.selectedId) ?? null;
  }

  function dialogStatusText() {
    if (heldMessage) return heldMessage;
    if (runtime.loading) return 'Loading library...';
    return state.baseDepth ? '' : 'Load a depth map before inserting assets.';
  }

  function updatePreview() {
    const entry = getSelectedAsset();
    showImage(ui.preview, entry);
    ui.name.textContent = entry ? entry.name : 'Select an asset';
    ui.details.textContent = entry
      ? `${entry.category} · ${entry.author}`
      : 'Choose an asset from the grid to inspect it here.';
    ui.tier.textContent = entry ? entry.tier.toUpperCase() : '';
    ui.addButton.style.display = entry ? '' : 'none';
    ui.addButton.disabled = !(entry && state.baseDepth && !runtime.loading);
    ui.status.textContent = dialogStatusText();
  }

  function renderFilters() {
    ui.filterRow.replaceChildren(...DEFAULT_FILTERS.map((label) => {
      const active = runtime.activeFilter === label;
      const button = make(doc, 'button', {
        className: active ? 'button is-active' : 'button',
        text: label,
        attributes: { 'aria-pressed': String(active) },
        style: { width: 'auto', padding: '8px 12px', fontSize: '12px' },
      });
      button.addEventListener('click', () => {
        heldMessage = null;
        runtime.activeFilter = runtime.activeFilter === label ? null : label;
        renderFilters();
        renderGrid();
      });
      return button;
    }));
  }

  function makeCard(entry, selected) {
    const picture = makeImageFrame(doc, 'cover', { borderRadius: '10px', background: '#0b1016' });
    showImage(picture.image, entry);
    const card = make(doc, 'button', {
      className: 'button',
      style: {
        display: 'flex',
        flexDirection: 'column',
        gap: '8px',
        padding: '8px',
        textAlign: 'left',
        background: selected ? CARD_BACKGROUND.selected : CARD_BACKGROUND.other,
      },
      attributes: { 'aria-pressed': String(selected) },
    }, [picture.frame, make(doc, 'span', { text: entry.name, style: { fontSize: '13px', overflowWrap: 'anywhere' } })]);
    card.addEventListener('click', () => {
      heldMessage = null;
      runtime.selectedId = entry.id;
      renderGrid();
    });
    return card;
  }

  function renderGrid() {
    const shown = runtime.entries.filter((entry) => matchesFilter(entry, runtime.activeFilter));
    if (shown.length === 0) {
      ui.grid.replaceChildren(make(doc, 'p', {
        text: 'No assets match this category yet.',
        style: { gridColumn: '1 / -1', margin: '0', fontSize: '13px', color: MUTED },
      }));
    } else {
      if (!shown.some((entry) => entry.id === runtime.selectedId)) runtime.selectedId = shown[0].id;
      ui.grid.replaceChildren(...shown.map((entry) => makeCard(entry, entry.id === runtime.selectedId)));
    }
    updatePreview();
  }

  async function readEndpoint(endpoint) {
    const address = resolveAssetUrl(endpoint, pageUrl);
    const { bytes, url } = await fetchLibraryResource(address, {
      pageUrl,
      timeoutMs: limits.catalogTimeoutMs,
      maxBytes: limits.catalogBytes,
      failureMessage: `Catalog request failed: ${endpoint}`,
    });
    const raw = JSON.parse(new TextDecoder().decode(bytes));
    return normalizeCatalog(raw, url, {
      pageUrl,
      onRefused: (refused) => console.warn(`Library entry refused: ${refused}`),
    });
  }

  async function loadCatalog() {
    if (runtime.loaded || runtime.loading) return;
    runtime.loading = true;
    ui.status.textContent = 'Loading library...';
    for (const endpoint of endpoints) {
      try {
        const merged = mergeLibraryEntries(runtime.entries, await readEndpoint(endpoint), limits.entries);
        if (merged.truncated) console.warn(`Library catalogs hold more than ${limits.entries} entries; the rest are left out.`);
        runtime.entries = merged.entries;
      } catch (error) {
        console.warn(`Library catalog endpoint failed: ${endpoint}`, error);
      }
      // The entries read so far show at once, while the next endpoint is still loading.
      if (!getSelectedAsset()) runtime.selectedId = runtime.entries[0]?.id ?? null;
      if (runtime.entries.length > 0) renderGrid();
    }
    runtime.loaded = true;
    if (runtime.entries.length === 0) {
      heldMessage = 'Library unavailable.';
      setStatus('Library catalog load failed.');
    }
    renderFilters();
    renderGrid();
    runtime.loading = false;
    updatePreview();
  }

  async function addSelectedAsset() {
    const entry = getSelectedAsset();
    if (!entry || !state.baseDepth) {
      updatePreview();
      return;
    }
    ui.addButton.disabled = true;
    ui.status.textContent = `Adding ${entry.name}...`;
    try {
      let file;
      try {
        // Only the download is checked here: the loader reads the declared size before it decodes.
        const { bytes, contentType } = await downloadImage(entry.assetUrl, limits.assetBytes, `Asset request failed for ${entry.id}`);
        file = new File([bytes], libraryAssetFileName(entry.id, entry.assetUrl), { type: contentType || 'image/png' });
        if (entry.cleanup === false) file.__preserveDepthAsset = true;
      } catch (error) {
        console.error('Online library asset load failed:', error);
        heldMessage = 'Asset download failed.';
        setStatus('Library asset load failed.');
        return;
      }
      if (await loadAssetFromFile(file)) {
        setStatus(`Added asset: ${entry.name}.`);
        closeLibrary();
      } else {
        heldMessage = 'Asset insert failed.';
      }
    } finally {
      updatePreview();
    }
  }

  function closeLibrary() {
    ui.backdrop.style.display = 'none';
  }

  async function openLibrary() {
    heldMessage = null;
    ui.backdrop.style.display = 'flex';
    updatePreview();
    await loadCatalog();
    renderGrid();
  }

  libraryButton.addEventListener('click', () => { openLibrary(); });
  for (const button of ui.closeButtons) button.addEventListener('click', closeLibrary);
  ui.backdrop.addEventListener('click', (event) => {
    if (event.target === ui.backdrop) closeLibrary();
  });
  ui.addButton.addEventListener('click', () => {
    heldMessage = null;
    addSelectedAsset();
  });

  renderFilters();
  updatePreview();
  return { openLibrary, closeLibrary };
}
