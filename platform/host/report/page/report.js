// The report page's own script. tarnsim embeds a run's data as JSON (its
// shape is described where the C++ side writes it); this script lays it out:
// the summary tables, one uPlot chart per block with zoom and pan shared by
// every chart, the frame table, and the bus load chart. It draws nothing by
// hand: the charts are uPlot's.
'use strict';

(function () {
  const data = JSON.parse(document.getElementById('tarn-data').textContent);
  const palette = ['#1f77b4', '#d62728', '#2ca02c', '#ff7f0e', '#9467bd', '#8c564b', '#e377c2', '#7f7f7f',
    '#bcbd22', '#17becf'];
  const step_seconds = data.step;
  const can = data.can;  // the adapter interface's type bits and error frame mark
  // At most this many points per series are handed to uPlot; longer windows
  // are reduced to each bucket's minimum and maximum.
  const buckets = 2000;

  // ---- Small helpers ------------------------------------------------------

  function element(tag, attributes, ...children) {
    const e = document.createElement(tag);
    for (const [key, value] of Object.entries(attributes || {})) e.setAttribute(key, value);
    for (const c of children) e.append(c);
    return e;
  }

  function table(head, rows) {
    const t = element('table', {});
    t.append(element('thead', {}, element('tr', {}, ...head.map((h) => element('th', {}, h)))));
    const body = element('tbody', {});
    for (const r of rows) body.append(element('tr', {}, ...r.map((c) => element('td', {}, String(c)))));
    t.append(body);
    return t;
  }

  // Values arrive as numbers, or "nan", "inf" and "-inf".
  function number(v) {
    if (typeof v === 'number') return v;
    return v === 'inf' ? Infinity : v === '-inf' ? -Infinity : NaN;
  }

  function hex(v, digits) {
    return '0x' + v.toString(16).toUpperCase().padStart(digits, '0');
  }

  function is_word(v) {
    return Number.isInteger(v) && v >= 0 && v <= 0xFFFFFFFF;
  }

  // A status value as the trace holds it: bit 31 set makes it negative.
  function status_name(v) {
    return Number.isInteger(v) ? data.status_names[String(v)] : undefined;
  }

  // A value as the hover shows it: status words with their names,
  // identifiers and data bytes in hex as well.
  function show(kind, v) {
    if (!Number.isFinite(v)) return Number.isNaN(v) ? 'nan' : v > 0 ? 'inf' : '-inf';
    if (kind === 'status') {
      const name = status_name(v);
      return name === undefined ? String(v) : v + ' ' + name;
    }
    if (kind === 'id' && is_word(v)) return hex(v, v > 0x7FF ? 8 : 3) + ' (' + v + ')';
    if (kind === 'byte' && is_word(v) && v <= 0xFF) return hex(v, 2) + ' (' + v + ')';
    return String(v);
  }

  // Room for the y axis' longest tick label.
  function axis_size(plot, values) {
    const longest = values ? Math.max(1, ...values.map((v) => String(v).length)) : 5;
    return 20 + 7 * longest;
  }

  function seconds(t) {
    return Number(t.toFixed(6)).toString();
  }

  // The first index whose value is at least x, in a sorted array.
  function lower_bound(values, x) {
    let lo = 0, hi = values.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (values[mid] < x) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  // ---- Summary ------------------------------------------------------------

  function summary() {
    const s = data.summary;
    const body = document.getElementById('summary-body');
    const run = element('p', { id: 'run-line' }, s.run);
    body.append(run);
    for (const note of s.notes) body.append(element('p', { class: 'note' }, note));

    body.append(element('h3', {}, 'Status words per adapter block'));
    if (s.blocks.length === 0) body.append(element('p', { class: 'note' }, s.blocks_note));
    else {
      const rows = [];
      for (const b of s.blocks) {
        if (b.words.length === 0) rows.push([b.name, b.type, '', b.note, '']);
        for (const w of b.words) rows.push([b.name, b.type, hex(w.word, 8) + ' (' + w.word + ')', w.name, w.steps]);
      }
      body.append(table(['Block', 'Type', 'Status word', 'Names', 'Steps'], rows));
    }

    body.append(element('h3', {}, 'Frames per channel'));
    if (s.channels.length === 0) body.append(element('p', { class: 'note' }, s.channels_note));
    else {
      const known = (v) => (v === null ? 'not known' : v);
      body.append(table(['Channel', 'Bit rate', 'Sent', 'Received', 'Refused', 'Lost'],
        s.channels.map((c) => [c.channel, c.bitrate ? c.bitrate + ' kbit/s' : '', known(c.sent),
          known(c.received), known(c.refused), known(c.lost)])));
      if (s.channels_note) body.append(element('p', { class: 'note' }, s.channels_note));
    }
  }

  // ---- Signals ------------------------------------------------------------

  const time = data.time;
  const whole = [time.length ? time[0] : 0, time.length ? time[time.length - 1] : 1];
  const charts = [];  // { plot, columns, values, readout }
  let view = whole.slice();  // the window every chart shows
  let zooming = false;

  // The points of [lo, hi] (one more on each side) for every series, at most
  // two per bucket: its minimum and maximum, in the order they came.
  function points(values, lo, hi) {
    const first = Math.max(0, lower_bound(time, lo) - 1);
    const end = Math.min(time.length, lower_bound(time, hi) + 2);
    const n = end - first;
    if (n <= 2 * buckets) return [time.slice(first, end), ...values.map((v) => v.slice(first, end))];
    const per = Math.ceil(n / buckets);
    const out = [[], ...values.map(() => [])];
    for (let b = first; b < end; b += per) {
      const e = Math.min(b + per, end);
      out[0].push(time[b], time[e - 1]);
      values.forEach((v, j) => {
        let min = Infinity, max = -Infinity, at_min = -1, at_max = -1;
        for (let i = b; i < e; i++) {
          const x = v[i];
          if (x === null) continue;
          if (x < min) { min = x; at_min = i; }
          if (x > max) { max = x; at_max = i; }
        }
        if (at_min < 0) out[j + 1].push(null, null);
        else if (at_min <= at_max) out[j + 1].push(min, max);
        else out[j + 1].push(max, min);
      });
    }
    return out;
  }

  function zoom(lo, hi) {
    if (zooming) return;
    lo = Math.max(lo, whole[0]);
    hi = Math.min(hi, whole[1]);
    if (!(hi > lo) || (lo === view[0] && hi === view[1])) return;
    view = [lo, hi];
    zooming = true;
    for (const c of charts) {
      c.plot.setData(points(c.values, lo, hi), false);
      c.plot.setScale('x', { min: lo, max: hi });
    }
    zooming = false;
  }

  // Wheel: zoom in or out at the pointer; with shift (or a sideways wheel),
  // pan by a tenth of the window.
  function on_wheel(plot, event) {
    event.preventDefault();
    const { min, max } = plot.scales.x;
    const span = max - min;
    const sideways = event.shiftKey || Math.abs(event.deltaX) > Math.abs(event.deltaY);
    if (sideways) {
      const delta = Math.sign(event.deltaX || event.deltaY) * span / 10;
      const shift = Math.max(whole[0] - min, Math.min(whole[1] - max, delta));
      zoom(min + shift, max + shift);
      return;
    }
    const at = plot.posToVal(event.offsetX, 'x');
    const factor = event.deltaY < 0 ? 0.8 : 1.25;
    zoom(at - (at - min) * factor, at + (max - at) * factor);
  }

  // The hover line: the step under the pointer and every value of the block
  // at that step, read from the full data whatever was drawn.
  function hover(chart, plot) {
    const left = plot.cursor.left;
    if (left === undefined || left < 0) {
      chart.readout.textContent = '\u00a0';
      return;
    }
    const t = plot.posToVal(left, 'x');
    let i = lower_bound(time, t);
    if (i >= time.length || (i > 0 && t - time[i - 1] < time[i] - t)) i -= 1;
    if (i < 0) return;
    const parts = [element('span', { class: 'step' }, 'step ' + Math.round(time[i] / step_seconds) +
      ', t = ' + seconds(time[i]) + ' s')];
    chart.columns.forEach((c, j) => {
      const v = chart.values[j][i];
      parts.push(element('span', { class: 'value' }, element('b', {}, c.name), ' = ',
        show(c.kind, v === null ? number(c.values[i]) : v)));
    });
    chart.readout.replaceChildren(...parts);
  }

  function signals() {
    const box = document.getElementById('charts');
    if (data.blocks.length === 0) {
      box.append(element('p', { class: 'note' }, 'The trace logs no outputs: give blocks "log = true" in the model.'));
      return;
    }
    const width = () => Math.max(400, box.clientWidth);
    // One y axis width for every chart, so that their time axes line up.
    let largest = 0;
    for (const block of data.blocks)
      for (const c of block.columns)
        for (const v of c.values) if (typeof v === 'number' && Math.abs(v) > largest) largest = Math.abs(v);
    const y_axis = 24 + 7 * (Math.round(largest).toLocaleString().length + 1);
    for (const block of data.blocks) {
      const figure = element('figure', { class: 'chart', 'data-block': block.name });
      const caption = element('figcaption', {}, block.name, element('span', { class: 'type' }, ' ' + block.type));
      const readout = element('div', { class: 'readout' }, '\u00a0');
      figure.append(caption, readout);
      box.append(figure);
      // uPlot takes null for a gap: NaN and the infinities are not drawn.
      const values = block.columns.map((c) => c.values.map((v) => (typeof v === 'number' ? v : null)));
      const chart = { columns: block.columns, values, readout };
      const options = {
        width: width(),
        height: 220,
        scales: { x: { time: false } },
        axes: [{ label: 'time (s)' }, { size: y_axis }],
        legend: { live: false },
        series: [{ label: 'time (s)' }, ...block.columns.map((c, j) => ({
          label: c.name,
          stroke: palette[j % palette.length],
          width: 1.5,
          paths: uPlot.paths.stepped({ align: 1 }),
        }))],
        cursor: {
          sync: { key: 'signals' },
          bind: { dblclick: () => () => { zoom(whole[0], whole[1]); return null; } },
        },
        hooks: {
          // After uPlot has finished with this scale: the chart's own data
          // is replaced too.
          setScale: [(plot, key) => {
            if (key !== 'x' || zooming) return;
            const { min, max } = plot.scales.x;
            queueMicrotask(() => zoom(min, max));
          }],
          setCursor: [(plot) => hover(chart, plot)],
        },
      };
      chart.plot = new uPlot(options, points(values, whole[0], whole[1]), figure);
      chart.plot.over.addEventListener('wheel', (e) => on_wheel(chart.plot, e), { passive: false });
      charts.push(chart);
    }
    window.addEventListener('resize', () => {
      for (const c of charts) c.plot.setSize({ width: width(), height: 220 });
    });
  }

  // ---- Bus ----------------------------------------------------------------

  const row_height = 22;

  // An error frame is a status record, its error class in the identifier:
  // shown in candump's notation, and no part of the traffic's load.
  function error_frame(type) {
    return (type & can.status) !== 0;
  }

  function frame_cells(f, i) {
    const type = f.type[i];
    if (error_frame(type))
      return [seconds(f.time[i]), f.channel[i], f.direction[i], hex(can.error_flag + f.id[i], 8), 'error frame',
        f.length[i], f.data[i].replace(/(..)(?!$)/g, '$1 ')];
    const remote = (type & can.remote) !== 0, extended = (type & can.extended) !== 0;
    const data_bytes = remote ? 'remote request' : f.data[i].replace(/(..)(?!$)/g, '$1 ');
    return [seconds(f.time[i]), f.channel[i], f.direction[i], hex(f.id[i], extended ? 8 : 3),
      (extended ? '29-bit ' : '11-bit ') + (remote ? 'remote' : 'data'), f.length[i], data_bytes];
  }

  function frame_table(box) {
    const f = data.frames;
    const total = f.time.length;
    const channels = [...new Set(f.channel)].sort();
    const channel = element('select', { id: 'filter-channel' }, element('option', { value: '' }, 'every channel'),
      ...channels.map((c) => element('option', { value: c }, c)));
    const from = element('input', { id: 'filter-from', placeholder: '000', size: 9, spellcheck: 'false' });
    const to = element('input', { id: 'filter-to', placeholder: '1FFFFFFF', size: 9, spellcheck: 'false' });
    const count = element('span', { id: 'frame-count' });
    box.append(element('div', { class: 'filters' },
      element('label', {}, 'Channel ', channel), element('label', {}, ' Identifier from 0x', from),
      element('label', {}, ' to 0x', to), ' ', count));

    const head = element('div', { class: 'row head' },
      ...['Time (s)', 'Channel', 'Dir', 'Identifier', 'Type', 'Length', 'Data'].map((h) => element('span', {}, h)));
    const rows = element('div', { class: 'rows' });
    const spacer = element('div', { class: 'spacer' }, rows);
    const scroller = element('div', { class: 'scroller', id: 'frames' }, spacer);
    box.append(element('div', { class: 'frame-table' }, head, scroller));

    let shown = new Uint32Array(0);
    function draw() {
      const first = Math.floor(scroller.scrollTop / row_height);
      const last = Math.min(shown.length, first + Math.ceil(scroller.clientHeight / row_height) + 1);
      const out = [];
      for (let r = first; r < last; r++) {
        out.push(element('div', { class: r % 2 ? 'row odd' : 'row', 'data-index': shown[r] },
          ...frame_cells(f, shown[r]).map((c) => element('span', {}, String(c)))));
      }
      rows.style.transform = 'translateY(' + first * row_height + 'px)';
      rows.replaceChildren(...out);
    }
    function parse_id(input, fallback) {
      const text = input.value.trim().replace(/^0x/i, '');
      const ok = text === '' || /^[0-9a-f]{1,8}$/i.test(text);
      input.classList.toggle('bad', !ok);
      return ok && text !== '' ? parseInt(text, 16) : fallback;
    }
    function filter() {
      const ch = channel.value;
      const lo = parse_id(from, 0), hi = parse_id(to, 0xFFFFFFFF);
      const keep = new Uint32Array(total);
      let n = 0;
      for (let i = 0; i < total; i++)
        if ((ch === '' || f.channel[i] === ch) && f.id[i] >= lo && f.id[i] <= hi) keep[n++] = i;
      shown = keep.subarray(0, n);
      count.textContent = n === total ? total + ' frames' : n + ' of ' + total + ' frames';
      spacer.style.height = n * row_height + 'px';
      scroller.scrollTop = 0;
      draw();
    }
    scroller.addEventListener('scroll', draw);
    for (const input of [channel, from, to]) input.addEventListener('input', filter);
    filter();
  }

  const max_bins = 10000;

  // Nominal bits on the wire of a frame without stuff bits, the interframe
  // space included: 47 + 8 bytes (11-bit), 67 + 8 bytes (29-bit); a remote
  // request carries no data bits.
  function frame_bits(type, length) {
    return ((type & can.extended) ? 67 : 47) + ((type & can.remote) ? 0 : 8 * length);
  }

  function load_chart(box) {
    const f = data.frames;
    const total = f.time.length;
    const end = Math.max(whole[1] + step_seconds, total ? f.time[total - 1] : 0);
    // Bins of 0.1 s, of 1 s past 20 s, and of a power of ten past that when
    // there would be more than max_bins.
    let bin = end > 20 ? 1 : 0.1;
    if (end / bin > max_bins) bin = 10 ** Math.ceil(Math.log10(end / max_bins));
    const bins = Math.max(1, Math.ceil(end / bin));
    const channels = [...new Set(f.channel.filter((c, i) => !error_frame(f.type[i])))].sort();
    const counts = channels.map(() => new Array(bins).fill(0));
    let bits = 0, frames = 0;
    const index = new Map(channels.map((c, j) => [c, j]));
    for (let i = 0; i < total; i++) {
      if (error_frame(f.type[i])) continue;
      counts[index.get(f.channel[i])][Math.min(bins - 1, Math.floor(f.time[i] / bin))] += 1;
      bits += frame_bits(f.type[i], f.length[i]);
      ++frames;
    }
    const xs = Array.from({ length: bins }, (_, b) => b * bin);
    const series = [{ label: 'time (s)' }, ...channels.map((c, j) => ({
      label: 'channel ' + c, stroke: palette[j % palette.length], width: 1.5,
      paths: uPlot.paths.stepped({ align: 1 }), value: (u, v) => (v === null ? '' : v + ' frames/s'),
    }))];
    const ys = counts.map((c) => c.map((n) => n / bin));
    const mean_bits = frames ? bits / frames : 0;
    const rates = frames ? [...new Set(Object.values(data.bitrates))].sort((a, b) => a - b) : [];
    for (const kbit of rates) {
      const capacity = Math.floor(kbit * 1000 / mean_bits);
      series.push({ label: 'capacity at ' + kbit + ' kbit/s', stroke: '#000', dash: [6, 4], width: 1,
        value: () => capacity + ' frames/s' });
      ys.push(xs.map(() => capacity));
    }
    const note = rates.length ? 'Capacity: the bit rate over the mean frame of this run, ' + Math.round(mean_bits) +
      ' bits without stuff bits.' : data.bitrates_note;
    const figure = element('figure', { class: 'chart', id: 'load' },
      element('figcaption', {}, 'Frames per channel per second, in bins of ' + bin + ' s'));
    box.append(figure);
    new uPlot({
      width: Math.max(400, box.clientWidth), height: 220, scales: { x: { time: false } },
      axes: [{ label: 'time (s)' }, { label: 'frames/s', size: (u, v) => axis_size(u, v) + 10 }], series,
    }, [xs, ...ys], figure);
    figure.append(element('p', { class: 'note' }, note));
  }

  function bus() {
    const box = document.getElementById('bus-body');
    if (!data.frames) {
      box.append(element('p', { class: 'note' }, data.frames_note));
      return;
    }
    frame_table(box);
    load_chart(box);
  }

  // ---- The page -----------------------------------------------------------

  document.title = data.title + ' - tarn report';
  document.getElementById('title').textContent = data.title;
  document.getElementById('sources').textContent = data.sources.join(' \u00b7 ');
  summary();
  signals();
  bus();
  document.body.setAttribute('data-ready', 'true');
})();
