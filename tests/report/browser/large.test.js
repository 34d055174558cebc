// A large run's report in headless Chromium: tests/report/models/large.toml,
// 16 logged columns and a frame on the bus at every step, for as many steps
// as TARN_LARGE_STEPS says (100000 unless told). Every frame stays in the
// table and every step in the lanes; the page's size and the times it takes
// to open, to scroll and to zoom are printed, not asserted.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, test } = require('node:test');
const b = require('./browser.js');

const model = path.join(__dirname, '..', 'models', 'large.toml');
const steps = Number(process.env.TARN_LARGE_STEPS || 100000);

let browser;
before(async () => { browser = await b.launch(); });
after(async () => { if (browser) await browser.close(); });

test(`a report of ${steps} steps and frames opens with every frame in its table`, async (t) => {
  const name = `large-${steps}`;
  b.run_tarnsim('run', model, '--steps', String(steps), '--out', name + '.csv', '--bus-log', name + '.log');
  const made = Date.now();
  b.run_tarnsim('report', name + '.csv', '--bus-log', name + '.log', '--model', model, '--out', name + '.html');
  const report_ms = Date.now() - made;
  const html = path.join(b.scratch, name + '.html');
  const { page, problems, load_ms } = await b.open(browser, html);
  try {
    assert.equal(await page.$eval('#frame-count', (e) => e.textContent), `${steps} frames`);
    const charts = await b.charts(page);
    assert.equal(charts.reduce((n, c) => n + c.panes.reduce((m, p) => m + p.labels.length, 0), 0), 16);

    // The last frame, reached by scrolling to the end of the table.
    const last = await page.evaluate(async () => {
      const scroller = document.getElementById('frames');
      scroller.scrollTop = scroller.scrollHeight;
      await new Promise((r) => requestAnimationFrame(r));
      const rows = scroller.querySelectorAll('.rows .row');
      return [...rows[rows.length - 1].children].map((c) => c.textContent);
    });
    const log = fs.readFileSync(path.join(b.scratch, name + '.log'), 'utf8').trimEnd().split('\n');
    assert.equal(log.length, steps);
    const [expected] = b.log_rows(write_last(log[log.length - 1]));
    assert.deepEqual([last[0], last[1], last[3], last[7]], [expected.time, expected.channel, expected.id, expected.data]);

    // The lanes hold every step: the counting data byte's whole run is one
    // stretch of many values, from step 0 to the last.
    const [byte0] = await b.lanes(page, 'figure.chart[data-block="fetch"] .pane[data-group="data"]');
    assert.equal(byte0.segments[0].first, 0);
    assert.equal(byte0.segments[byte0.segments.length - 1].last, steps - 1);

    // Scrolling: 200 jumps through the table, each drawn before the next.
    const scroll_ms = await page.evaluate(async () => {
      const scroller = document.getElementById('frames');
      const started = performance.now();
      for (let i = 0; i < 200; i++) {
        scroller.scrollTop = (i * 7919 % 1000) / 1000 * scroller.scrollHeight;
        await new Promise((r) => requestAnimationFrame(r));
      }
      return (performance.now() - started) / 200;
    });
    // Zooming: a drag across a tenth of the status lanes, redrawn in every
    // chart, until the next frame is drawn.
    const over = await page.$('#status-lanes .u-over');
    await over.scrollIntoView();
    const box = await over.boundingBox();
    await page.mouse.move(box.x + 10, box.y + 20);
    await page.mouse.down();
    await page.mouse.move(box.x + 10 + box.width / 10, box.y + 20, { steps: 2 });
    const zoom_started = Date.now();
    await page.mouse.up();
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(r)));
    const zoom_ms = Date.now() - zoom_started;
    const zoomed = await b.lanes(page, 'figure.chart[data-block="fetch"] .pane[data-group="data"]');
    assert.ok(zoomed[0].segments[zoomed[0].segments.length - 1].last < steps / 5, 'the lanes follow the zoom');

    await b.screenshot(page, name);
    const size = fs.statSync(html).size;
    const line = `report of ${steps} steps and frames: ${(size / 1e6).toFixed(1)} MB, made in ${report_ms} ms, ` +
      `opened in ${load_ms} ms, ${scroll_ms.toFixed(1)} ms a scroll of the table, ${zoom_ms} ms a zoom of every chart`;
    t.diagnostic(line);
    console.log(line);
    fs.writeFileSync(path.join(b.artifacts, name + '.txt'), line + '\n');
    assert.deepEqual(problems.errors, []);
    assert.deepEqual(problems.requests, []);
  } finally {
    await page.close();
  }
});

// One line of a log, as a log of its own for b.log_rows.
function write_last(line) {
  const file = path.join(b.scratch, 'last.log');
  fs.writeFileSync(file, line + '\n');
  return file;
}
