// @ts-check
/*
 * The page's way to the backend.
 *
 * The shell defines, before any page script runs, one global object with
 * exactly two operations, and the page uses nothing else:
 *
 *   window.kestrix.invoke(cmd, args) -> Promise
 *       Runs the named backend command with a record of named arguments
 *       (an empty object for commands without arguments). The promise
 *       resolves with the command's reply (null for commands without a
 *       value) or rejects with the error text, a plain string.
 *
 *   window.kestrix.listen(event, handler)
 *       Calls handler(payload) for every emission of the named event, in
 *       the order the backend emitted them; payload is the event's JSON
 *       payload as a script value.
 *
 * Everything that comes from the relay (venues, company data, status lines,
 * trade times) is written with textContent, never parsed as markup.
 */

/**
 * The text of a rejection: the bridge rejects with strings, a script error
 * has a message.
 * @param {unknown} e
 * @returns {string}
 */
export function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e === 'object' && 'message' in e && typeof e.message === 'string') return e.message;
  return String(e);
}

/**
 * Runs a backend command; rejects with the error text.
 * @param {string} cmd
 * @param {Record<string, unknown>} [args]
 * @returns {Promise<any>}
 */
export function invoke(cmd, args) {
  try {
    return Promise.resolve(window.kestrix.invoke(cmd, args || {}));
  } catch (e) {
    return Promise.reject(errorText(e));
  }
}

/**
 * Fire and forget: the reply is not awaited and a failure is not reported.
 * @param {string} cmd
 * @param {Record<string, unknown>} [args]
 */
export function send(cmd, args) {
  invoke(cmd, args).catch(() => {});
}

/**
 * Calls handler(payload) for every emission of the event. Handlers of one
 * event run in the order they were registered, so the order of the listen
 * calls at start-up is part of the page's behaviour (main.js makes them).
 * @param {string} event
 * @param {(payload: any) => void} handler
 */
export function listen(event, handler) {
  try {
    window.kestrix.listen(event, handler);
  } catch (e) {
    console.error('listen ' + event + ' failed:', errorText(e));
  }
}
