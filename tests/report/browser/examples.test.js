// Reports of the examples opened in headless Chromium and read as a person
// would: a chart per block with its logged outputs as series, the frame
// table against the bus log, a filter narrowing it, names and hex on hover,
// zoom and pan shared by every chart, and no console error or request off
// the page.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, describe, test } = require('node:test');
const b = require('./browser.js');

const models = path.join(__dirname, '..', 'models');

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

// A trace's columns by block, in the order the header gives them.
function blocks_of(csv) {
  const header = fs.readFileSync(csv, 'utf8').split('\n')[0].split(',').slice(1);
  const blocks = new Map();
  for (const column of header) {
    const block = column.split(':')[0];
    if (!blocks.has(block)) blocks.set(block, []);
    blocks.get(block).push(column);
  }
  return [...blocks.entries()].map(([block, series]) => ({ block, series }));
}

let browser;
before(async () => { browser = await b.launch(); });
after(async () => { if (browser) await browser.close(); });

describe('every example', () => {
  const names = fs.readdirSync(b.examples).filter((f) => f.endsWith('.toml')).map((f) => f.slice(0, -5)).sort();
  test('there are examples', () => assert.ok(names.length > 0));
  for (const name of names) {
    test(name + ': a chart per block with its logged outputs, the frames, no error and no request', async () => {
      const files = run_with_report(path.join(b.examples, name + '.toml'), name);
      const { page, problems } = await b.open(browser, files.html);
      try {
        assert.deepEqual(await b.charts(page), blocks_of(files.csv));
        assert.deepEqual(await b.table_rows(page), b.log_rows(files.log));
        await b.screenshot(page, name);
        assert.deepEqual(problems.errors, []);
        assert.deepEqual(problems.requests, []);
      } finally {
        await page.close();
      }
    });
  }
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

  test('hovering shows the step, the time and every value, status words by name, identifiers in hex', async () => {
    // Step 0 at the left edge: the first open succeeds; later it was done already.
    const first = await b.hover(page, 'open81', 0.01);
    assert.match(first, /^step 0, t = 0 s/);
    assert.match(first, /open81:0 = 0 CAN_OK/);
    const later = await b.hover(page, 'open81', 0.5);
    assert.match(later, /^step 5, t = 0\.1 s/);
    assert.match(later, /open81:0 = 1024 CAN_ALREADY_INITIALISED/);
    const fetch = await b.hover(page, 'fetch', 0.5);
    assert.match(fetch, /fetch:0 = 0 CAN_OK/);
    assert.match(fetch, /fetch:1 = 0x123 \(291\)/);
    assert.match(fetch, /fetch:4\[0\] = 0x05 \(5\)/);
    assert.match(fetch, /fetch:4\[7\] = 0x77 \(119\)/);
    assert.match(fetch, /fetch:3 = 8(?!\d)/);
  });

  test('every chart follows the pointer', async () => {
    await b.hover(page, 'open81', 0.3);
    const other = await page.$eval('figure.chart[data-block="fetch"] .readout', (e) => e.textContent);
    assert.match(other, /^step 3, t = 0\.06 s/);
  });

  test('zooming one chart zooms every chart, and a double-click shows the whole run again', async () => {
    const over = await page.$('figure.chart[data-block="open81"] .u-over');
    await over.scrollIntoView();
    const box = await over.boundingBox();
    // Drag across the first half: steps 0 to 5 fill the chart.
    await page.mouse.move(box.x + 1, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2, { steps: 5 });
    await page.mouse.up();
    assert.match(await b.hover(page, 'fetch', 0.8), /^step 4, /);
    assert.match(await b.hover(page, 'send', 0.8), /^step 4, /);
    await over.scrollIntoView();
    const again = await over.boundingBox();
    await page.mouse.click(again.x + again.width / 2, again.y + again.height / 2, { count: 2 });
    assert.match(await b.hover(page, 'fetch', 0.8), /^step 8, /);
  });

  test('the wheel zooms every chart at the pointer, and with shift pans them all', async () => {
    const over = await page.$('figure.chart[data-block="open81"] .u-over');
    const to_middle = async () => {
      await over.scrollIntoView();
      const box = await over.boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      return box;
    };
    // Two turns in at the middle: 0.036 s to 0.164 s, steps 2 to 8.
    await to_middle();
    for (let i = 0; i < 2; i++) await page.mouse.wheel({ deltaY: -100 });
    assert.match(await b.hover(page, 'fetch', 0.01), /^step 2, /);
    assert.match(await b.hover(page, 'fetch', 0.99), /^step 8, /);
    // With shift, a tenth of the window later at each turn, up to the run's
    // end: 0.072 s to 0.2 s, steps 4 to 10.
    await to_middle();
    await page.keyboard.down('Shift');
    for (let i = 0; i < 3; i++) await page.mouse.wheel({ deltaY: 100 });
    await page.keyboard.up('Shift');
    assert.match(await b.hover(page, 'send', 0.01), /^step 4, t = 0\.08 s/);
    assert.match(await b.hover(page, 'send', 0.99), /^step 10, /);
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

test('a status word with bit 31 set, negative in the trace, is named by its bits on hover', async () => {
  const model = path.join(b.scratch, 'probe.toml');
  fs.writeFileSync(model, 'steps = 2\n[[block]]\nname = "ch"\ntype = "constant"\nvalue = 81\n' +
    '[[block]]\nname = "probe"\ntype = "tarn_probe"\ninputs = ["ch"]\nlog = true\n');
  fs.writeFileSync(path.join(b.scratch, 'negative.csv'), 'time,probe:0\n0,-2147483646\n0.02,-2147483646\n');
  b.run_tarnsim('report', 'negative.csv', '--model', model);
  const { page, problems } = await b.open(browser, path.join(b.scratch, 'negative.html'));
  try {
    assert.match(await b.hover(page, 'probe', 0.5), /probe:0 = -2147483646 CAN_OVERRUN\|0x80000000/);
    assert.match(await page.$eval('#summary', (e) => e.innerText), /0x80000002 \(2147483650\)\tCAN_OVERRUN\|0x80000000\t2/);
    assert.deepEqual(problems.errors, []);
  } finally {
    await page.close();
  }
});

test('a run of months draws its bus load in at most 10000 bins', async () => {
  // 9 * 10^6 s: in bins of 1 s the page would hold nine million of them per channel.
  fs.writeFileSync(path.join(b.scratch, 'long.csv'), 'time,a:0\n0,1\n9000000,2\n');
  fs.writeFileSync(path.join(b.scratch, 'long.log'),
    '(1000000000.000000) ch81 123#00 T\n(1004500000.000000) ch81 123#01 T\n(1009000000.000000) ch82 456#02 T\n');
  b.run_tarnsim('report', 'long.csv', '--bus-log', 'long.log');
  const { page, problems } = await b.open(browser, path.join(b.scratch, 'long.html'));
  try {
    assert.equal(await page.$eval('#load figcaption', (e) => e.textContent),
      'Frames per channel per second, in bins of 1000 s');
    assert.equal(await page.$eval('#frame-count', (e) => e.textContent), '3 frames');
    assert.deepEqual(problems.errors, []);
  } finally {
    await page.close();
  }
});

describe('a report made by the run', () => {
  test('counts what each channel sent, received, had refused and lost, and draws the capacity', async () => {
    // No trace or bus log named: the run keeps its own for the report. Run
    // from the examples' directory, so the page names the model as a user
    // would see it in the README's picture.
    const html = path.join(b.scratch, 'loopback-run.html');
    const trace = b.run_tarnsim('run', path.join('examples', 'loopback.toml'), '--report', html,
      { cwd: path.dirname(b.examples) });
    assert.equal(trace.split('\n')[0].split(',')[0], 'time');
    const { page, problems } = await b.open(browser, html);
    try {
      const text = await page.$eval('#summary', (e) => e.innerText);
      assert.match(text, /81\t500 kbit\/s\t11\t0\t0\t0/);
      assert.match(text, /82\t500 kbit\/s\t0\t11\t0\t0/);
      assert.equal((await b.table_rows(page)).length, 11);
      const series = await page.$$eval('#load .u-legend .u-series .u-label', (s) => s.map((e) => e.textContent));
      assert.ok(series.includes('capacity at 500 kbit/s'), series.join(', '));
      await b.screenshot(page, 'loopback-run');
      // The README's picture: the summary and the first charts, the pointer on one.
      await page.setViewport({ width: 1280, height: 1150 });
      await page.evaluate(() => window.scrollTo(0, 0));
      assert.match(await b.hover(page, 'open81', 0.42), /CAN_ALREADY_INITIALISED/);
      await page.screenshot({ path: path.join(b.artifacts, 'readme-loopback.png') });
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

describe('filtering the frame table', () => {
  let files, page, problems, all;
  before(async () => {
    files = report_of(path.join(models, 'two_senders.toml'), 'two_senders');
    ({ page, problems } = await b.open(browser, files.html));
    all = b.log_rows(files.log);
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
    return { rows: await b.table_rows(page), count: await page.$eval('#frame-count', (e) => e.textContent) };
  }

  const cases = [
    { what: 'every frame', channel: '', from: '', to: '', keep: () => true },
    { what: 'channel 83', channel: '83', from: '', to: '', keep: (r) => r[1] === '83' },
    { what: 'channel 81', channel: '81', from: '', to: '', keep: (r) => r[1] === '81' },
    { what: 'identifiers 0x100 to 0x7FF', channel: '', from: '100', to: '7ff', keep: (r) => {
      const id = parseInt(r[3], 16);
      return id >= 0x100 && id <= 0x7FF;
    } },
    { what: 'channel 83 from 0x1000 (29-bit)', channel: '83', from: '0x1000', to: '', keep: (r) =>
      r[1] === '83' && parseInt(r[3], 16) >= 0x1000 },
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
