// Page benchmark: the ladder redraw at depth 50 with four venues a side
// (200 rows), in headless Chromium, on the real page files.
//
//   renderBook          the ladder body rebuilt and swapped in (script only)
//   renderBook+layout   the same, then a forced style and layout pass
//   depth-update        the whole event handler: ladder, top of book, footer,
//                       statistics (script only)
//   deliver+layout      JSON payload parsed as the shell delivers it, the
//                       handler, then a forced style and layout pass
//   reference           a bare build of 200 rows of 7 one-letter cells in the
//                       same table, swapped in the same way (no formatting)
//   reference+layout    the same, then a forced style and layout pass
//
// Ratios compare each script-only case with `reference` and each case with
// layout with `reference+layout`, measured in the same run.
//
// Goal: p99 of the depth-update handler below 4 ms. Prints figures only.
//
// Run: bench/page/run.sh  (or node bench/page/bench.mjs once the page tests'
// node_modules are installed). ITERATIONS=n overrides the sample count.
import os from 'node:os';
import { startServer, launchBrowser, newDriver } from '../../kestrix-gui/tests/page/harness.mjs';

const ITERATIONS = Number(process.env.ITERATIONS || 1000);
const WARMUP = 200;

// Cross-origin isolation gives performance.now() its fine resolution.
const server = await startServer(undefined, {
  'Cross-Origin-Opener-Policy': 'same-origin',
  'Cross-Origin-Embedder-Policy': 'require-corp',
});
const browser = await launchBrowser();
try {
  const driver = await newDriver(browser);
  await driver.load(server);
  const page = driver.page;

  const result = await page.evaluate(({ iterations, warmup }) => {
    const VENUES = ['NSDQ', 'ARCA', 'BATS', 'EDGX', 'IEX', 'MEMX', 'NYSE', ''];
    // Sixteen different ladders so that nothing is the same twice in a row.
    const payloads = [];
    for (let k = 0; k < 16; k++) {
      const side = (sign, base) => Array.from({ length: 50 }, (_, i) => {
        const exchanges = Array.from({ length: 4 }, (_, v) => [VENUES[(i + v + k) % VENUES.length], 100 * ((i * 7 + v * 13 + k) % 97 + 1)]);
        return { price: +(base + sign * i * 0.01 + k * 0.0001).toFixed(4), total_size: exchanges.reduce((s, e) => s + e[1], 0), exchanges };
      });
      const bids = side(-1, 25.5);
      const asks = side(1, 25.51);
      payloads.push({
        bids, asks, spread: asks[0].price - bids[0].price, best_bid: bids[0].price, best_ask: asks[0].price,
        update_count: 100000 + k, pressure: 0.9 + k * 0.02, pressure_z: k % 3 ? (k - 8) / 3 : null,
        cum100: (k - 8) / 10, cum20: (8 - k) / 7, cum5: k / 9, upticks: k, downticks: 16 - k,
        total_volume: 1234567 + k * 1000, vwap: 25.4321 + k / 100,
      });
    }
    const jsons = payloads.map((p) => JSON.stringify(p));
    const body = document.getElementById('book-body');

    function reference(d) {
      const fragment = document.createDocumentFragment();
      const rows = d.bids.length * 4;
      for (let r = 0; r < rows; r++) {
        const tr = document.createElement('tr');
        tr.className = 'price-color-' + ((r >> 2) % 6);
        for (let c = 0; c < 7; c++) {
          const cell = document.createElement('td');
          cell.textContent = 'x';
          tr.appendChild(cell);
        }
        fragment.appendChild(tr);
      }
      body.replaceChildren(fragment);
    }

    const layout = () => document.body.getBoundingClientRect().height + body.offsetHeight;
    const cases = {
      'reference': (i) => reference(payloads[i % 16]),
      'reference+layout': (i) => { reference(payloads[i % 16]); layout(); },
      'renderBook': (i) => renderBook(payloads[i % 16].bids, payloads[i % 16].asks),
      'renderBook+layout': (i) => { renderBook(payloads[i % 16].bids, payloads[i % 16].asks); layout(); },
      'depth-update': (i) => handleDepthUpdate(payloads[i % 16]),
      'deliver+layout': (i) => { handleDepthUpdate(JSON.parse(jsons[i % 16])); layout(); },
    };

    const out = { isolated: self.crossOriginIsolated, rows: 0, figures: {} };
    for (const [name, run] of Object.entries(cases)) {
      for (let i = 0; i < warmup; i++) run(i);
      layout();
      const samples = new Float64Array(iterations);
      for (let i = 0; i < iterations; i++) {
        const t0 = performance.now();
        run(i);
        samples[i] = performance.now() - t0;
      }
      layout();
      samples.sort();
      const at = (q) => samples[Math.min(samples.length - 1, Math.floor(q * samples.length))];
      out.figures[name] = { min: samples[0], median: at(0.5), p99: at(0.99), max: samples[samples.length - 1] };
    }
    out.rows = body.rows.length;
    return out;
  }, { iterations: ITERATIONS, warmup: WARMUP });

  const version = browser.version();
  console.log(`page benchmark: Chromium ${version}, ${ITERATIONS} samples per case, ` +
    `${result.rows} ladder rows (depth 50, 4 venues a side), fine timer: ${result.isolated}`);
  console.log(`load average ${os.loadavg().map((l) => l.toFixed(1)).join(' ')} on ${os.availableParallelism()} cores ` +
    '(wall-clock figures grow with the load; min is the least disturbed)');
  console.log('case                    min ms  median ms    p99 ms    max ms   median vs its reference');
  for (const [name, f] of Object.entries(result.figures)) {
    const ref = result.figures[name.endsWith('layout') ? 'reference+layout' : 'reference'].median;
    const col = (x) => x.toFixed(3).padStart(9);
    console.log(`${name.padEnd(20)} ${col(f.min)} ${col(f.median)} ${col(f.p99)} ${col(f.max)}   ${(f.median / ref).toFixed(2)}x`);
  }
  const handler = result.figures['depth-update'];
  console.log(`depth-update handler p99 ${handler.p99.toFixed(3)} ms (goal < 4 ms): ${handler.p99 < 4 ? 'met' : 'NOT met'}`);
} finally {
  await browser.close();
  await server.close();
}
