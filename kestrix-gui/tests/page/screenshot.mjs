// Renders the page with a realistic made-up market in headless Chromium and
// saves a screenshot of the 760 x 450 window.
//
//   node screenshot.mjs [output.png]     (default: docs/page-preview.png)
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startServer, launchBrowser, newDriver, depthPayload } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const output = path.resolve(process.argv[2] || path.join(here, '../../../docs/page-preview.png'));

const VENUES = ['NSDQ', 'ARCA', 'BATS', 'EDGX', 'IEX', 'MEMX', 'NYSE', ''];

function ladderSide(best, step, sign, seed) {
  return Array.from({ length: 20 }, (_, i) => {
    const count = 1 + ((i * 5 + seed) % 4);
    const exchanges = Array.from({ length: count }, (_, v) => [
      VENUES[(i * 3 + v * 5 + seed) % VENUES.length],
      100 * (1 + ((i * 7 + v * 11 + seed) % 23)),
    ]);
    return {
      price: Math.round((best + sign * i * step) * 10000) / 10000,
      total_size: exchanges.reduce((s, e) => s + e[1], 0),
      exchanges,
    };
  });
}

const server = await startServer();
const browser = await launchBrowser();
try {
  const driver = await newDriver(browser);
  await driver.load(server, {
    state: {
      symbol: 'ABAT',
      connected: true,
      depth: 20,
      company_info: { long_name: 'American Battery Technology Co', industry: 'Industrials', category: 'Waste Management' },
    },
  });
  const page = driver.page;
  await driver.fire('connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol: 'quic' });
  await driver.fire('depth-status', 'Depth feed: NSDQ TotalView + ARCA Book (consolidated)');
  await driver.fire('luld-connection-status', { connected: true });
  await page.check('#luld-checkbox');
  await driver.fire('luld-update', { symbol: 'ABAT', limit_up: 4.62, limit_down: 3.78, indicator: null });

  const bids = ladderSide(4.18, 0.01, -1, 1);
  const asks = ladderSide(4.19, 0.01, 1, 2);
  await driver.fire('depth-update', depthPayload({
    bids, asks, best_bid: 4.18, best_ask: 4.19, spread: 0.01, update_count: 48213,
    pressure: 1.12, pressure_z: 1.46, cum100: 0.84, cum20: -0.27, cum5: -0.63,
    upticks: 9, downticks: 4, total_volume: 3284117, vwap: 4.2037,
  }));

  let price = 4.18;
  const moves = [0, 0.01, 0, -0.01, -0.01, 0.01, 0.01, 0, 0.01, -0.01, 0, 0.01, 0.01, -0.01, 0, 0.01, -0.01, 0, 0, 0.01, -0.01, -0.01, 0.01, 0.01, 0];
  for (let i = 0; i < moves.length; i++) {
    price = Math.round((price + moves[i]) * 100) / 100;
    const s = 14 + i * 3;
    await driver.fire('trade-update', {
      time: `15:42:${String(s % 60).padStart(2, '0')}`,
      price,
      size: 100 * (1 + ((i * 7) % 13)),
      exchange: VENUES[(i * 3) % (VENUES.length - 1)],
    });
  }
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await page.screenshot({ path: output });
  console.log('wrote', output);
} finally {
  await browser.close();
  await server.close();
}
