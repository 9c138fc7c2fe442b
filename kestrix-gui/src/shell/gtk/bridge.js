// The page's side of the shell bridge, installed before any page script runs:
//   window.kestrix.invoke(cmd, args) -> Promise of the reply; rejects with the
//                                       error text (a string)
//   window.kestrix.listen(event, handler) -> function that removes the handler;
//                                       handler(payload) runs for each event
// Events arrive in batches from the shell, in the order they were emitted.
(() => {
  'use strict';
  const channel = window.webkit.messageHandlers.kestrix;
  const listeners = new Map();

  const errorText = (e) => {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  };

  function invoke(cmd, args) {
    try {
      const message = { cmd: String(cmd), args: args === undefined || args === null ? {} : args };
      return channel.postMessage(message).catch((e) => { throw errorText(e); });
    } catch (e) {
      return Promise.reject(errorText(e));
    }
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') throw new TypeError('listen: handler is not a function');
    const name = String(event);
    let list = listeners.get(name);
    if (!list) {
      list = [];
      listeners.set(name, list);
    }
    const entry = { handler };
    list.push(entry);
    return () => {
      const current = listeners.get(name);
      if (!current) return;
      const i = current.indexOf(entry);
      if (i >= 0) current.splice(i, 1);
    };
  }

  // The page's scripts are modules, which run once the document is parsed,
  // just before DOMContentLoaded; the shell may deliver earlier (it saw
  // batches arrive while the document was still "interactive", before any
  // listener was in place). Batches until then are held and handed over in
  // order once the page's scripts have run.
  let held = document.readyState === 'complete' ? null : [];
  if (held !== null) {
    document.addEventListener('DOMContentLoaded', () => {
      const batches = held;
      held = null;
      for (const batch of batches) dispatch(batch);
    }, { once: true });
  }

  // Called by the shell with a JSON array of {event, payload} objects.
  function deliver(batch) {
    if (held !== null) held.push(batch);
    else dispatch(batch);
  }

  function dispatch(batch) {
    const events = JSON.parse(batch);
    for (const e of events) {
      const list = listeners.get(e.event);
      if (!list || list.length === 0) continue;
      for (const entry of list.slice()) {
        try {
          entry.handler(e.payload);
        } catch (err) {
          console.error(err);
        }
      }
    }
  }

  Object.defineProperty(window, 'kestrix', {
    value: Object.freeze({ invoke, listen }),
    enumerable: true,
  });
  Object.defineProperty(window, '__kestrixDeliver', { value: deliver });
})();
