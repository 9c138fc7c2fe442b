// The depth ladder: one sub-row per venue, colours by position, empty and
// uneven sides, relay texts shown as text, one replacement per update.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, depthPayload, level } from './harness.mjs';

let env;
before(async () => { env = await setup(); });
after(async () => { await env.teardown(); });

const SEP = '\u2502';
const CELL_CLASSES = ['bid-size', '', 'bid-price', '', 'ask-price', '', 'ask-size'];

function texts(rows) {
  return rows.map((r) => r.cells.map((c) => c.text));
}

const CASES = [
  {
    name: 'one venue a side',
    bids: [level(10.5, [['NSDQ', 200]])],
    asks: [level(10.52, [['ARCA', 300]])],
    rows: [['200', 'NSDQ', '10.50', SEP, '10.52', 'ARCA', '300']],
    colors: ['price-color-0'],
  },
  {
    name: 'three bid venues against one ask venue',
    bids: [level(0.5, [['NSDQ', 100], ['ARCA', 50], ['EDGX', 7]])],
    asks: [level(0.5012, [['BATS', 1000]])],
    rows: [
      ['100', 'NSDQ', '0.5000', SEP, '0.5012', 'BATS', '1000'],
      ['50', 'ARCA', '', SEP, '', '', ''],
      ['7', 'EDGX', '', SEP, '', '', ''],
    ],
    colors: ['price-color-0', 'price-color-0', 'price-color-0'],
  },
  {
    name: 'a venue with an empty name shows L1',
    bids: [level(20, [['', 500], ['IEX', 1]])],
    asks: [level(20.01, [['', 400]])],
    rows: [
      ['500', 'L1', '20.00', SEP, '20.01', 'L1', '400'],
      ['1', 'IEX', '', SEP, '', '', ''],
    ],
    colors: ['price-color-0', 'price-color-0'],
  },
  {
    name: 'a level with no venues still gets one row',
    bids: [level(5, [])],
    asks: [level(5.05, [])],
    rows: [['', '', '5.00', SEP, '5.05', '', '']],
    colors: ['price-color-0'],
  },
  {
    name: 'more ask levels than bid levels',
    bids: [level(9.99, [['NSDQ', 1]])],
    asks: [level(10, [['NSDQ', 2]]), level(10.01, [['ARCA', 3], ['BATS', 4]])],
    rows: [
      ['1', 'NSDQ', '9.99', SEP, '10.00', 'NSDQ', '2'],
      ['', '', '', SEP, '10.01', 'ARCA', '3'],
      ['', '', '', SEP, '', 'BATS', '4'],
    ],
    colors: ['price-color-0', 'price-color-1', 'price-color-1'],
  },
  {
    name: 'bids only',
    bids: [level(3, [['NSDQ', 10]]), level(2.99, [['ARCA', 20]])],
    asks: [],
    rows: [
      ['10', 'NSDQ', '3.00', SEP, '', '', ''],
      ['20', 'ARCA', '2.99', SEP, '', '', ''],
    ],
    colors: ['price-color-0', 'price-color-1'],
  },
  {
    name: 'two empty lists empty the ladder',
    bids: [],
    asks: [],
    rows: [],
    colors: [],
  },
];

test('ladder rows, cells and colour classes', async () => {
  const p = await env.open();
  for (const c of CASES) {
    await p.fire('depth-update', depthPayload({ bids: c.bids, asks: c.asks }));
    const rows = await p.rows('#book-body');
    assert.deepEqual(texts(rows), c.rows, c.name);
    assert.deepEqual(rows.map((r) => r.cls), c.colors, c.name);
    for (const r of rows) assert.deepEqual(r.cells.map((x) => x.cls), CELL_CLASSES, c.name);
  }
});

test('colour follows the position modulo six, not the price', async () => {
  const p = await env.open();
  const bids = Array.from({ length: 8 }, (_, i) => level(100 - i, [['NSDQ', i + 1]]));
  const asks = Array.from({ length: 8 }, (_, i) => level(101 + i, [['ARCA', i + 1], ['BATS', 1]]));
  await p.fire('depth-update', depthPayload({ bids, asks }));
  const rows = await p.rows('#book-body');
  assert.equal(rows.length, 16);
  const want = [0, 1, 2, 3, 4, 5, 0, 1].flatMap((n) => [`price-color-${n}`, `price-color-${n}`]);
  assert.deepEqual(rows.map((r) => r.cls), want);

  // The old best bid moves to position 1 and takes its colour.
  await p.fire('depth-update', depthPayload({ bids: [level(100.5, [['IEX', 1]]), ...bids.slice(0, 1)], asks: [] }));
  const moved = await p.rows('#book-body');
  assert.deepEqual(moved.map((r) => [r.cls, r.cells[2].text]), [['price-color-0', '100.50'], ['price-color-1', '100.00']]);
});

test('ladder colours: black text on the position colour, grey venue names', async () => {
  const p = await env.open();
  const bids = Array.from({ length: 6 }, (_, i) => level(50 - i, [['NSDQ', 1]]));
  await p.fire('depth-update', depthPayload({ bids, asks: bids }));
  const got = await p.page.evaluate(() => Array.from(document.querySelectorAll('#book-body tr'), (r) => {
    const cs = (c) => getComputedStyle(r.cells[c]);
    return {
      bg: cs(0).backgroundColor,
      price: cs(2).color,
      size: cs(6).color,
      venue: [cs(1).color, cs(1).fontSize],
      sep: [cs(3).color, cs(3).textAlign],
      align: [cs(0).textAlign, cs(2).textAlign, cs(4).textAlign, cs(6).textAlign],
      line: [cs(0).lineHeight, cs(0).whiteSpace],
    };
  }));
  const backgrounds = ['rgb(47, 151, 85)', 'rgb(56, 94, 199)', 'rgb(199, 170, 37)',
    'rgb(160, 56, 151)', 'rgb(37, 161, 179)', 'rgb(199, 94, 47)'];
  assert.deepEqual(got.map((g) => g.bg), backgrounds);
  for (const g of got) {
    assert.equal(g.price, 'rgb(0, 0, 0)');
    assert.equal(g.size, 'rgb(0, 0, 0)');
    assert.deepEqual(g.venue, ['rgb(85, 85, 85)', '11px']);
    assert.deepEqual(g.sep, ['rgb(153, 153, 153)', 'center']);
    assert.deepEqual(g.align, ['right', 'right', 'left', 'left']);
    assert.deepEqual(g.line, ['15px', 'nowrap']);
  }
});

test('relay venue names holding markup are shown as text', async () => {
  const p = await env.open();
  const evil = '<img src=x id=pwn onerror="window.__pwned=1">';
  await p.fire('depth-update', depthPayload({ bids: [level(1, [[evil, 5]])], asks: [level(1.01, [['<b>X</b>', 6]])] }));
  const rows = await p.rows('#book-body');
  assert.equal(rows[0].cells[1].text, evil);
  assert.equal(rows[0].cells[5].text, '<b>X</b>');
  assert.equal(await p.page.locator('#book-body img, #book-body b').count(), 0);
  assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
});

test('each update replaces the ladder body in one mutation', async () => {
  const p = await env.open();
  await p.fire('depth-update', depthPayload({ bids: [level(1, [['A', 1]])], asks: [] }));
  await p.page.evaluate(() => {
    window.__mutations = [];
    new MutationObserver((records) => window.__mutations.push(...records.map((r) => ({
      target: r.target.id, added: r.addedNodes.length, removed: r.removedNodes.length,
    })))).observe(document.getElementById('book-body'), { childList: true, subtree: true, characterData: true });
  });
  const bids = Array.from({ length: 20 }, (_, i) => level(50 - i / 100, [['A', 1], ['B', 2]]));
  await p.fire('depth-update', depthPayload({ bids, asks: bids }));
  await p.flush();
  const records = await p.page.evaluate(() => window.__mutations);
  assert.deepEqual(records, [{ target: 'book-body', added: 40, removed: 1 }]);

  // Later redraws reuse rows taken off the page: still one mutation of the
  // body, and no row keeps a text of the ladder it showed before.
  for (const venues of [[['C', 3]], [['A', 1], ['B', 2]], []]) {
    await p.page.evaluate(() => { window.__mutations = []; });
    const next = Array.from({ length: 20 }, (_, i) => level(60 - i / 100, venues));
    await p.fire('depth-update', depthPayload({ bids: next, asks: [] }));
    await p.flush();
    const rowsPerLevel = Math.max(venues.length, 1);
    const before = await p.page.evaluate(() => window.__mutations);
    assert.equal(before.length, 1);
    assert.equal(before[0].added, 20 * rowsPerLevel);
    const rows = texts(await p.rows('#book-body'));
    assert.equal(rows.length, 20 * rowsPerLevel);
    rows.forEach((r, k) => {
      const v = venues[k % rowsPerLevel];
      const price = k % rowsPerLevel === 0 ? (60 - Math.floor(k / rowsPerLevel) / 100).toFixed(2) : '';
      assert.deepEqual(r, [v ? String(v[1]) : '', v ? v[0] : '', price, SEP, '', '', '']);
    });
  }
});

test('a ladder of the same rows changes only the texts that differ, in place', async () => {
  const p = await env.open();
  const book = (bidSize, askVenue, price) => depthPayload({
    bids: [level(price, [['NSDQ', bidSize], ['ARCA', 100]]), level(price - 0.01, [['EDGX', 300]])],
    asks: [level(price + 0.01, [[askVenue, 200]]), level(price + 0.02, [['BATS', 400], ['IEX', 50]])],
  });
  await p.fire('depth-update', book(500, 'ARCA', 10));
  await p.page.evaluate(() => {
    window.__mutations = [];
    window.__rowsBefore = Array.from(document.getElementById('book-body').rows);
    new MutationObserver((records) => window.__mutations.push(...records.map((r) => ({
      type: r.type, text: r.type === 'characterData' ? r.target.data : null,
      cell: r.type === 'characterData' ? r.target.parentNode.cellIndex : null,
      row: r.type === 'characterData' ? r.target.parentNode.parentNode.sectionRowIndex : null,
    })))).observe(document.getElementById('book-body'), { childList: true, subtree: true, characterData: true, attributes: true });
  });
  // [bid size, ask venue, price, the cells that change as [row, cell, text]]:
  // a size, a venue, then every price of the ladder (the rows keep their shape).
  const STEPS = [
    [700, 'ARCA', 10, [[0, 0, '700']]],
    [700, 'MEMX', 10, [[0, 5, 'MEMX']]],
    [700, 'MEMX', 11, [[0, 2, '11.00'], [0, 4, '11.01'], [2, 2, '10.99'], [2, 4, '11.02']]],
  ];
  for (const [bidSize, askVenue, price, changes] of STEPS) {
    await p.page.evaluate(() => { window.__mutations = []; });
    await p.fire('depth-update', book(bidSize, askVenue, price));
    await p.flush();
    const got = await p.page.evaluate(() => ({
      mutations: window.__mutations,
      sameRows: Array.from(document.getElementById('book-body').rows).every((r, i) => r === window.__rowsBefore[i]),
    }));
    assert.deepEqual(got.mutations.map((m) => [m.row, m.cell, m.text]), changes, JSON.stringify(got.mutations));
    assert.ok(got.mutations.every((m) => m.type === 'characterData'));
    assert.equal(got.sameRows, true);
  }
  assert.deepEqual(texts(await p.rows('#book-body')), [
    ['700', 'NSDQ', '11.00', SEP, '11.01', 'MEMX', '200'],
    ['100', 'ARCA', '', SEP, '', '', ''],
    ['300', 'EDGX', '10.99', SEP, '11.02', 'BATS', '400'],
    ['', '', '', SEP, '', 'IEX', '50'],
  ]);
});

test('a depth-update keeps the full lists for a later depth change', async () => {
  const p = await env.open({ state: { depth: 12 } });
  const bids = Array.from({ length: 12 }, (_, i) => level(40 - i, [['A', i]]));
  await p.fire('depth-update', depthPayload({ bids, asks: [] }));
  assert.equal((await p.rows('#book-body')).length, 12);
  assert.equal(await p.page.evaluate(() => lastBids.length), 12);
  assert.equal(await p.page.evaluate(() => lastAsks.length), 0);
});

test('malformed payloads neither throw nor show NaN', async () => {
  const p = await env.open();
  const bad = [
    ['depth-update', null],
    ['depth-update', 'text'],
    ['depth-update', { bids: 'x', asks: null, best_bid: 'a', spread: {}, update_count: null }],
    ['depth-update', depthPayload({ bids: [null, { price: null }, { price: 2, exchanges: [null, 5, ['A']] }], asks: [{}] })],
    ['trade-update', null],
    ['trade-update', { time: null, price: null, size: null, exchange: null }],
    ['company-info', null],
    ['company-info', { long_name: null, industry: 7 }],
    ['connection-status', null],
    ['luld-update', {}],
    ['luld-connection-status', null],
    ['depth-status', { text: 'x' }],
  ];
  for (const [event, payload] of bad) await p.fire(event, payload);
  assert.deepEqual(p.pageErrors, []);
  const shown = await p.page.evaluate(() => document.body.innerText);
  assert.doesNotMatch(shown, /NaN|undefined|null|\[object/);
});
