// Reports of the examples opened in headless Chromium and read as a person
// would, through the page's elements and the data it drew: the status words
// as lanes of named states, each block's outputs in panes by meaning, the
// frame table against the bus log, names and hex on hover, zoom and pan
// shared by every chart, and no console error or request off the page.
'use strict';

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, describe, test } = require('node:test');
const b = require('./browser.js');

const models = path.join(__dirname, '..', 'models');
const log_fields = ['time', 'channel', 'dir', 'id', 'type', 'length', 'data'];

// Runs the model with a trace, a bus log and its report at the end.
function run_with_report(model, name) {
  const csv = name + '.csv', log = name + '.log', html = name + '.html';
  b.run_tarnsim('run', model, '--out', csv, '--bus-log', log, '--report', html);
  return { csv: path.join(b.scratch, csv), log: path.join(b.scratch, log), html: path.join(b.scratch, html) };
}

// Runs the model with a trace and bus log and makes its report from them.
function report_of(model, name) {
  const csv = name + '.csv', log = name + '.log', html = name + '.html';
  b.run_tarnsim('run', model, '--out', csv, '--bus-log', log);
  b.run_tarnsim('report', csv, '--bus-log', log, '--model', model, '--out', html);
  return { csv: path.join(b.scratch, csv), log: path.join(b.scratch, log), html: path.join(b.scratch, html) };
}

function write(name, text) {
  const file = path.join(b.scratch, name);
  fs.writeFileSync(file, text);
  return file;
}

// What each output of tarn's blocks is, as the README's block table says;
// every other block of tarn's answers its status word at output 0 only.
const tarn_outputs = { tarn_fetch: ['status', 'identifier', 'type', 'length', 'data'] };
const builtin_outputs = { constant: 'value', sequence: 'value', counter: 'count' };
const group_of = { identifier: 'identifier', type: 'type-length', length: 'type-length', data: 'data' };
const group_order = ['identifier', 'type-length', 'data', 'values'];

// The charts a trace's columns should give: a lane for each adapter block's
// status word, then each block's other outputs by meaning.
function expected_charts(csv, model) {
  const types = new Map(b.model_blocks(model).map((x) => [x.name, x.type]));
  const header = fs.readFileSync(csv, 'utf8').split('\n')[0].split(',').slice(1);
  const status = [];
  const blocks = new Map();
  for (const column of header) {
    const [, block, port, element] = /^(.*):(\d+)(?:\[(\d+)\])?$/.exec(column);
    const type = types.get(block);
    const meaning = type.startsWith('tarn_') ? (tarn_outputs[type] || ['status'])[Number(port)] : null;
    if (meaning === 'status') {
      status.push(block);
      continue;
    }
    const name = meaning || builtin_outputs[type];
    const label = element === undefined ? name : name + ' ' + element;
    const group = group_of[meaning] || 'values';
    if (!blocks.has(block)) blocks.set(block, new Map());
    const groups = blocks.get(block);
    if (!groups.has(group)) groups.set(group, []);
    groups.get(group).push(label);
  }
  const out = status.length ? [{ figure: 'status', panes: [{ group: 'status', labels: status }] }] : [];
  for (const [block, groups] of blocks)
    out.push({ figure: block, panes: group_order.filter((g) => groups.has(g)).map((g) => ({ group: g,
      labels: groups.get(g) })) });
  return out;
}

// A status word's names, as tarnsim status gives them.
const names_cache = new Map();
function status_names(value) {
  if (!names_cache.has(value)) {
    const word = (Number(value) >>> 0).toString();
    const text = execFileSync(b.tarnsim, ['status', word], { encoding: 'utf8' });
    const names = [...text.matchAll(/^ +0x[0-9A-F]{8} +(\S+)/gm)].map((m) => m[1]);
    names_cache.set(value, names.join('|'));
  }
  return names_cache.get(value);
}

// A column's runs of one value: the segments a lane must draw.
function runs(values, name_of) {
  const out = [];
  values.forEach((v, step) => {
    if (out.length && out[out.length - 1].value === v) out[out.length - 1].last = step;
    else out.push({ first: step, last: step, value: v, name: name_of(v) });
  });
  return out;
}

function hex(v, digits) {
  return v.toString(16).toUpperCase().padStart(digits, '0');
}

let browser;
before(async () => { browser = await b.launch(); });
after(async () => { if (browser) await browser.close(); });

describe('every example', () => {
  const names = fs.readdirSync(b.examples).filter((f) => f.endsWith('.toml')).map((f) => f.slice(0, -5)).sort();
  test('there are examples', () => assert.ok(names.length > 0));
  for (const name of names) {
    test(name + ': its outputs in panes by meaning, the frames, no error and no request', async () => {
      const model = path.join(b.examples, name + '.toml');
      const files = run_with_report(model, name);
      const { page, problems } = await b.open(browser, files.html);
      try {
        assert.deepEqual(await b.charts(page), expected_charts(files.csv, model));
        assert.deepEqual(b.pick(await b.table_rows(page), log_fields), b.pick(b.log_rows(files.log), log_fields));
        // The pointer is a vertical line only: no horizontal one across any chart.
        assert.equal(await page.$$eval('.u-cursor-y', (e) => e.length), 0);
        await b.screenshot(page, name);
        assert.deepEqual(problems.errors, []);
        assert.deepEqual(problems.requests, []);
      } finally {
        await page.close();
      }
    });
  }
});

describe('status lanes', () => {
  // Each adapter block's lane against its golden trace's status words: a
  // segment for each run of one word, from its first step to its last,
  // named as tarnsim status names the word.
  for (const name of ['faults', 'bus_errors']) {
    test(name + ': a segment per run of one status word, named by the status table', async () => {
      const model = path.join(b.examples, name + '.toml');
      const files = report_of(model, name + '-lanes');
      const golden = b.csv_columns(path.join(b.examples, name + '.csv'));
      const { page, problems } = await b.open(browser, files.html);
      try {
        const types = new Map(b.model_blocks(model).map((x) => [x.name, x.type]));
        const expected = [...golden.keys()].filter((c) => c.endsWith(':0') && types.get(c.slice(0, -2)).startsWith('tarn_'))
          .map((c) => ({ column: c, label: c.slice(0, -2), segments: runs(golden.get(c), status_names) }));
        const shown = await b.lanes(page, '#status-lanes');
        assert.deepEqual(shown.map((l) => ({ column: l.column, label: l.label,
          segments: l.segments.map(({ first, last, value, name: n }) => ({ first, last, value, name: n })) })), expected);
        assert.ok(expected.some((l) => l.segments.length > 2), 'the example changes status words');
        assert.deepEqual(problems.errors, []);
      } finally {
        await page.close();
      }
    });
  }

  test('a word of several bits is striped and named by each, bit 31 set included', async () => {
    const model = write('probe.toml', 'steps = 2\n[[block]]\nname = "ch"\ntype = "constant"\nvalue = 81\n' +
      '[[block]]\nname = "probe"\ntype = "tarn_probe"\ninputs = ["ch"]\nlog = true\n');
    write('several.csv', 'time,probe:0\n0,-2147483646\n0.02,-2147483646\n0.04,196608\n0.06,0\n');
    b.run_tarnsim('report', 'several.csv', '--model', model);
    const { page, problems } = await b.open(browser, path.join(b.scratch, 'several.html'));
    try {
      const [lane] = await b.lanes(page, '#status-lanes');
      assert.deepEqual(lane.segments.map(({ first, last, name, several }) => ({ first, last, name, several })), [
        { first: 0, last: 1, name: 'CAN_OVERRUN|0x80000000', several: true },
        { first: 2, last: 2, name: 'CAN_BUS_WARNING|CAN_BUS_PASSIVE', several: true },
        { first: 3, last: 3, name: 'CAN_OK', several: false },
      ]);
      assert.match(await b.hover(page, '#status-lanes', 0.1), /probe = -2147483646 0x80000002 CAN_OVERRUN\|0x80000000/);
      assert.match(await b.hover(page, '#status-lanes', 0.6), /probe = 196608 0x00030000 CAN_BUS_WARNING\|CAN_BUS_PASSIVE/);
      assert.match(await page.$eval('#summary', (e) => e.innerText), /0x80000002 \(2147483650\)\tCAN_OVERRUN\|0x80000000\t2/);
      assert.deepEqual(problems.errors, []);
    } finally {
      await page.close();
    }
  });
});

describe('the loopback report', () => {
  let files, page, problems;
  before(async () => {
    files = report_of(path.join(b.examples, 'loopback.toml'), 'loopback-hover');
    ({ page, problems } = await b.open(browser, files.html));
  });
  after(async () => {
    await page.close();
    assert.deepEqual(problems.errors, []);
  });

  test('tarn_fetch: its status a lane, then identifier, type and length, and the data bytes, each pane named', async () => {
    const charts = await b.charts(page);
    assert.deepEqual(charts.find((c) => c.figure === 'status').panes[0].labels, ['open81', 'open82', 'send', 'fetch']);
    assert.deepEqual(charts.find((c) => c.figure === 'fetch').panes, [
      { group: 'identifier', labels: ['identifier'] },
      { group: 'type-length', labels: ['type', 'length'] },
      { group: 'data', labels: ['data 0', 'data 1', 'data 2', 'data 3', 'data 4', 'data 5', 'data 6', 'data 7'] },
    ]);
    // The identifier's axis in hex, whole identifiers only.
    const ticks = (await page.$eval('figure.chart[data-block="fetch"] .pane[data-group="identifier"]',
      (e) => e.getAttribute('data-ticks'))).split(' ').filter((t) => t);
    assert.ok(ticks.includes('0x123'), ticks.join(' '));
    for (const t of ticks) assert.match(t, /^0x[0-9A-F]{3}$/);
    // Each data byte a lane of its values in hex, the counting one a segment a step.
    const golden = b.csv_columns(files.csv);
    const bytes = await b.lanes(page, 'figure.chart[data-block="fetch"] .pane[data-group="data"]');
    bytes.forEach((lane, i) => {
      assert.equal(lane.column, `fetch:4[${i}]`);
      assert.deepEqual(lane.segments.map(({ first, last, name }) => ({ first, last, name })),
        runs(golden.get(`fetch:4[${i}]`), (v) => hex(Number(v), 2)).map(({ first, last, name }) => ({ first, last, name })));
    });
    assert.equal(bytes[0].segments.length, 11);
    const types = await b.lanes(page, 'figure.chart[data-block="fetch"] .pane[data-group="type-length"]');
    assert.deepEqual(types.map((l) => l.segments.map((s) => s.name)), [['11-bit data'], ['8']]);
  });

  test('hovering shows the step, the time and every value by its port\'s name, words in hex and named, identifiers in hex',
    async () => {
      // Step 0 at the left edge: the first open succeeds; later it was done already.
      const first = await b.hover(page, '#status-lanes', 0.01);
      assert.match(first, /^step 0, t = 0 s/);
      assert.match(first, /open81 = 0 0x00000000 CAN_OK/);
      const later = await b.hover(page, '#status-lanes', 0.5);
      assert.match(later, /^step 5, t = 0\.1 s/);
      assert.match(later, /open81 = 1024 0x00000400 CAN_ALREADY_INITIALISED/);
      assert.match(later, /fetch = 0 0x00000000 CAN_OK/);
      const fetch = await b.hover(page, 'fetch', 0.5);
      assert.match(fetch, /identifier = 0x123 \(291\)/);
      assert.match(fetch, /type = 0 11-bit data/);
      assert.match(fetch, /length = 8(?!\d)/);
      assert.match(fetch, /data 0 = 0x05 \(5\)/);
      assert.match(fetch, /data 7 = 0x77 \(119\)/);
    });

  test('every chart follows the pointer', async () => {
    await b.hover(page, '#status-lanes', 0.3);
    const other = await page.$eval('figure.chart[data-block="fetch"] .readout', (e) => e.textContent);
    assert.match(other, /^step 3, t = 0\.06 s/);
  });

  test('zooming one chart zooms every chart, and a double-click shows the whole run again', async () => {
    const over = await page.$('#status-lanes .u-over');
    await over.scrollIntoView();
    const box = await over.boundingBox();
    // Drag across the first half: steps 0 to 5 fill the chart.
    await page.mouse.move(box.x + 1, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2, { steps: 5 });
    await page.mouse.up();
    assert.match(await b.hover(page, 'fetch', 0.8), /^step 4, /);
    const lane = (await b.lanes(page, 'figure.chart[data-block="fetch"] .pane[data-group="data"]'))[0];
    assert.deepEqual(lane.segments.map((s) => s.first), [0, 1, 2, 3, 4, 5]);
    await over.scrollIntoView();
    const again = await over.boundingBox();
    await page.mouse.click(again.x + again.width / 2, again.y + again.height / 2, { count: 2 });
    assert.match(await b.hover(page, 'fetch', 0.8), /^step 8, /);
  });

  test('the wheel zooms every chart at the pointer, and with shift pans them all', async () => {
    const over = await page.$('#status-lanes .u-over');
    const to_middle = async () => {
      await over.scrollIntoView();
      const box = await over.boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      return box;
    };
    // Two turns in at the middle: 0.0396 s to 0.1804 s, steps 1 to 9.
    await to_middle();
    for (let i = 0; i < 2; i++) await page.mouse.wheel({ deltaY: -100 });
    assert.match(await b.hover(page, 'fetch', 0.01), /^step 2, /);
    assert.match(await b.hover(page, 'fetch', 0.99), /^step 8, /);
    // With shift, a tenth of the window later at each turn, up to the run's
    // end: 0.0792 s to 0.22 s, steps 3 to 10.
    await to_middle();
    await page.keyboard.down('Shift');
    for (let i = 0; i < 3; i++) await page.mouse.wheel({ deltaY: 100 });
    await page.keyboard.up('Shift');
    assert.match(await b.hover(page, '#status-lanes', 0.01), /^step 4, t = 0\.08 s/);
    assert.match(await b.hover(page, 'fetch', 0.99), /^step 10, /);
    const box = await to_middle();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2, { count: 2 });
    assert.match(await b.hover(page, 'fetch', 0.01), /^step 0, /);
  });

  test('a summary made from the files names the status words and counts the frames sent', async () => {
    const text = await page.$eval('#summary', (e) => e.innerText);
    assert.match(text, /open81\ttarn_open\t0x00000400 \(1024\)\tCAN_ALREADY_INITIALISED\t10/);
    assert.match(text, /fetch\ttarn_fetch\t0x00000000 \(0\)\tCAN_OK\t11/);
    assert.match(text, /81\t\t11\tnot known\tnot known\tnot known/);
  });
});

test('a run of months draws its bus load in at most 10000 bins', async () => {
  // 9 * 10^6 s: in bins of 1 s the page would hold nine million of them per channel.
  write('long.csv', 'time,a:0\n0,1\n9000000,2\n');
  write('long.log', '(1000000000.000000) ch81 123#00 T\n(1004500000.000000) ch81 123#01 T\n' +
    '(1009000000.000000) ch82 456#02 T\n');
  b.run_tarnsim('report', 'long.csv', '--bus-log', 'long.log');
  const { page, problems } = await b.open(browser, path.join(b.scratch, 'long.html'));
  try {
    assert.equal(await page.$eval('#load figcaption', (e) => e.textContent),
      'Bits per channel per second (no bit rate is known), in bins of 1000 s');
    assert.equal(await page.evaluate(() => window.tarn_report.load.bins), 9001);
    assert.equal(await page.$eval('#frame-count', (e) => e.textContent), '3 frames');
    assert.deepEqual(problems.errors, []);
  } finally {
    await page.close();
  }
});

// A fault the model gives no end lasts to the run's end, and is shaded to it.
test('a fault without an end is shaded to the run\'s end on every chart', async () => {
  const constant = (name, value) => `[[block]]\nname = "${name}"\ntype = "constant"\nvalue = ${value}\n`;
  write('to-the-end.toml', 'steps = 10\n' + constant('ch81', 81) + constant('kbit', 500) + constant('idmode', 1) +
    '[[block]]\nname = "open81"\ntype = "tarn_open"\ninputs = ["ch81", "kbit", "idmode"]\n' +
    constant('k', '1\nlog = true') + '[[fault]]\nchannel = 81\nkind = "bus_off"\nfrom = 0.1\n');
  b.run_tarnsim('run', 'to-the-end.toml', '--out', 'to-the-end.csv', '--report', 'to-the-end.html');
  const { page, problems } = await b.open(browser, path.join(b.scratch, 'to-the-end.html'));
  try {
    const panes = await page.$$eval('.pane', (list) => list.map((p) => {
      const over = p.querySelector('.u-over').getBoundingClientRect();
      return { group: p.getAttribute('data-group'), right: over.right,
        faults: [...p.querySelectorAll('.fault')].map((f) => ({ kind: f.getAttribute('data-kind'),
          until: f.getAttribute('data-until'), right: f.getBoundingClientRect().right })) };
    }));
    assert.ok(panes.length >= 2, 'the status lane and the value');
    for (const p of panes) {
      assert.deepEqual(p.faults.map(({ kind, until }) => ({ kind, until })), [{ kind: 'bus_off', until: '' }], p.group);
      assert.ok(Math.abs(p.faults[0].right - p.right) <= 1, `${p.group}: ends at ${p.faults[0].right}, not ${p.right}`);
    }
    assert.deepEqual(problems.errors, []);
  } finally {
    await page.close();
  }
});

describe('a report made by the run', () => {
  test('counts what each channel sent, received, had refused and lost, and draws its load', async () => {
    // No trace or bus log named: the run keeps its own for the report.
    const html = path.join(b.scratch, 'loopback-run.html');
    const trace = b.run_tarnsim('run', path.join(b.examples, 'loopback.toml'), '--report', html);
    assert.equal(trace.split('\n')[0].split(',')[0], 'time');
    const { page, problems } = await b.open(browser, html);
    try {
      const text = await page.$eval('#summary', (e) => e.innerText);
      assert.match(text, /81\t500 kbit\/s\t11\t0\t0\t0/);
      assert.match(text, /82\t500 kbit\/s\t0\t11\t0\t0/);
      assert.equal((await b.table_rows(page)).length, 11);
      const series = await page.$$eval('#load .u-legend .u-series .u-label', (s) => s.map((e) => e.textContent));
      assert.deepEqual(series.filter((x) => x !== 'time (s)'), ['channel 81 (500 kbit/s)']);
      await b.screenshot(page, 'loopback-run');
      assert.deepEqual(problems.errors, []);
      assert.deepEqual(problems.requests, []);
    } finally {
      await page.close();
    }
  });

  test('an interrupted run writes the report of the steps it ran', async () => {
    const html = path.join(b.scratch, 'interrupted.html');
    const { spawn } = require('node:child_process');
    const run = spawn(b.tarnsim, ['run', path.join(b.examples, 'loopback.toml'), '--steps', '100000', '--realtime',
      '--out', 'interrupted.csv', '--report', html], { cwd: b.scratch, stdio: 'ignore' });
    await new Promise((r) => setTimeout(r, 500));
    run.kill('SIGINT');
    const status = await new Promise((r) => run.on('exit', (code) => r(code)));
    assert.equal(status, 130);
    const rows = fs.readFileSync(path.join(b.scratch, 'interrupted.csv'), 'utf8').trim().split('\n').length - 1;
    const { page, problems } = await b.open(browser, html);
    try {
      assert.match(await page.$eval('#run-line', (e) => e.textContent),
        new RegExp(`^${rows} steps, .*the run was interrupted`));
      assert.equal(await page.$eval('#frame-count', (e) => e.textContent), `${rows} frames`);
      assert.deepEqual(problems.errors, []);
    } finally {
      await page.close();
    }
  });
});

describe('bus load', () => {
  // One frame a step on channel 81 at 125 kbit/s, each of a known size on
  // the wire with the stuff bits at their worst (the bit counts worked out
  // by hand: SOF to interframe space, 11-bit 47 + 8n, 29-bit 67 + 8n, plus
  // (34 + 8n - 1) / 4 or (54 + 8n - 1) / 4 stuff bits). 11 steps: the last
  // 100 ms window and bin are cut short to 20 ms, and the peak is there.
  const frames = [
    { id: 0x100, type: 0, length: 0, bits: 55 },
    { id: 0x101, type: 0, length: 1, bits: 65 },
    { id: 0x102, type: 0, length: 8, bits: 135 },
    { id: 0x1000, type: 2, length: 0, bits: 80 },
    { id: 0x1001, type: 2, length: 8, bits: 160 },
    { id: 0x103, type: 1, length: 8, bits: 55 },   // a remote request carries no data
    { id: 0x1002, type: 3, length: 4, bits: 80 },
    { id: 0x104, type: 0, length: 3, bits: 85 },
    { id: 0x1003, type: 2, length: 5, bits: 130 },
    { id: 0x105, type: 0, length: 2, bits: 75 },
    { id: 0x1004, type: 2, length: 8, bits: 160 },
  ];
  // Bits a second in each 100 ms from t = 0, the last as long as the run lasts.
  const per_second = [0, 5, 10].map((from) => {
    const part = frames.slice(from, from + 5);
    return part.reduce((n, f) => n + f.bits, 0) / (part.length * 0.02);
  });
  const kbit = 125;
  let page, problems;
  before(async () => {
    const sequence = (name, key) => `[[block]]\nname = "${name}"\ntype = "sequence"\nvalues = [${frames.map((f) => f[key]).join(', ')}]\n`;
    const constant = (name, value) => `[[block]]\nname = "${name}"\ntype = "constant"\nvalue = ${value}\n`;
    const model = write('load.toml', `steps = ${frames.length}\n` + constant('ch81', 81) + constant('ch82', 82) +
      constant('kbit', kbit) + constant('idmode', 1) +
      '[[block]]\nname = "open81"\ntype = "tarn_open"\ninputs = ["ch81", "kbit", "idmode"]\n' +
      '[[block]]\nname = "open82"\ntype = "tarn_open"\ninputs = ["ch82", "kbit", "idmode"]\n' +
      sequence('id', 'id') + sequence('type', 'type') + sequence('length', 'length') +
      constant('data', '[1, 2, 3, 4, 5, 6, 7, 8]') +
      '[[block]]\nname = "send"\ntype = "tarn_send"\ninputs = ["ch81", "id", "type", "length", "data"]\nlog = true\n');
    b.run_tarnsim('run', model, '--out', 'load.csv', '--bus-log', 'load.log', '--report', 'load.html');
    assert.equal(b.log_rows(path.join(b.scratch, 'load.log')).length, frames.length, 'every frame sent');
    ({ page, problems } = await b.open(browser, path.join(b.scratch, 'load.html')));
  });
  after(async () => {
    await page.close();
    assert.deepEqual(problems.errors, []);
  });

  test('the summary\'s mean over the run and peak over 100 ms windows, in percent of the bit rate', async () => {
    const total = frames.reduce((n, f) => n + f.bits, 0);
    const capacity = kbit * 1000;  // bits a second
    const mean = 100 * total / (capacity * frames.length * 0.02);
    const peak = 100 * Math.max(...per_second) / capacity;
    const peak_from = String(per_second.indexOf(Math.max(...per_second)) / 10);
    const cells = await page.$$eval('#load-figures tbody tr', (r) => r.map((row) => [...row.children].map((c) => c.textContent)));
    assert.deepEqual(cells, [['81', '125 kbit/s', String(frames.length), String(total), mean.toFixed(2) + ' %',
      peak.toFixed(2) + ' %', peak_from]]);
  });

  test('the chart\'s bins of 0.1 s', async () => {
    const drawn = await page.evaluate(() => window.tarn_report.load.channels.map((c) => ({ channel: c.channel,
      chart: c.chart })));
    const bins = per_second.map((v) => 100 * v / (kbit * 1000));
    assert.equal(drawn.length, 1);
    assert.equal(drawn[0].channel, '81');
    assert.equal(drawn[0].chart.length, 4);  // and the last bin's value again at the run's end
    bins.forEach((v, i) => assert.ok(Math.abs(drawn[0].chart[i] - v) < 1e-9, `bin ${i}: ${drawn[0].chart[i]}, not ${v}`));
    assert.match(await page.$eval('#load figcaption', (e) => e.textContent), /percent of its bit rate, in bins of 0\.1 s/);
  });
});

// Each identifier's count, first and last time, and the mean and standard
// deviation (jitter) of its cycle, worked out from the bus log.
function expected_stats(log) {
  const by = new Map();
  for (const r of log) {
    if (r.error) continue;
    const key = r.channel + ' ' + r.id;
    if (!by.has(key)) by.set(key, { channel: r.channel, id: r.id, extended: r.extended, times: [] });
    by.get(key).times.push(r.seconds);
  }
  const ms = (t) => Number((t * 1000).toFixed(3)).toString();
  const s = (t) => Number(t.toFixed(6)).toString();
  return [...by.values()].sort((a, b) => (a.channel < b.channel ? -1 : a.channel > b.channel ? 1 :
    a.extended - b.extended || parseInt(a.id, 16) - parseInt(b.id, 16))).map((x) => {
    const cycles = x.times.slice(1).map((t, i) => t - x.times[i]);
    const mean = cycles.reduce((n, c) => n + c, 0) / cycles.length;
    const jitter = Math.sqrt(cycles.reduce((n, c) => n + (c - mean) ** 2, 0) / cycles.length);
    return [x.channel, x.id, String(x.times.length), s(x.times[0]), s(x.times[x.times.length - 1]),
      cycles.length ? ms(mean) : '', cycles.length > 1 ? ms(jitter) : '',
      cycles.length ? ms(Math.min(...cycles)) : '', cycles.length ? ms(Math.max(...cycles)) : ''];
  });
}

function stats_rows(page) {
  return page.$$eval('#id-stats tbody tr', (r) => r.map((row) => [...row.children].map((c) => c.textContent)));
}

describe('identifier statistics', () => {
  for (const [name, model] of [['faults', path.join(b.examples, 'faults.toml')],
    ['two_senders', path.join(models, 'two_senders.toml')]]) {
    test(name + ': count, first and last time, cycle and jitter of each identifier, as the bus log has them',
      async () => {
        const files = report_of(model, name + '-stats');
        const { page, problems } = await b.open(browser, files.html);
        try {
          const expected = expected_stats(b.log_rows(files.log));
          assert.ok(expected.length >= 2);
          assert.deepEqual(await stats_rows(page), expected);
          // Each frame's cycle links to its identifier's row.
          const links = await page.$$eval('#frames .rows .row', (rows) => rows.map((r) => ({
            channel: r.children[1].textContent, id: r.children[3].textContent,
            href: r.querySelector('.c-stats a') && r.querySelector('.c-stats a').getAttribute('href') })));
          assert.ok(links.some((x) => x.href));
          for (const l of links.filter((x) => x.href)) {
            const linked = await page.$eval(l.href, (tr) => [...tr.children].map((c) => c.textContent));
            assert.deepEqual(linked.slice(0, 2), [l.channel, l.id]);
          }
          assert.deepEqual(problems.errors, []);
        } finally {
          await page.close();
        }
      });
  }

  test('sorted by any column, a second click the other way', async () => {
    const files = report_of(path.join(models, 'two_senders.toml'), 'two_senders-sort');
    const { page } = await b.open(browser, files.html);
    try {
      const all = await stats_rows(page);
      const by = async (column) => {
        await page.click(`#id-stats th button[data-column="${column}"]`);
        return stats_rows(page);
      };
      const frames = (rows) => rows.map((r) => Number(r[2]));
      const up = await by(2);
      assert.deepEqual(frames(up), frames(all).sort((x, y) => x - y));
      const down = await by(2);
      assert.deepEqual(frames(down), frames(all).sort((x, y) => y - x));
      assert.equal(await page.$eval('#id-stats th:nth-child(3)', (e) => e.getAttribute('aria-sort')), 'descending');
      const last = await by(4);
      assert.deepEqual(last.map((r) => Number(r[4])), all.map((r) => Number(r[4])).sort((x, y) => x - y));
    } finally {
      await page.close();
    }
  });
});

describe('a faults example made by the run', () => {
  const model = path.join(b.examples, 'faults.toml');
  let page, problems, notes;
  before(async () => {
    // From the examples' directory's parent, so the page names the model as
    // a user would see it in the README's picture.
    const html = path.join(b.scratch, 'faults-run.html');
    const out = b.run_tarnsim_both('run', path.join('examples', 'faults.toml'), '--out', path.join(b.scratch, 'faults-run.csv'),
      '--report', html, { cwd: path.dirname(b.examples) });
    notes = out.stderr.split('\n').filter((l) => / note: /.test(l));
    ({ page, problems } = await b.open(browser, html));
  });
  after(async () => {
    await page.close();
    assert.deepEqual(problems.errors, []);
  });

  test('the summary says what each fault did, as the run said it', async () => {
    assert.equal(notes.length, 2);
    assert.deepEqual(await page.$$eval('#faults li', (l) => l.map((e) => e.textContent)), notes);
  });

  test('every chart shades each fault of the model, named by its kind and channel', async () => {
    const expected = b.model_faults(model).map((f) => JSON.stringify(f)).sort();
    const panes = await page.$$eval('.pane', (list) => list.map((p) => ({
      group: p.getAttribute('data-group'),
      faults: [...p.querySelectorAll('.fault')].map((f) => JSON.stringify({ kind: f.getAttribute('data-kind'),
        channel: Number(f.getAttribute('data-channel')), from: Number(f.getAttribute('data-from')),
        until: f.getAttribute('data-until') === '' ? null : Number(f.getAttribute('data-until')) })).sort(),
    })));
    assert.ok(panes.length >= 4, 'status lanes, the identifier, the data bytes, the load');
    for (const p of panes) assert.deepEqual(p.faults, expected, p.group);
  });

  test('the shading starts and ends at its steps, and the hover names the faults that hold', async () => {
    const shading = await page.$('#status-lanes .fault[data-kind="bus_off"]');
    await shading.scrollIntoView();
    const box = await shading.boundingBox();
    const at = async (x) => {
      await page.mouse.move(x, box.y + box.height / 2);
      return page.$eval('#status-lanes .readout', (e) => e.textContent);
    };
    const inside_first = await at(box.x + 1);
    assert.match(inside_first, /^step 10, /);
    assert.match(inside_first, /fault: bus_off on channel 81 from 0\.2 s until 0\.4 s/);
    assert.match(inside_first, /fault: no_ack on channel 83 from 0\.1 s until 0\.6 s/);
    const inside_last = await at(box.x + box.width - 1);
    assert.match(inside_last, /^step 19, .*fault: bus_off/);
    const after_it = await at(box.x + box.width + 1);
    assert.match(after_it, /^step 20, /);
    assert.doesNotMatch(after_it, /bus_off/);
    // Every figure's hover says it too.
    await at(box.x + 1);
    assert.match(await page.$eval('#load .readout', (e) => e.textContent), /fault: bus_off/);
  });

  test('the frame table moves its selection by the keyboard', async () => {
    const state = () => page.$eval('#frames', (s) => ({ selected: s.getAttribute('data-selected'), top: s.scrollTop,
      height: s.clientHeight, shown: [...s.querySelectorAll('.row.selected')].map((r) => r.getAttribute('data-index')) }));
    const total = (await b.table_rows(page)).length;
    await page.focus('#frames');
    await page.keyboard.press('ArrowDown');
    assert.deepEqual((await state()).shown, ['0']);
    for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowUp');
    assert.equal((await state()).selected, '2');
    await page.keyboard.press('PageDown');
    let s = await state();
    const page_rows = Math.floor(s.height / 22) - 1;
    assert.equal(s.selected, String(2 + page_rows));
    assert.deepEqual(s.shown, [s.selected], 'the selected row is drawn');
    await page.keyboard.press('End');
    s = await state();
    assert.equal(s.selected, String(total - 1));
    assert.deepEqual(s.shown, [String(total - 1)]);
    assert.ok(s.top > 0);
    await page.keyboard.press('PageUp');
    assert.equal((await state()).selected, String(total - 1 - page_rows));
    await page.keyboard.press('Home');
    s = await state();
    assert.equal(s.selected, '0');
    assert.equal(s.top, 0);
    // Within a filter, the selection moves over the frames shown.
    await page.select('#filter-kind', 'errors');
    await page.focus('#frames');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    try {
      const row = await page.$eval('#frames .row.selected', (r) => r.children[0].textContent + ' ' + r.children[3].textContent);
      const second_error = (await b.table_rows(page))[1];
      assert.equal(second_error.type, 'error frame');
      assert.equal(row, second_error.time + ' ' + second_error.id);
    } finally {
      await page.select('#filter-kind', '');
    }
  });

  test('a row partly in view at the bottom is drawn', async () => {
    // Scrolled by half a row, the last row in view shows only its top half.
    const bottom = await page.evaluate(async () => {
      const scroller = document.getElementById('frames');
      scroller.scrollTop = 11;
      await new Promise((r) => requestAnimationFrame(r));
      const box = scroller.getBoundingClientRect();
      const hit = document.elementFromPoint(box.left + 20, box.top + scroller.clientHeight - 2);
      const row = hit && hit.closest('.row');
      return { index: row ? row.getAttribute('data-index') : null, expected: Math.floor((11 + scroller.clientHeight - 2) / 22) };
    });
    assert.equal(bottom.index, String(bottom.expected));
    await page.evaluate(() => { document.getElementById('frames').scrollTop = 0; });
  });

  test('the README\'s picture: the lanes, a shaded fault, the load and the frame table', async () => {
    await page.setViewport({ width: 1280, height: 900 });
    // The pointer inside the bus off on the lanes, and the table showing error frames.
    await page.evaluate(() => {
      document.activeElement.blur();
      document.getElementById('frames').scrollTop = 12 * 22;
    });
    const shading = await page.$('#status-lanes .fault[data-kind="bus_off"]');
    await shading.scrollIntoView();
    const box = await shading.boundingBox();
    await page.mouse.move(box.x + box.width * 0.4, box.y + box.height / 2);
    assert.match(await page.$eval('#status-lanes .readout', (e) => e.textContent), /CAN_BUS_OFF/);
    const top = await page.$eval('#signals', (e) => e.getBoundingClientRect().top + window.scrollY);
    const bottom = await page.$eval('.frame-table', (e) => e.getBoundingClientRect().bottom + window.scrollY);
    assert.equal(await page.$$eval('.u-cursor-y', (e) => e.length), 0);
    await page.screenshot({ path: path.join(b.artifacts, 'readme-faults.png'),
      clip: { x: 0, y: top - 8, width: 1280, height: bottom - top + 16 }, captureBeyondViewport: true });
  });
});

describe('error frames and the frame table\'s filters', () => {
  // One error frame of each class of the kernel's layout, with its data
  // bytes, between frames sent and received.
  const lines = [
    ['(1000000000.000000) ch81 123#0102 T', ''],
    ['(1000000000.000000) ch82 123#0102 R', ''],
    ['(1000000000.020000) ch81 20000001#0000000000000000', 'transmit timeout'],
    ['(1000000000.020000) ch81 20000002#0700000000000000', 'lost arbitration at bit 7'],
    ['(1000000000.040000) ch81 20000004#0014000000000000', 'controller: receive warning, receive passive'],
    ['(1000000000.040000) ch81 20000008#0000840A00000000', 'protocol: stuff error, while sending at data field'],
    ['(1000000000.060000) ch81 20000010#0000000060000000', 'transceiver: CANL short to supply'],
    ['(1000000000.060000) ch81 20000020#0000000000000000', 'no acknowledgement'],
    ['(1000000000.080000) ch81 20000040#0000000000000000', 'bus off'],
    ['(1000000000.080000) ch85 20000080#0000000000000000', 'bus error'],
    ['(1000000000.100000) ch81 20000100#0000000000000000', 'restarted'],
    ['(1000000000.100000) ch81 20000200#0000000000000803', 'error counters: transmit 8, receive 3'],
    ['(1000000000.120000) ch81 20000004#0040000000000000', 'controller: back to error active'],
    ['(1000000000.120000) ch81 20000204#0040000000006000', 'controller: back to error active; error counters: transmit 96, receive 0'],
    ['(1000000000.140000) ch82 7FF#AA R', ''],
    ['(1000000000.140000) ch81 00000800#BB T', ''],
    ['(1000000000.160000) ch81 000007FF#CC T', ''],
  ];
  let page, problems, all;
  before(async () => {
    const log = write('errors.log', lines.map((l) => l[0]).join('\n') + '\n');
    const model = write('errors.toml', 'steps = 10\n[[block]]\nname = "ch"\ntype = "constant"\nvalue = 82\n' +
      '[[block]]\nname = "fetch"\ntype = "tarn_fetch"\ninputs = ["ch"]\nlog = [1]\n');
    write('errors.csv', 'time,fetch:1\n' + Array.from({ length: 10 }, (_, k) =>
      `${Number((k * 0.02).toFixed(2))},${k < 5 ? 0x7FF : 0x800}`).join('\n') + '\n');
    b.run_tarnsim('report', 'errors.csv', '--bus-log', log, '--model', model, '--out', 'errors.html');
    ({ page, problems } = await b.open(browser, path.join(b.scratch, 'errors.html')));
    all = b.log_rows(log);
  });
  after(async () => {
    await page.close();
    assert.deepEqual(problems.errors, []);
  });

  test('each error frame is said by its classes and data bytes', async () => {
    const rows = await b.table_rows(page);
    assert.deepEqual(rows.map((r) => r.meaning), lines.map((l) => l[1]));
    assert.deepEqual(b.pick(rows, log_fields), b.pick(all, log_fields));
  });

  async function filter(what) {
    await page.select('#filter-channel', what.channel || '');
    await page.select('#filter-direction', what.direction || '');
    await page.select('#filter-kind', what.kind || '');
    for (const [id, value] of [['#filter-from', what.from], ['#filter-to', what.to]]) {
      await page.$eval(id, (e) => { e.value = ''; e.dispatchEvent(new Event('input')); });
      if (value) await page.type(id, value);
    }
    return { rows: b.pick(await b.table_rows(page), log_fields), count: await page.$eval('#frame-count', (e) => e.textContent) };
  }

  const cases = [
    { what: 'sent', direction: 'T', keep: (r) => r.dir === 'T' },
    { what: 'received', direction: 'R', keep: (r) => r.dir === 'R' },
    { what: 'error frames', kind: 'errors', keep: (r) => r.error },
    { what: 'data and remote frames', kind: 'frames', keep: (r) => !r.error },
    { what: 'received on channel 82', channel: '82', direction: 'R', keep: (r) => r.channel === '82' && r.dir === 'R' },
    { what: 'an identifier range leaves error frames out', from: '0', to: '7FF', keep: (r) => !r.error &&
      parseInt(r.id, 16) <= 0x7FF },
  ];
  for (const c of cases) {
    test('filtered: ' + c.what, async () => {
      const { rows, count } = await filter(c);
      const expected = all.filter(c.keep);
      assert.ok(expected.length > 0 && expected.length < all.length);
      assert.deepEqual(rows, b.pick(expected, log_fields));
      assert.equal(count, `${expected.length} of ${all.length} frames`);
    });
  }

  test('identifiers up to 0x7FF in three digits, above it in eight, a 29-bit frame\'s in eight', async () => {
    await filter({});
    const rows = await b.table_rows(page);
    assert.deepEqual(rows.slice(-3).map((r) => r.id), ['0x7FF', '0x00000800', '0x000007FF']);
    assert.match(await b.hover(page, 'fetch', 0.05), /identifier = 0x7FF \(2047\)/);
    assert.match(await b.hover(page, 'fetch', 0.95), /identifier = 0x00000800 \(2048\)/);
    const ids = (await stats_rows(page)).map((r) => r[0] + ' ' + r[1]);
    assert.deepEqual(ids, ['81 0x123', '81 0x000007FF', '81 0x00000800', '82 0x123', '82 0x7FF']);
    const ticks = (await page.$eval('.pane[data-group="identifier"]', (e) => e.getAttribute('data-ticks'))).split(' ');
    for (const t of ticks.filter((x) => x)) assert.match(t, parseInt(t, 16) > 0x7FF ? /^0x[0-9A-F]{8}$/ : /^0x[0-9A-F]{3}$/);
  });
});

describe('filtering the frame table', () => {
  let files, page, problems, all;
  before(async () => {
    files = report_of(path.join(models, 'two_senders.toml'), 'two_senders');
    ({ page, problems } = await b.open(browser, files.html));
    all = b.pick(b.log_rows(files.log), log_fields);
  });
  after(async () => {
    await page.close();
    assert.deepEqual(problems.errors, []);
  });

  async function filter(channel, from, to) {
    await page.select('#filter-channel', channel);
    for (const [id, value] of [['#filter-from', from], ['#filter-to', to]]) {
      await page.$eval(id, (e) => { e.value = ''; e.dispatchEvent(new Event('input')); });
      if (value) await page.type(id, value);
    }
    return { rows: b.pick(await b.table_rows(page), log_fields), count: await page.$eval('#frame-count', (e) => e.textContent) };
  }

  const cases = [
    { what: 'every frame', channel: '', from: '', to: '', keep: () => true },
    { what: 'channel 83', channel: '83', from: '', to: '', keep: (r) => r.channel === '83' },
    { what: 'channel 81', channel: '81', from: '', to: '', keep: (r) => r.channel === '81' },
    { what: 'identifiers 0x100 to 0x7FF', channel: '', from: '100', to: '7ff', keep: (r) => {
      const id = parseInt(r.id, 16);
      return id >= 0x100 && id <= 0x7FF;
    } },
    { what: 'channel 83 from 0x1000 (29-bit)', channel: '83', from: '0x1000', to: '', keep: (r) =>
      r.channel === '83' && parseInt(r.id, 16) >= 0x1000 },
    { what: 'an empty range', channel: '', from: '7FF', to: '100', keep: () => false },
  ];
  for (const c of cases) {
    test(c.what, async () => {
      const { rows, count } = await filter(c.channel, c.from, c.to);
      const expected = all.filter(c.keep);
      assert.deepEqual(rows, expected);
      assert.equal(count, expected.length === all.length ? `${all.length} frames` :
        `${expected.length} of ${all.length} frames`);
    });
  }

  test('an identifier that is not hex is marked and filters nothing', async () => {
    const { rows } = await filter('', 'xyz', '');
    assert.deepEqual(rows, all);
    assert.equal(await page.$eval('#filter-from', (e) => e.classList.contains('bad')), true);
  });

  test('the bus load chart has a series per sending channel', async () => {
    const series = await page.$$eval('#load .u-legend .u-series .u-label', (s) => s.map((e) => e.textContent));
    assert.deepEqual(series.filter((s) => s.startsWith('channel')), ['channel 81', 'channel 83']);
    await b.screenshot(page, 'two_senders');
  });
});
