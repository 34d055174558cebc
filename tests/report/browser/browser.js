// What the browser tests share: tarnsim runs into a scratch directory, the
// system Chromium driven through the DevTools protocol by puppeteer-core, a
// page opened from disk with the network off and its console errors and
// requests recorded, and the report read as a person sees it.
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

// Set by CTest (tests/report/CMakeLists.txt).
function setting(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run these tests through CTest`);
  return value;
}

const tarnsim = setting('TARN_TARNSIM');
const examples = setting('TARN_EXAMPLES');
const scratch = setting('TARN_SCRATCH');
const artifacts = setting('TARN_ARTIFACTS');
fs.mkdirSync(scratch, { recursive: true });
fs.mkdirSync(artifacts, { recursive: true });

function puppeteer() {
  const modules = path.resolve(setting('TARN_NODE_MODULES'));
  try {
    return require(path.join(modules, 'puppeteer-core'));
  } catch (e) {
    throw new Error(`puppeteer-core is not installed in ${modules}: the build installs it with npm ci from ` +
      `package.json when the tests are built (${e.message.split('\n')[0]})`);
  }
}

// Debian's chromium on PATH; never a browser of puppeteer's own.
function chromium() {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const file = path.join(dir, 'chromium');
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return file;
    } catch {
      // not here
    }
  }
  throw new Error('chromium was not found on PATH: install Debian\'s chromium package (apt-get install chromium)');
}

// Chromium's profile, made anew in the scratch directory at each launch, so
// that no run leaves one behind outside the build tree.
function profile() {
  const dir = path.join(scratch, 'chromium-profile');
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir);
  return dir;
}

async function launch() {
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  // Chromium's sandbox refuses to run as root; as anyone else it stays on.
  if (process.geteuid && process.geteuid() === 0) args.push('--no-sandbox');
  const executablePath = chromium();
  // A loaded machine (the sanitizer suite on two cores, a kernel booting
  // beside it) has kept Chromium from answering within puppeteer's default
  // 30 s; a browser that fails to start still fails at once.
  return puppeteer().launch({
    executablePath,
    headless: true,
    timeout: 180000,
    args,
    userDataDir: profile(),
    defaultViewport: { width: 1280, height: 900 },
  });
}

// Runs tarnsim in the scratch directory (or another, { cwd } last);
// answers its standard output. Throws with its standard error.
function run_tarnsim(...args) {
  const cwd = typeof args[args.length - 1] === 'object' ? args.pop().cwd : scratch;
  try {
    return execFileSync(tarnsim, args, { cwd, encoding: 'utf8', maxBuffer: 1 << 28,
      stdio: ['ignore', 'pipe', 'pipe'] });
  } catch (e) {
    throw new Error(`tarnsim ${args.join(' ')} failed (${e.status}): ${e.stderr}`);
  }
}

// Runs tarnsim as run_tarnsim does and answers its standard output and
// standard error both.
function run_tarnsim_both(...args) {
  const { spawnSync } = require('node:child_process');
  const cwd = typeof args[args.length - 1] === 'object' ? args.pop().cwd : scratch;
  const r = spawnSync(tarnsim, args, { cwd, encoding: 'utf8', maxBuffer: 1 << 28, stdio: ['ignore', 'pipe', 'pipe'] });
  if (r.status !== 0) throw new Error(`tarnsim ${args.join(' ')} failed (${r.status}): ${r.stderr}`);
  return { stdout: r.stdout, stderr: r.stderr };
}

// Opens a report from disk, with the network off as for a user offline, and
// waits until its script has laid it out. Every console error, page error
// and request that leaves the page is kept.
async function open(browser, file) {
  const page = await browser.newPage();
  await page.setOfflineMode(true);
  const problems = { errors: [], requests: [] };
  const url = 'file://' + path.resolve(file);
  page.on('console', (m) => { if (m.type() === 'error') problems.errors.push(m.text()); });
  page.on('pageerror', (e) => problems.errors.push(String(e)));
  page.on('requestfailed', (r) => problems.errors.push('request failed: ' + r.url()));
  page.on('request', (r) => { if (r.url() !== url && !r.url().startsWith('data:')) problems.requests.push(r.url()); });
  const started = Date.now();
  // Generous deadlines: on a loaded machine of two cores a large page has
  // taken over puppeteer's default 30 s to load.
  await page.goto(url, { waitUntil: 'load', timeout: 180000 });
  await page.waitForSelector('body[data-ready="true"]', { timeout: 180000 });
  const load_ms = Date.now() - started;
  return { page, problems, load_ms };
}

// The charts as a person reads them: each figure (a block's name, or
// "status" for the status lanes) and its panes, each with its group and the
// names of its series or lanes.
function charts(page) {
  return page.$$eval('figure.chart[data-block], #status-lanes', (figures) => figures.map((f) => ({
    figure: f.getAttribute('data-block') || 'status',
    panes: [...f.querySelectorAll('.pane')].map((p) => ({
      group: p.getAttribute('data-group'),
      labels: p.querySelector('.lane')
        ? [...p.querySelectorAll('.lane')].map((l) => l.getAttribute('data-label'))
        : [...p.querySelectorAll('.u-legend .u-series .u-label')].map((s) => s.textContent)
          .filter((s) => s !== 'time (s)'),
    })),
  })));
}

// The frame table's columns, as its cells are classed.
const table_columns = ['time', 'channel', 'dir', 'id', 'stats', 'type', 'length', 'data', 'meaning'];

// Every row of the frame table, scrolled through from the top, as its cells
// read: { time, channel, dir, id, stats, type, length, data, meaning }.
async function table_rows(page) {
  const rows = await page.evaluate(async () => {
    const scroller = document.getElementById('frames');
    const seen = new Map();
    scroller.scrollTop = 0;
    for (;;) {
      await new Promise((r) => requestAnimationFrame(r));
      for (const row of scroller.querySelectorAll('.rows .row'))
        seen.set(Number(row.getAttribute('data-index')), [...row.children].map((c) => c.textContent));
      if (scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight) break;
      scroller.scrollTop += scroller.clientHeight - 22;
    }
    return [...seen.entries()].sort((a, b) => a[0] - b[0]).map((e) => e[1]);
  });
  return rows.map((cells) => Object.fromEntries(table_columns.map((c, k) => [c, cells[k]])));
}

// Only the named fields of each row.
function pick(rows, fields) {
  return rows.map((r) => Object.fromEntries(fields.map((f) => [f, r[f]])));
}

// A candump log's lines as the frame table shows them: time on the run's
// clock, channel, direction, identifier, type, length, data.
function log_rows(file, base = 1000000000) {
  const rows = [];
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    if (!line) continue;
    const m = /^\((\d+)\.(\d{6})\) ch(\d+) ([0-9A-F]+)#(R?)([0-9A-F]*) ?(\w?)$/.exec(line);
    if (!m) throw new Error('not a candump line: ' + line);
    const [, sec, micros, channel, id, remote, rest, direction] = m;
    const time = Number(((Number(sec) - base) + Number(micros) / 1e6).toFixed(6)).toString();
    const extended = id.length === 8;
    const error = extended && (parseInt(id, 16) & 0xE0000000) === 0x20000000;  // candump's error flag
    const length = remote ? (rest === '' ? 0 : Number(rest)) : rest.length / 2;
    const type = error ? 'error frame' : (extended ? '29-bit ' : '11-bit ') + (remote ? 'remote' : 'data');
    rows.push({ time, seconds: Number(time), channel, dir: direction, id: '0x' + id, type, length: String(length),
      data: remote ? 'remote request' : (rest.match(/../g) || []).join(' '), error, extended, remote,
      bytes: remote ? 0 : rest.length / 2 });
  }
  return rows;
}

// Moves the pointer over a chart at a fraction of its plotting area's width
// and answers the figure's hover line. `figure` is a block's name or a
// selector ("#status-lanes", "#load").
async function hover(page, figure, fraction) {
  const selector = figure.startsWith('#') ? figure : `figure.chart[data-block="${figure}"]`;
  const over = await page.$(`${selector} .u-over`);
  await over.scrollIntoView();
  const box = await over.boundingBox();
  await page.mouse.move(box.x + box.width * fraction, box.y + box.height / 2);
  return page.$eval(`${selector} .readout`, (e) => e.textContent);
}

// Each lane of a pane of lanes: its column, its name and its segments as
// drawn, { first, last (steps), value, name, many }.
function lanes(page, selector) {
  return page.$$eval(`${selector} .lane`, (list) => list.map((l) => ({
    column: l.getAttribute('data-column'),
    label: l.getAttribute('data-label'),
    segments: [...l.querySelectorAll('.seg')].map((s) => ({
      first: Number(s.getAttribute('data-first')), last: Number(s.getAttribute('data-last')),
      value: s.getAttribute('data-value'), name: s.getAttribute('data-name'),
      many: s.classList.contains('many'), several: s.classList.contains('several'),
    })),
  })));
}

// A CSV trace's columns: the header's names and each column's values as written.
function csv_columns(file) {
  const lines = fs.readFileSync(file, 'utf8').trim().split('\n');
  const names = lines[0].split(',');
  const columns = new Map(names.map((n) => [n, []]));
  for (const line of lines.slice(1)) line.split(',').forEach((v, k) => columns.get(names[k]).push(v));
  return columns;
}

// The blocks of a model file and their types, in its order (the examples'
// plain [[block]] tables, name before type).
function model_blocks(file) {
  const blocks = [];
  for (const m of fs.readFileSync(file, 'utf8').matchAll(/\[\[block\]\]\s*\nname = "([^"]+)"[^\n]*\ntype = "([^"]+)"/g))
    blocks.push({ name: m[1], type: m[2] });
  return blocks;
}

// The [[fault]] tables of a model file: kind, channel, from and until (null: to the end).
function model_faults(file) {
  const faults = [];
  const text = fs.readFileSync(file, 'utf8');
  for (const part of text.split('[[fault]]').slice(1)) {
    const table = part.split(/\n\[/)[0];
    const key = (k) => { const m = new RegExp('^' + k + ' = (.+)$', 'm').exec(table); return m ? m[1].trim() : null; };
    faults.push({ kind: JSON.parse(key('kind')), channel: Number(key('channel')), from: Number(key('from')),
      until: key('until') === null ? null : Number(key('until')) });
  }
  return faults;
}

async function screenshot(page, name) {
  await page.mouse.move(0, 0);
  const file = path.join(artifacts, name + '.png');
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

module.exports = { launch, open, run_tarnsim, run_tarnsim_both, charts, table_rows, pick, log_rows, hover, lanes, csv_columns,
  model_blocks, model_faults, screenshot, tarnsim, examples, scratch, artifacts };
