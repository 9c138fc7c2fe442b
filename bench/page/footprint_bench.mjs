// Page benchmark of the footprint view's drawing, in headless Chromium on the
// real page files, with 30 minutes of 15-second bars (120 bars of 40 prices,
// the flow-update cells taken in as the backend sends them):
//
//   new bar            one flow-update with a new 15-second bar's cells taken
//                      in and the view drawn (1-minute bars)
//   full 15s / 1m / 5m the whole canvas drawn at each bar length (bars merged
//                      from the 15-second ones on every draw)
//   reference          one putImageData of the same canvas (the copy a full
//                      draw cannot avoid)
//
// In the 1920x1080 window (ladder and tape beside the view) and at 760x450.
// Goal: within the heatmap's budget: an update's draw p99 under 2 ms... for
// the heatmap's incremental column; the footprint redraws whole, so its goal
// is the full repaint's: under 50 ms at 1920x1080. Prints figures only.
//
// Run: bench/page/run.sh installs the page tests' node_modules; then
// node bench/page/footprint_bench.mjs. ITERATIONS=n overrides the samples.
import os from 'node:os';
import { startServer, launchBrowser, newDriver } from '../../kestrix-gui/tests/page/harness.mjs';

const ITERATIONS = Number(process.env.ITERATIONS || 200);

const server = await startServer(undefined, {
  'Cross-Origin-Opener-Policy': 'same-origin',
  'Cross-Origin-Embedder-Policy': 'require-corp',
});
const browser = await launchBrowser();
try {
  console.log(`footprint page benchmark: Chromium ${browser.version()}; load average ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
  console.log('window      case          min ms  median ms    p99 ms    max ms');
  for (const [w, h] of [[1920, 1080], [760, 450]]) {
    const driver = await newDriver(browser);
    await driver.page.setViewportSize({ width: w, height: h });
    await driver.load(server, {});
    const res = await driver.page.evaluate((n) => {
      setFootprintShown(true);
      const t0 = 1797000000000;
      const bar = (i) => {
        const prices = [], bid = [], ask = [], total = [];
        for (let k = 0; k < 40; k++) {
          prices.push(Math.round((10 + (i % 20) * 0.01 + k * 0.01) * 100) / 100);
          bid.push(100 * ((i + k) % 7)); ask.push(100 * ((i * k) % 5)); total.push(bid[k] + ask[k]);
        }
        return { reset: false, cvd: 0, cvd_big: 0, bar: { start_ms: t0 + i * 15000, delta: 0, total: 0, prices, bid, ask, total_at: total } };
      };
      for (let i = 0; i < 120; i++) handleFlowUpdate(bar(i));
      const stats = (a) => {
        a.sort((x, y) => x - y);
        return [a[0], a[a.length >> 1], a[Math.min(a.length - 1, Math.floor(a.length * 0.99))], a[a.length - 1]];
      };
      const out = {};
      setFootprintPeriod(60);
      const fresh = [];
      for (let i = 0; i < n; i++) {
        const a = performance.now();
        handleFlowUpdate(bar(120 + i));
        drawFootprint();
        fresh.push(performance.now() - a);
      }
      out['new bar'] = stats(fresh);
      for (const sec of [15, 60, 300]) {
        setFootprintPeriod(sec);
        const t = [];
        for (let i = 0; i < n; i++) t.push(drawFootprint());
        out[`full ${sec === 15 ? '15s' : sec === 60 ? '1m' : '5m'}`] = stats(t);
      }
      const c = document.getElementById('footprint-canvas');
      const ctx = c.getContext('2d');
      const img = ctx.getImageData(0, 0, c.width, c.height);
      const r = [];
      for (let i = 0; i < n; i++) {
        const a = performance.now();
        ctx.putImageData(img, 0, 0);
        r.push(performance.now() - a);
      }
      out.reference = stats(r);
      out.canvas = [c.width, c.height];
      return out;
    }, ITERATIONS);
    const col = (x) => x.toFixed(3).padStart(9);
    for (const [name, f] of Object.entries(res)) {
      if (name === 'canvas') continue;
      console.log(`${(w + 'x' + h).padEnd(11)} ${name.padEnd(12)} ${f.map(col).join(' ')}`);
    }
    console.log(`${(w + 'x' + h).padEnd(11)} canvas ${res.canvas.join('x')}`);
    await driver.close?.();
  }
} finally {
  await browser.close();
  await server.close?.();
}
