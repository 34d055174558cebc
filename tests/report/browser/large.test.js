// A large run's report in headless Chromium: 100000 steps of 16 logged
// columns and 100000 frames. Every frame stays in the table; the page's size
// and the time it takes to open and to scroll are printed, not asserted.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, test } = require('node:test');
const b = require('./browser.js');

const model = path.join(__dirname, '..', 'models', 'large.toml');

let browser;
before(async () => { browser = await b.launch(); });
after(async () => { if (browser) await browser.close(); });

test('a report of 100000 steps and frames opens with every frame in its table', async (t) => {
  b.run_tarnsim('run', model, '--out', 'large.csv', '--bus-log', 'large.log');
  const made = Date.now();
  b.run_tarnsim('report', 'large.csv', '--bus-log', 'large.log', '--model', model, '--out', 'large.html');
  const report_ms = Date.now() - made;
  const html = path.join(b.scratch, 'large.html');
  const { page, problems, load_ms } = await b.open(browser, html);
  try {
    assert.equal(await page.$eval('#frame-count', (e) => e.textContent), '100000 frames');
    assert.equal((await b.charts(page)).reduce((n, c) => n + c.series.length, 0), 16);

    // The last frame, reached by scrolling to the end of the table.
    const last = await page.evaluate(async () => {
      const scroller = document.getElementById('frames');
      scroller.scrollTop = scroller.scrollHeight;
      await new Promise((r) => requestAnimationFrame(r));
      const rows = scroller.querySelectorAll('.rows .row');
      return [...rows[rows.length - 1].children].map((c) => c.textContent);
    });
    const log = b.log_rows(path.join(b.scratch, 'large.log'));
    assert.equal(log.length, 100000);
    assert.deepEqual(last, log[log.length - 1]);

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
    // Zooming: a drag across a tenth of the first chart, redrawn in every chart.
    const over = await page.$('figure.chart .u-over');
    const box = await over.boundingBox();
    const zoom_started = Date.now();
    await page.mouse.move(box.x + 10, box.y + 20);
    await page.mouse.down();
    await page.mouse.move(box.x + 10 + box.width / 10, box.y + 20, { steps: 2 });
    await page.mouse.up();
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(r)));
    const zoom_ms = Date.now() - zoom_started;

    await b.screenshot(page, 'large');
    const size = fs.statSync(html).size;
    const line = `large report: ${(size / 1e6).toFixed(1)} MB, made in ${report_ms} ms, opened in ${load_ms} ms, ` +
      `${scroll_ms.toFixed(1)} ms a scroll of the table, ${zoom_ms} ms a zoom of every chart`;
    t.diagnostic(line);
    console.log(line);
    fs.writeFileSync(path.join(b.artifacts, 'large.txt'), line + '\n');
    assert.deepEqual(problems.errors, []);
    assert.deepEqual(problems.requests, []);
  } finally {
    await page.close();
  }
});
