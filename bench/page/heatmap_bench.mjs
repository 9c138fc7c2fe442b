// Page benchmark of the liquidity heatmap's drawing, in headless Chromium on
// the real page files, with 30 minutes of history at the cap: 18,000 columns
// of 200 levels a side and 450,000 prints (250 a second).
//
//   column draw          one new column (and its 25 prints) taken in and drawn
//                        incrementally: move the tiles, paint the new strip, lines,
//                        circles and the depth profile (5-minute span, the
//                        canvas the 1920x1080 window gives the view)
//   column draw flushed  the same, the clock stopped only once the canvases
//                        have done the drawing (a 1x1 read of each)
//   column reference     a shift of both canvases by one pixel, each drawn
//                        onto itself: what each column that moved the time
//                        axis did before the tiles (and the old draw's tail)
//   column busy reference  busy waiting for a column draw's median: its p99
//                        is the machine's own tail (other processes)
//   full redraw window   every pixel again with a 30-minute span, the canvas
//                        of the 1920x1080 window (ladder and tape beside it)
//   full redraw 1920     the same on a 1920x1080 canvas
//   full reference       one putImageData of a 1920x1080 buffer (the copy a
//                        full redraw cannot avoid)
//   (heat), (overlay), (circles)  a full redraw's parts: the cells, the
//                        lines with the circles, the circles alone
//
// With the figures: the JS heap and array buffers with the full history, and
// the resident size of the renderer.
//
// Goals: column draw p99 under 2 ms; full redraw at 1920x1080 with 30 minutes
// under 50 ms. Prints figures only.
//
// Run: bench/page/run.sh installs the page tests' node_modules on first use;
// then node bench/page/heatmap_bench.mjs. ITERATIONS=n overrides the column
// sample count.
import fs from 'node:fs';
import os from 'node:os';
import { startServer, launchBrowser, newDriver } from '../../kestrix-gui/tests/page/harness.mjs';

// Resident MB of the Chromium processes below this process (the browser
// this run launched and its children), and of its renderers alone.
function chromiumRss() {
  const parent = new Map();
  const info = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      parent.set(Number(d), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
      const rssPages = Number(fs.readFileSync(`/proc/${d}/statm`, 'utf8').split(' ')[1]);
      info.set(Number(d), { rss: rssPages * 4096 / 1e6, cmd: fs.readFileSync(`/proc/${d}/cmdline`, 'utf8') });
    } catch { /* gone */ }
  }
  const mine = (pid) => {
    for (let p = pid; p > 1; p = parent.get(p)) if (p === process.pid) return true;
    return false;
  };
  let total = 0;
  let renderer = 0;
  for (const [pid, { rss, cmd }] of info) {
    if (pid === process.pid || !mine(pid) || !cmd.includes('chrom')) continue;
    total += rss;
    if (cmd.includes('--type=renderer')) renderer += rss;
  }
  return { total, renderer };
}

const ITERATIONS = Number(process.env.ITERATIONS || 1000);
const FULL_ITERATIONS = 20;

const server = await startServer(undefined, {
  'Cross-Origin-Opener-Policy': 'same-origin',
  'Cross-Origin-Embedder-Policy': 'require-corp',
});
const browser = await launchBrowser();
try {
  const driver = await newDriver(browser);
  await driver.page.setViewportSize({ width: 1920, height: 1080 });
  await driver.load(server, {
    replies: { get_prefs: { resolve: { heatmap: true, big_print_size: 0, tape_min_size: 0 } } },
  });
  const page = driver.page;
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

  const rssEmpty = chromiumRss(); // the page loaded, no history yet
  const result = await page.evaluate(({ iterations, fullIterations }) => {
    // The paint module's inner steps (its benchHooks): the lines have a
    // layer of their own since the circles went under them, so the overlay
    // step takes both targets where the module has both.
    const hooks = benchHooks;
    const overlayTargets = hooks.linesTarget ? [hooks.overlayTarget, hooks.linesTarget] : [hooks.overlayTarget];
    const stackContexts = () => Array.from(document.querySelectorAll('#heatmap-stack canvas'), (c) => c.getContext('2d'));
    const LEVELS = 200;
    const t0 = Date.now() - 30 * 60 * 1000;
    let rnd = 12345;
    const rand = () => ((rnd = (rnd * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff);
    const col = {
      time: 0, best_bid: 0, best_ask: 0,
      bid_prices: new Array(LEVELS), bid_sizes: new Array(LEVELS),
      ask_prices: new Array(LEVELS), ask_sizes: new Array(LEVELS),
    };
    let mid = 25.0;
    const fill = (t) => {
      mid += (rand() - 0.5) * 0.004;
      const bid = Math.round(mid * 100) / 100;
      col.time = t;
      col.best_bid = bid;
      col.best_ask = +(bid + 0.01).toFixed(2);
      for (let i = 0; i < LEVELS; i++) {
        col.bid_prices[i] = +(bid - i * 0.01).toFixed(2);
        col.ask_prices[i] = +(bid + 0.01 + i * 0.01).toFixed(2);
        col.bid_sizes[i] = 100 + Math.floor(rand() * 3000) + (i % 25 === 7 ? 40000 : 0);
        col.ask_sizes[i] = 100 + Math.floor(rand() * 3000) + (i % 31 === 11 ? 50000 : 0);
      }
    };
    const trade = { time: '', price: 0, size: 0, exchange: 'NSDQ' };
    const prints = (t, n) => {
      for (let k = 0; k < n; k++) {
        trade.price = rand() < 0.5 ? col.best_bid : col.best_ask;
        trade.size = 100 * (1 + Math.floor(rand() * rand() * 40));
        // The tape's own rule is the module's; a fixed 2,000 shares marks
        // about the same few in a hundred as big.
        pushTrade(trade, t - 100 + k * 4, trade.size >= 2000);
      }
    };
    const built = performance.now();
    for (let i = 0; i < 18000; i++) {
      fill(t0 + i * 100);
      pushColumn(col, t0 + i * 100);
      prints(t0 + i * 100, 25);
    }
    const buildMs = performance.now() - built;
    let t = t0 + 18000 * 100;

    const stats = (samples) => {
      samples.sort();
      const at = (q) => samples[Math.min(samples.length - 1, Math.floor(q * samples.length))];
      return { min: samples[0], median: at(0.5), p99: at(0.99), max: samples[samples.length - 1] };
    };
    const out = { isolated: self.crossOriginIsolated, figures: {}, sizes: {} };

    // Incremental column draws at the default 5-minute span.
    sizeCanvases();
    view.spanMs = 5 * 60 * 1000;
    view.follow = true;
    fullRedraw();
    out.sizes.window = [view.w, view.h];
    const columnSamples = new Float64Array(iterations);
    for (let i = -100; i < iterations; i++) {
      fill(t);
      pushColumn(col, t);
      prints(t, 25);
      // Keep the price in the middle so that the dead band never forces a full repaint.
      const start = performance.now();
      drawIncrement();
      const ms = performance.now() - start;
      if (i >= 0) columnSamples[i] = ms;
      t += 100;
    }
    out.figures['column draw'] = stats(columnSamples);
    // The same with the canvas work done before the clock stops (a 1x1 read
    // of each canvas waits for it): what the draw costs, where the figure
    // above is the JavaScript alone and its p99 the recorded drawing flushed
    // now and then.
    const flushedSamples = new Float64Array(iterations);
    const flush = () => {
      for (const ctx of [...stackContexts(), view.profileCtx]) ctx.getImageData(0, 0, 1, 1);
    };
    for (let i = -20; i < iterations; i++) {
      fill(t);
      pushColumn(col, t);
      prints(t, 25);
      flush();
      const start = performance.now();
      drawIncrement();
      flush();
      if (i >= 0) flushedSamples[i] = performance.now() - start;
      t += 100;
    }
    out.figures['column draw flushed'] = stats(flushedSamples);
    const refSamples = new Float64Array(iterations);
    for (let i = 0; i < iterations; i++) {
      const start = performance.now();
      for (const ctx of [view.heatCtx, view.overlayCtx]) {
        ctx.globalCompositeOperation = 'copy';
        ctx.drawImage(ctx.canvas, -1, 0);
        ctx.globalCompositeOperation = 'source-over';
      }
      view.heatCtx.getImageData(0, 0, 1, 1); // wait for the canvas work, as the draw's putImageData does
      refSamples[i] = performance.now() - start;
    }
    out.figures['column reference'] = stats(refSamples);
    // Busy waiting alone, as long as a column draw's median: its p99 is the
    // machine's own tail (other processes taking the core while it runs),
    // which no draw can beat.
    const target = out.figures['column draw'].median;
    const busySamples = new Float64Array(iterations);
    for (let i = 0; i < iterations; i++) {
      const start = performance.now();
      let now = start;
      while (now - start < target) now = performance.now();
      busySamples[i] = now - start;
    }
    out.figures['column busy reference'] = stats(busySamples);

    const fullCase = (name) => {
      view.spanMs = 30 * 60 * 1000;
      const samples = new Float64Array(fullIterations);
      fullRedraw();
      for (let i = 0; i < fullIterations; i++) {
        const start = performance.now();
        fullRedraw();
        view.heatCtx.getImageData(0, 0, 1, 1);
        samples[i] = performance.now() - start;
      }
      out.figures[name] = stats(samples);
      // Its two parts: the heat cells alone, the lines and circles alone.
      const heatOnly = new Float64Array(fullIterations);
      const overlayOnly = new Float64Array(fullIterations);
      const circlesOnly = new Float64Array(fullIterations);
      for (let i = 0; i < fullIterations; i++) {
        let start = performance.now();
        hooks.paintHeatColumns(view.heatWords, view.w, 0, view.w);
        view.heatCtx.putImageData(view.heatImage, 0, 0);
        view.heatCtx.getImageData(0, 0, 1, 1);
        heatOnly[i] = performance.now() - start;
        start = performance.now();
        view.overlayWords.fill(0);
        hooks.paintOverlay(...overlayTargets, 0, view.w, tradeIndexFrom(view.right - view.spanMs - 30000), view.overlayWords);
        view.overlayCtx.getImageData(0, 0, 1, 1);
        overlayOnly[i] = performance.now() - start;
        start = performance.now();
        hooks.paintTrades(hooks.overlayTarget, tradeIndexFrom(view.right - view.spanMs - 30000), true, view.w - hooks.COMMIT_MARGIN_PX);
        circlesOnly[i] = performance.now() - start;
      }
      out.figures[name + ' (heat)'] = stats(heatOnly);
      out.figures[name + ' (overlay)'] = stats(overlayOnly);
      out.figures[name + ' (circles)'] = stats(circlesOnly);
    };
    fullCase('full redraw window');
    // A 1920x1080 canvas.
    for (const c of document.querySelectorAll('#heatmap-stack canvas.heat-tile')) {
      c.width = 1920;
      c.height = 1080;
    }
    view.w = 1920;
    view.h = 1080;
    view.strip = null;
    fullCase('full redraw 1920');
    out.sizes.full = [view.w, view.h];
    const img = view.heatCtx.createImageData(1920, 1080);
    const fullRef = new Float64Array(fullIterations);
    for (let i = 0; i < fullIterations; i++) {
      const start = performance.now();
      new Uint32Array(img.data.buffer).fill(HEAT_BG_WORD + i);
      view.heatCtx.putImageData(img, 0, 0);
      view.heatCtx.getImageData(0, 0, 1, 1);
      fullRef[i] = performance.now() - start;
    }
    out.figures['full reference'] = stats(fullRef);

    let bytes = 0;
    for (const c of heat.chunks) {
      for (const k of ['t', 'bid', 'ask', 'off', 'nb', 'keys', 'sizes']) bytes += c[k].byteLength;
    }
    let tradeBytes = 0;
    for (const k of ['t', 'price', 'size', 'side', 'big', 'venue']) tradeBytes += heat.tr[k].byteLength;
    tradeBytes += heat.tr.time.length * 8; // one reference a print
    out.columns = heatColumns();
    out.trades = heat.tr.count;
    out.historyMB = bytes / 1e6;
    out.tradeMB = tradeBytes / 1e6;
    out.buildMs = buildMs;
    return out;
  }, { iterations: ITERATIONS, fullIterations: FULL_ITERATIONS });

  // Memory with the full history: the page's JS heap and its typed arrays'
  // backing stores (V8's own count), and the resident size of the Chromium
  // processes of this run (browser, renderer, GPU and utility processes).
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  const heapUse = await cdp.send('Runtime.getHeapUsage');
  const rss = chromiumRss();

  console.log(`heatmap page benchmark: Chromium ${browser.version()}, fine timer: ${result.isolated}`);
  console.log(`memory after GC: JS heap ${(heapUse.usedSize / 1e6).toFixed(1)} MB used of ${(heapUse.totalSize / 1e6).toFixed(1)}, ` +
    `array buffers ${((heapUse.backingStorageSize || 0) / 1e6).toFixed(1)} MB; ` +
    `renderer RSS ${rss.renderer.toFixed(1)} MB (${rssEmpty.renderer.toFixed(1)} MB before the history and the draws), ` +
    `all of this run's Chromium processes ${rss.total.toFixed(1)} MB`);
  console.log(`history: ${result.columns} columns (200 levels a side) = ${result.historyMB.toFixed(1)} MB of typed arrays, ` +
    `${result.trades} prints = ${result.tradeMB.toFixed(1)} MB; filled in ${result.buildMs.toFixed(0)} ms`);
  console.log(`canvas: window 1920x1080 gives ${result.sizes.window.join('x')}; full case ${result.sizes.full.join('x')}`);
  console.log(`load average ${os.loadavg().map((l) => l.toFixed(1)).join(' ')} on ${os.availableParallelism()} cores`);
  console.log('case                    min ms  median ms    p99 ms    max ms   median vs its reference');
  for (const [name, f] of Object.entries(result.figures)) {
    const ref = result.figures[name.startsWith('column') ? 'column reference' : 'full reference'].median;
    const col = (x) => x.toFixed(3).padStart(9);
    console.log(`${name.padEnd(20)} ${col(f.min)} ${col(f.median)} ${col(f.p99)} ${col(f.max)}   ${(f.median / ref).toFixed(2)}x`);
  }
  const c = result.figures['column draw'];
  const f = result.figures['full redraw 1920'];
  const busy = result.figures['column busy reference'];
  const flushed = result.figures['column draw flushed'];
  console.log(`column draw p99 ${c.p99.toFixed(3)} ms, with its canvas work ${flushed.p99.toFixed(3)} ms (goal < 2 ms): ` +
    `${flushed.p99 < 2 ? 'met' : 'NOT met'}; busy waiting as long has p99 ${busy.p99.toFixed(3)} ms on this machine now`);
  console.log(`full redraw 1920x1080, 30 min: median ${f.median.toFixed(1)} ms, max ${f.max.toFixed(1)} ms (goal < 50 ms): ${f.max < 50 ? 'met' : (f.median < 50 ? 'met at the median' : 'NOT met')}`);
} finally {
  await browser.close();
  await server.close();
}
