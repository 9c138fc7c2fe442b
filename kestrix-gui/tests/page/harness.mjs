// Test harness for the page: serves kestrix-gui/ui from a loopback HTTP server
// with the window's content security policy, drives it in headless Chromium
// and stands in for the shell's bridge (window.kestrix) with a scriptable fake
// that records every invocation.
import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const UI_DIR = path.resolve(here, '../../ui');
export const CSP = "default-src 'self'; style-src 'self' 'unsafe-inline';";

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
};

export async function startServer(root = UI_DIR, extraHeaders = {}) {
  const server = http.createServer(async (req, res) => {
    const name = decodeURIComponent(new URL(req.url, 'http://localhost').pathname.slice(1)) || 'index.html';
    if (name === 'favicon.ico') {
      res.writeHead(204).end();
      return;
    }
    const type = CONTENT_TYPES[path.extname(name)];
    if (!/^[\w.-]+$/.test(name) || !type) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await fs.readFile(path.join(root, name));
      res.writeHead(200, {
        'Content-Type': type,
        'Content-Security-Policy': CSP,
        'Cache-Control': 'no-store',
        ...extraHeaders,
      });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
  });
}

export const VERSION = '0.5.27 (3911ec38)';

export const DEFAULT_STATE = {
  symbol: null,
  connected: false,
  depth: 10,
  ibkr_rows: 10,
  company_info: null,
  stats_visible: true,
  always_on_top: false,
};

export const DEFAULT_SETTINGS = {
  remote: 'wss://relay.ombrel.io/ws',
  api_key: '',
  protocol: 'ws',
  quic_url: '',
};

// Runs in the page before any page script. The replies for this load come in
// the query string (the test server ignores it), so one tab serves many loads.
// A reply spec is { resolve: value } | { reject: text } | { hold: true }
// (settled later from the test with settle()).
function installFakeBridge() {
  const config = new URLSearchParams(location.search).get('bridge');
  const bridge = {
    calls: [],
    replies: config ? JSON.parse(config) : {},
    pending: [],
    listeners: {},
  };
  window.__bridge = bridge;
  window.kestrix = {
    invoke(cmd, args) {
      bridge.calls.push({ cmd, args: JSON.parse(JSON.stringify(args === undefined ? null : args)) });
      const spec = bridge.replies[cmd] || { resolve: null };
      if (spec.hold) {
        return new Promise((resolve, reject) => bridge.pending.push({ cmd, resolve, reject }));
      }
      if ('reject' in spec) return Promise.reject(spec.reject);
      return Promise.resolve(JSON.parse(JSON.stringify(spec.resolve === undefined ? null : spec.resolve)));
    },
    listen(event, handler) {
      (bridge.listeners[event] = bridge.listeners[event] || []).push(handler);
    },
  };
  // Events reach the page the way the shell delivers them: parsed from JSON.
  window.__fire = (event, json) => {
    for (const handler of bridge.listeners[event] || []) handler(JSON.parse(json));
  };
}

// The page's modules (every .js file of the page).
async function pageModules() {
  return (await fs.readdir(UI_DIR)).filter((f) => f.endsWith('.js')).sort();
}

// Runs in the page after it loaded. The page is ES modules, whose exports are
// not globals; the tests read them as globals all the same: each export of
// each module becomes a getter on window, a live binding (\`connected\` reads
// the module's value now). A name exported by two modules is an error.
async function exposeModules(files) {
  const owner = {};
  for (const file of files) {
    const ns = await import(new URL(file, location.href).href);
    for (const name of Object.keys(ns)) {
      if (owner[name]) throw new Error(`${name} is exported by ${owner[name]} and ${file}`);
      owner[name] = file;
      Object.defineProperty(window, name, { get: () => ns[name], configurable: true });
    }
  }
}

export class PageDriver {
  constructor(page) {
    this.page = page;
    this.reset();
    page.on('pageerror', (e) => this.pageErrors.push(String(e)));
    page.on('console', (m) => {
      if (m.type() === 'error') this.consoleErrors.push(m.text());
    });
    page.on('dialog', (d) => {
      this.alerts.push(d.message());
      d.accept().catch(() => {});
    });
  }

  reset() {
    this.pageErrors = [];
    this.consoleErrors = [];
    this.alerts = [];
  }

  // Loads the page afresh. options.state merges into the get_state reply;
  // options.replies overrides replies per command.
  async load(server, options = {}) {
    const replies = {
      get_state: { resolve: { ...DEFAULT_STATE, ...(options.state || {}) } },
      get_settings: { resolve: { ...DEFAULT_SETTINGS } },
      get_version: { resolve: VERSION },
      ...(options.replies || {}),
    };
    // Leave the previous load first so that its late messages are not
    // counted against this one.
    await this.page.goto('about:blank');
    this.reset();
    await this.page.goto(server.url + 'index.html?bridge=' + encodeURIComponent(JSON.stringify(replies)));
    await this.page.evaluate(exposeModules, await pageModules());
    if (options.clock) {
      // The fake clock follows real time until paused; from here on only
      // clock.runFor() moves it.
      const now = await this.page.evaluate(() => Date.now());
      await this.page.clock.pauseAt(now + 1000);
    }
    await this.flush();
    return this;
  }

  async calls(cmd) {
    const all = await this.page.evaluate(() => window.__bridge.calls);
    return cmd ? all.filter((c) => c.cmd === cmd) : all;
  }

  async clearCalls() {
    await this.page.evaluate(() => { window.__bridge.calls.length = 0; });
  }

  async reply(cmd, spec) {
    await this.page.evaluate(([c, s]) => { window.__bridge.replies[c] = s; }, [cmd, spec]);
  }

  // Settles the oldest held invocation of cmd.
  async settle(cmd, outcome) {
    await this.page.evaluate(([c, o]) => {
      const b = window.__bridge;
      const i = b.pending.findIndex((p) => p.cmd === c);
      if (i < 0) throw new Error('no pending ' + c);
      const [p] = b.pending.splice(i, 1);
      if ('reject' in o) p.reject(o.reject);
      else p.resolve(o.resolve === undefined ? null : o.resolve);
    }, [cmd, outcome]);
    await this.flush();
  }

  async fire(event, payload) {
    await this.page.evaluate(([e, json]) => window.__fire(e, json), [event, JSON.stringify(payload)]);
  }

  // Lets pending promise reactions run (works under a fake clock too).
  async flush() {
    await this.page.evaluate(async () => {
      for (let i = 0; i < 10; i++) await Promise.resolve();
    });
  }

  text(selector) {
    return this.page.locator(selector).textContent();
  }

  className(selector) {
    return this.page.locator(selector).evaluate((el) => el.className);
  }

  isVisible(selector) {
    return this.page.locator(selector).isVisible();
  }

  focusedId() {
    return this.page.evaluate(() => (document.activeElement ? document.activeElement.id : ''));
  }

  style(selector, prop) {
    return this.page.locator(selector).evaluate((el, p) => getComputedStyle(el)[p], prop);
  }

  // Rows of a table body as [{cls, cells: [{text, cls}]}].
  rows(selector) {
    return this.page.locator(selector).evaluate((body) => Array.from(body.rows, (r) => ({
      cls: r.className,
      cells: Array.from(r.cells, (c) => ({ text: c.textContent, cls: c.className })),
    })));
  }
}

export async function newDriver(browser, clock = false) {
  const context = await browser.newContext({ viewport: { width: 760, height: 450 } });
  const page = await context.newPage();
  if (clock) await page.clock.install({ time: new Date('2025-01-02T15:30:00Z') });
  await page.addInitScript(installFakeBridge);
  return new PageDriver(page);
}

// One browser, one server and one tab (plus one with a fake clock, made on
// first use) per test file; every open() is a fresh load of the page.
export async function setup() {
  const server = await startServer();
  const browser = await launchBrowser();
  const drivers = {};
  const driver = async (clock) => {
    const key = clock ? 'clock' : 'real';
    if (!drivers[key]) drivers[key] = await newDriver(browser, clock);
    return drivers[key];
  };
  return {
    server,
    browser,
    open: async (options = {}) => (await driver(!!options.clock)).load(server, options),
    async teardown() {
      await browser.close();
      await server.close();
    },
  };
}

// A depth-update payload with defaults for the fields a test does not set.
export function depthPayload(fields = {}) {
  return {
    bids: [],
    asks: [],
    spread: null,
    best_bid: null,
    best_ask: null,
    update_count: 0,
    pressure: 1.0,
    pressure_z: null,
    cum100: 0,
    cum20: 0,
    cum5: 0,
    upticks: 0,
    downticks: 0,
    total_volume: 0,
    vwap: 0,
    ...fields,
  };
}

export function level(price, exchanges) {
  return { price, total_size: exchanges.reduce((s, e) => s + e[1], 0), exchanges };
}
