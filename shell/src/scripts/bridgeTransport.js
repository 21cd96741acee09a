// The call bridge. The per-run key lives only in this closure; every call carries it.
(() => {
  if (Object.prototype.hasOwnProperty.call(window, '__HOST_INTERNALS__')) return;
  const KEY = __QUILLMERE_INVOKE_KEY__;
  const HANDLER = 'quillmereBridge';
  const ROUTE = '/__quillmere/invoke';
  const READY_POLL_MS = 50;
  // Taken before the page's own scripts run, so a page cannot wrap them and read the key.
  const fetchBytes = window.fetch.bind(window);
  const handlers = () => (window.webkit && window.webkit.messageHandlers) || null;
  let post = null;
  const ready = () => {
    if (post) return true;
    const handler = handlers() && handlers()[HANDLER];
    if (!handler) return false;
    post = handler.postMessage.bind(handler);
    return true;
  };
  ready();

  const failureText = (error) => (error && typeof error === 'object' && 'message' in error ? String(error.message) : String(error));
  const isBytes = (value) => value instanceof ArrayBuffer || ArrayBuffer.isView(value);

  function headerRecord(options) {
    const out = {};
    const given = options && options.headers;
    if (!given) return out;
    const entries = typeof Headers === 'function' && given instanceof Headers ? Array.from(given.entries()) : Object.entries(given);
    for (const [name, value] of entries) out[String(name).toLowerCase()] = String(value);
    return out;
  }

  // Byte bodies do not survive the message handler, so they travel as a POST to the app scheme.
  async function sendBytes(command, body, headers) {
    const response = await fetchBytes(ROUTE, {
      method: 'POST',
      cache: 'no-store',
      body,
      headers: { ...headers, 'x-quillmere-invoke-key': KEY, 'x-quillmere-invoke-command': command },
    });
    const text = await response.text();
    if (!response.ok) throw text;
    return text === '' ? null : JSON.parse(text);
  }

  async function send(command, payload, options) {
    const headers = headerRecord(options);
    try {
      if (isBytes(payload)) return await sendBytes(String(command), payload, headers);
      return await post({ key: KEY, command: String(command), payload: payload === undefined ? {} : payload, headers });
    } catch (error) {
      throw failureText(error);
    }
  }

  // Calls made before the handler exists wait here, in order.
  const waiting = [];
  let timer = null;
  function flush() {
    if (!ready()) {
      if (timer === null) timer = setInterval(() => { if (ready()) { clearInterval(timer); timer = null; flush(); } }, READY_POLL_MS);
      return;
    }
    while (waiting.length) {
      const call = waiting.shift();
      send(call.command, call.payload, call.options).then(call.resolve, call.reject);
    }
  }

  function invoke(command, payload = {}, options = undefined) {
    return new Promise((resolve, reject) => {
      waiting.push({ command, payload, options, resolve, reject });
      flush();
    });
  }

  Object.defineProperty(window, '__HOST_INTERNALS__', {
    value: Object.freeze({ invoke }),
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
