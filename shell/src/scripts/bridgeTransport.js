// The call bridge. The per-run key lives only in this closure; every call carries it in a POST to
// the app scheme, so that the shell learns the sending frame's origin from the request itself.
(() => {
  if (Object.prototype.hasOwnProperty.call(window, '__HOST_INTERNALS__')) return;
  const KEY = __QUILLMERE_INVOKE_KEY__;
  // Absolute: a relative route would follow the document's base address, which a <base> element
  // can point at any server.
  const ROUTE = __QUILLMERE_INVOKE_URL__;
  // Taken before the page's own scripts run. What holds the key is built only from these and
  // from records without a prototype, so no getter a page plants on a prototype (`signal`,
  // `Symbol.iterator`, ...) is ever handed a request of ours.
  const fetchOriginal = window.fetch.bind(window);
  const apply = Reflect.apply;
  const { create, entries, freeze, defineProperty } = Object;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const isView = ArrayBuffer.isView;
  const ArrayBufferType = ArrayBuffer;
  const HeadersType = window.Headers;
  const NodeType = window.Node;
  const TypeErrorType = TypeError;
  const headerEntries = HeadersType.prototype.entries;
  const responseText = Response.prototype.text;
  const responseOk = Object.getOwnPropertyDescriptor(Response.prototype, 'ok').get;
  const toLowerCase = String.prototype.toLowerCase;
  const encode = encodeURIComponent;

  const failureText = (error) => (error && typeof error === 'object' && 'message' in error ? String(error.message) : String(error));
  const isBytes = (value) => value instanceof ArrayBufferType || isView(value);

  function headerRecord(options) {
    const out = create(null);
    const given = options && options.headers;
    if (!given) return out;
    const list = given instanceof HeadersType ? [...apply(headerEntries, given, [])] : entries(given);
    for (const [name, value] of list) out[apply(toLowerCase, String(name), [])] = String(value);
    return out;
  }

  // What JSON cannot carry is refused here, before anything is sent, instead of vanishing from
  // the payload or leaving the call unanswered.
  function jsonText(payload) {
    return stringify(payload, (name, value) => {
      const kind = typeof value;
      if (kind === 'function' || kind === 'symbol' || kind === 'bigint') throw new TypeErrorType(`a ${kind} cannot be sent`);
      if (NodeType && value instanceof NodeType) throw new TypeErrorType('a DOM node cannot be sent');
      return value;
    });
  }

  async function invoke(command, payload = {}, options = undefined) {
    try {
      const name = String(command);
      const headers = headerRecord(options);
      let body;
      if (isBytes(payload)) {
        body = payload;
        headers['x-quillmere-invoke-body'] = 'bytes';
      } else {
        try {
          body = jsonText(payload);
        } catch (error) {
          throw `cannot send the payload of ${name}: ${failureText(error)}`;
        }
        headers['x-quillmere-invoke-body'] = 'json';
      }
      headers['x-quillmere-invoke-command'] = encode(name);
      headers['x-quillmere-invoke-key'] = KEY;
      const init = create(null);
      init.method = 'POST';
      init.cache = 'no-store';
      init.referrerPolicy = 'same-origin';  // the shell reads a same-origin sender from the Referer
      init.body = body;
      init.headers = headers;
      const response = await fetchOriginal(ROUTE, init);
      const text = await apply(responseText, response, []);
      if (!apply(responseOk, response, [])) throw text;
      return text === '' ? null : parse(text);
    } catch (error) {
      throw failureText(error);
    }
  }

  defineProperty(window, '__HOST_INTERNALS__', {
    value: freeze({ invoke }),
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
