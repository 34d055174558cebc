// The report page's own script. tarnsim embeds a run's data as JSON (its
// shape is described where the C++ side writes it); this script lays it out:
// the summary tables; the status words as lanes of named states; each
// block's other outputs in panes by meaning (identifier, type and length,
// data bytes, anything else); the bus load; the frame table and each
// identifier's statistics. Zoom, pan and the pointer are shared by every
// chart, and every chart shades the model's faults. The charts and their
// axes are uPlot's; the lanes' segments and the shading are elements laid
// over uPlot's plotting area, so the page reads them as it draws them.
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
  // A lane's segment narrower than this many pixels is drawn together with
  // its neighbours as one stretch of many values.
  const min_segment_px = 2;
  // The window the summary's peak load is taken over.
  const peak_window_us = 100000;

  // What the page drew, for a reader of its data (the browser tests).
  const drawn = { panes: [], load: null, stats: null };
  window.tarn_report = drawn;

  // ---- Small helpers ------------------------------------------------------

  function element(tag, attributes, ...children) {
    const e = document.createElement(tag);
    for (const [key, value] of Object.entries(attributes || {})) e.setAttribute(key, value);
    for (const c of children) e.append(c);
    return e;
  }

  function table(head, rows, attributes) {
    const t = element('table', attributes || {});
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

  // An identifier as candump writes it: three digits for an 11-bit frame,
  // eight for a 29-bit one. Without the frame's type, an identifier above
  // 0x7FF can only be a 29-bit one.
  function id_text(v, extended) {
    const wide = extended === undefined ? v > 0x7FF : extended;
    return hex(v, wide ? 8 : 3);
  }

  // A status value as the trace holds it: bit 31 set makes it negative.
  function status_name(v) {
    return Number.isInteger(v) ? data.status_names[String(v)] : undefined;
  }

  function type_name(v) {
    if (!Number.isInteger(v) || v < 0 || v > 0xFF) return undefined;
    if (v & ~(can.remote | can.extended)) return (v & can.status) ? 'status message' : undefined;
    return ((v & can.extended) ? '29-bit ' : '11-bit ') + ((v & can.remote) ? 'remote' : 'data');
  }

  // A value as the hover shows it: status words with their names,
  // identifiers and data bytes in hex as well, message types by their bits.
  function show(kind, v) {
    if (!Number.isFinite(v)) return Number.isNaN(v) ? 'nan' : v > 0 ? 'inf' : '-inf';
    if (kind === 'status') {
      const name = status_name(v);
      return name === undefined ? String(v) : v + ' ' + hex(v >>> 0, 8) + ' ' + name;
    }
    if (kind === 'id' && is_word(v)) return id_text(v) + ' (' + v + ')';
    if (kind === 'byte' && is_word(v) && v <= 0xFF) return hex(v, 2) + ' (' + v + ')';
    if (kind === 'type') {
      const name = type_name(v);
      return name === undefined ? String(v) : v + ' ' + name;
    }
    return String(v);
  }

  function seconds(t) {
    return Number(t.toFixed(6)).toString();
  }

  function milliseconds(t) {
    return Number((t * 1000).toFixed(3)).toString();
  }

  function percent(v) {
    return v.toFixed(2) + ' %';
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

  // The last index whose value is at most x (-1 when there is none).
  function floor_index(values, x) {
    let lo = 0, hi = values.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (values[mid] <= x) lo = mid + 1;
      else hi = mid;
    }
    return lo - 1;
  }

  // ---- The run's time and its faults -------------------------------------

  // Step k holds from its time to the next step's: the run ends a step after
  // its last row.
  const time = data.time;
  const rows = time.length;
  const whole = rows ? [time[0], time[rows - 1] + step_seconds] : [0, 1];
  let view = whole.slice();  // the window every chart shows
  let zooming = false;
  const plots = [];  // every uPlot of the page, for zoom, the pointer and resizing

  function step_of(row) {
    return Math.round(time[row] / step_seconds);
  }

  // The trace's row under time t: the last whose step has begun.
  function row_at(t) {
    return Math.max(0, Math.min(rows - 1, floor_index(time, t + 1e-9)));
  }

  const fault_colours = { bus_off: 'rgba(214, 39, 40, 0.16)', error_passive: 'rgba(255, 127, 14, 0.16)',
    warning: 'rgba(230, 190, 0, 0.18)', no_ack: 'rgba(148, 103, 189, 0.16)', drop: 'rgba(23, 190, 207, 0.18)',
    error_frames: 'rgba(227, 119, 194, 0.18)' };
  const faults = data.faults.map((f) => ({ ...f, end: f.until === null ? whole[1] : f.until }));

  function faults_at(t) {
    return faults.filter((f) => t >= f.from - 1e-9 && t < f.end - 1e-9);
  }

  // The faults as shaded stretches over a chart's plotting area, each named
  // by its kind and channel; the hover line says which hold at the pointer.
  function shade_faults(plot, layer) {
    const { min, max } = plot.scales.x;
    const shown = [];
    for (const f of faults) {
      if (f.end <= min || f.from >= max) continue;
      const left = plot.valToPos(Math.max(f.from, min), 'x');
      const right = plot.valToPos(Math.min(f.end, max), 'x');
      shown.push(element('div', { class: 'fault', 'data-kind': f.kind, 'data-channel': String(f.channel),
        'data-from': String(f.from), 'data-until': f.until === null ? '' : String(f.until),
        style: `left:${left}px;width:${Math.max(1, right - left)}px;background:${fault_colours[f.kind] ||
          'rgba(127, 127, 127, 0.16)'}` }));
    }
    layer.replaceChildren(...shown);
  }

  // ---- Summary ------------------------------------------------------------

  function summary() {
    const s = data.summary;
    const body = document.getElementById('summary-body');
    body.append(element('p', { id: 'run-line' }, s.run));
    for (const note of s.notes) body.append(element('p', { class: 'note' }, note));

    if (faults.length) {
      body.append(element('h3', {}, 'Faults'));
      const lines = s.fault_notes.length ? s.fault_notes : faults.map((f) => f.text);
      body.append(element('ul', { id: 'faults' }, ...lines.map((l) => element('li', {}, l))));
      if (!s.fault_notes.length) body.append(element('p', { class: 'note' }, data.faults_note));
    }

    body.append(element('h3', {}, 'Status words per adapter block'));
    if (s.blocks.length === 0) body.append(element('p', { class: 'note' }, s.blocks_note));
    else {
      const rows_ = [];
      for (const b of s.blocks) {
        if (b.words.length === 0) rows_.push([b.name, b.type, '', b.note, '']);
        for (const w of b.words) rows_.push([b.name, b.type, hex(w.word, 8) + ' (' + w.word + ')', w.name, w.steps]);
      }
      body.append(table(['Block', 'Type', 'Status word', 'Names', 'Steps'], rows_));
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

    if (load) {
      body.append(element('h3', {}, 'Bus load per channel'));
      body.append(table(['Channel', 'Bit rate', 'Frames', 'Bits', 'Mean load', 'Peak load', 'Peak from (s)'],
        load.channels.map((c) => [c.channel, c.kbit ? c.kbit + ' kbit/s' : 'not known', c.frames, c.bits,
          c.kbit ? percent(c.mean) : 'not known', c.kbit ? percent(c.peak) : 'not known',
          c.kbit ? seconds(c.peak_from) : '']), { id: 'load-figures' }));
      body.append(element('p', { class: 'note' }, load.note));
    }
  }

  // ---- Bus load -----------------------------------------------------------

  // An error frame is a status record, its error class in the identifier:
  // shown in candump's notation, and no part of the traffic's load.
  function error_frame(type) {
    return (type & can.status) !== 0;
  }

  // A frame's bits on the wire: start of frame to the end of the interframe
  // space, 47 + 8 per data byte (11-bit) or 67 + 8 per data byte (29-bit),
  // with the stuff bits at their worst, one per four bits of the 34 + 8n
  // (54 + 8n) bits from start of frame to the CRC that stuffing applies to,
  // less one: (34 + 8n - 1) / 4, rounded down. A remote request carries no
  // data bytes.
  function frame_bits(type, length) {
    const n = (type & can.remote) ? 0 : Math.min(length, 8);
    const stuffed = ((type & can.extended) ? 54 : 34) + 8 * n;
    return stuffed + 13 + Math.floor((stuffed - 1) / 4);
  }

  const max_bins = 10000;

  // Each channel's bits per bin of the chart and per window of the peak,
  // its mean over the run and its peak window.
  function bus_load() {
    const f = data.frames;
    if (!f) return null;
    const total = f.time.length;
    const end = Math.max(whole[1], total ? f.time[total - 1] : 0);
    // Bins of 0.1 s, of 1 s past 20 s, and of a power of ten past that when
    // there would be more than max_bins.
    let bin = end > 20 ? 1 : 0.1;
    if (end / bin > max_bins) bin = 10 ** Math.ceil(Math.log10(end / max_bins));
    const bin_us = Math.round(bin * 1e6);
    const bins = Math.max(1, Math.ceil(Math.round(end * 1e6) / bin_us));
    const channels = [...new Set(f.channel.filter((c, i) => !error_frame(f.type[i])))].sort();
    const index = new Map(channels.map((c, j) => [c, j]));
    const end_us = Math.round(end * 1e6);
    const window_count = Math.max(1, Math.ceil(end_us / peak_window_us) + 1);
    // The peak's windows are kept only where frames fall, so a run of months
    // costs what its frames cost, not a slot for every 100 ms.
    const per = channels.map((c) => ({ channel: c, kbit: data.bitrates[c] || 0, frames: 0, bits: 0,
      bin_bits: new Float64Array(bins), windows: new Map() }));
    for (let i = 0; i < total; i++) {
      if (error_frame(f.type[i])) continue;
      const c = per[index.get(f.channel[i])];
      const bits = frame_bits(f.type[i], f.length[i]);
      const us = Math.round(f.time[i] * 1e6);
      c.frames += 1;
      c.bits += bits;
      c.bin_bits[Math.min(bins - 1, Math.floor(us / bin_us))] += bits;
      const w = Math.min(window_count - 1, Math.floor(us / peak_window_us));
      c.windows.set(w, (c.windows.get(w) || 0) + bits);
    }
    // A bin or window cut short by the run's end is taken over its own length.
    const length_of = (k, us) => Math.max(1, Math.min(us, end_us - k * us)) / 1e6;
    const span = end - whole[0];
    for (const c of per) {
      let peak = 0, at = 0;
      for (const [w, bits] of c.windows) {
        const rate = bits / length_of(w, peak_window_us);
        if (rate > peak || (rate === peak && w < at)) { peak = rate; at = w; }
      }
      c.mean = c.kbit && span > 0 ? 100 * c.bits / (c.kbit * 1000 * span) : 0;
      c.peak = c.kbit ? 100 * peak / (c.kbit * 1000) : 0;
      c.peak_from = at * peak_window_us / 1e6;
      c.bin_seconds = (b) => length_of(b, bin_us);
      delete c.windows;
    }
    const known = per.filter((c) => c.kbit);
    const note = 'Bits per frame: 47 + 8 per data byte (11-bit) or 67 + 8 per data byte (29-bit), from start of ' +
      'frame to the end of the interframe space, and the stuff bits at their worst, (34 + 8n \u2212 1) / 4 or ' +
      '(54 + 8n \u2212 1) / 4 rounded down; error frames are not counted. Mean over the run\u2019s ' +
      seconds(span) + ' s, peak over the 100 ms windows from t = 0 (the last one as long as the run lasts).' +
      (known.length === per.length ? '' : ' ' + data.bitrates_note) +
      (per.length > 1 && per.every((c) => /^8[1-8]$/.test(c.channel)) ? ' On tarn\u2019s virtual bus every ' +
        'channel shares one bus, so the channels\u2019 loads add up.' : '');
    return { bin, bins, end, channels: per, percent: known.length > 0, note };
  }

  const load = bus_load();
  drawn.load = load;

  // ---- Charts -------------------------------------------------------------

  // One y axis width for every chart, so that their time axes line up: room
  // for the longest lane name and tick label.
  function y_axis_size() {
    let longest = load ? (load.percent ? 6 : 10) : 5;  // "0.65 %", "10 kbit/s"
    for (const block of data.blocks)
      for (const c of block.columns) {
        if (c.kind === 'status') longest = Math.max(longest, Math.min(24, block.name.length));
        else if (c.kind === 'id') longest = Math.max(longest, 10);
        else if (c.kind === 'byte' || c.kind === 'type' || c.kind === 'length') longest = Math.max(longest, c.label.length);
        else for (const v of c.values)
          if (typeof v === 'number') longest = Math.max(longest, Math.round(v).toLocaleString().length + 1);
      }
    return Math.min(190, 24 + 7 * longest);
  }
  const y_axis = y_axis_size();

  // Every chart as wide as the page's column.
  function chart_width() {
    return Math.max(400, document.getElementById('charts').clientWidth);
  }

  // The options every chart shares: the time axis, the pointer as a vertical
  // line only, zoom and pan for every chart at once, and the faults shaded.
  function chart_options(pane, width, height, extra) {
    const faults_layer = element('div', { class: 'faults' });
    const options = {
      width, height,
      padding: [6, 14, 0, 0],
      scales: { x: { time: false } },
      legend: { live: false },
      cursor: {
        y: false,
        sync: { key: 'signals' },
        bind: { dblclick: () => () => { zoom(whole[0], whole[1]); return null; } },
      },
      ...extra,
      hooks: {
        init: [(plot) => plot.over.append(faults_layer)],
        // After uPlot has finished with this scale: every chart follows.
        setScale: [(plot, key) => {
          if (key !== 'x' || zooming) return;
          const { min, max } = plot.scales.x;
          queueMicrotask(() => zoom(min, max));
        }],
        setCursor: [(plot) => pane.hover(plot)],
        draw: [(plot) => { if (pane.draw) pane.draw(plot); shade_faults(plot, faults_layer); }],
      },
    };
    return options;
  }

  function x_axis() {
    return { size: 32, space: 60 };
  }

  // The points of [lo, hi] (one more on each side) for every series, at most
  // two per bucket: its minimum and maximum, in the order they came. The
  // last row holds to the end of its step.
  function points(values, lo, hi) {
    const first = Math.max(0, lower_bound(time, lo) - 1);
    const end = Math.min(rows, lower_bound(time, hi) + 2);
    const n = end - first;
    let out;
    if (n <= 2 * buckets) out = [time.slice(first, end), ...values.map((v) => v.slice(first, end))];
    else {
      const per = Math.ceil(n / buckets);
      out = [[], ...values.map(() => [])];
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
    }
    if (end === rows && rows > 0) {
      out[0].push(whole[1]);
      values.forEach((v, j) => out[j + 1].push(v[rows - 1]));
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
    for (const p of plots) {
      if (p.values) p.plot.setData(points(p.values, lo, hi), false);
      p.plot.setScale('x', { min: lo, max: hi });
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

  function add_plot(entry, options, plot_data, parent) {
    entry.plot = new uPlot(options, plot_data, parent);
    entry.plot.over.addEventListener('wheel', (e) => on_wheel(entry.plot, e), { passive: false });
    plots.push(entry);
    return entry.plot;
  }

  // A figure's hover line: the step under the pointer, every value of its
  // columns at that step, read from the full data whatever was drawn, and
  // the faults that hold then.
  function readout_of(columns, readout, name_of) {
    let last = -2;
    return (plot) => {
      const left = plot.cursor.left;
      if (left === undefined || left < 0 || rows === 0) {
        if (last !== -1) readout.textContent = '\u00a0';
        last = -1;
        return;
      }
      const t = plot.posToVal(left, 'x');
      const i = row_at(t);
      if (i === last) return;
      last = i;
      const parts = [element('span', { class: 'step' }, 'step ' + step_of(i) + ', t = ' + seconds(time[i]) + ' s')];
      for (const c of columns)
        parts.push(element('span', { class: 'value', 'data-column': c.name }, element('b', {}, name_of(c)), ' = ',
          show(c.kind, number(c.values[i]))));
      for (const f of faults_at(time[i]))
        parts.push(element('span', { class: 'fault-note' }, 'fault: ' + f.text));
      readout.replaceChildren(...parts);
    };
  }

  // ---- Lanes --------------------------------------------------------------

  const status_colours = {
    CAN_OK: '#cdebc5', CAN_RX_EMPTY: '#e4e4e4', CAN_RX_PENDING: '#c6ddf5', CAN_OVERRUN: '#f3a6b8',
    CAN_ALREADY_INITIALISED: '#e3def3', CAN_BUS_WARNING: '#ffe07a', CAN_BUS_PASSIVE: '#ffae52',
    CAN_BUS_OFF: '#e4575a', CAN_TX_NO_ACK: '#d7a4f0', CAN_TX_FULL: '#f7c6a0',
  };
  const status_problem = '#bfa2d6';  // a refusal: bad argument, no channel, no interface

  // A status word's segment: its colour, or a stripe of each of its bits'
  // colours when several are set.
  function status_style(v) {
    const name = status_name(v);
    if (name === undefined) return { background: '#bbb', label: String(v) };
    const names = name.split('|');
    const colours = names.map((n) => status_colours[n] || status_problem);
    if (colours.length === 1) return { background: colours[0], label: name };
    const stripes = colours.map((c, k) => `${c} ${k * 8}px ${(k + 1) * 8}px`).join(', ');
    return { background: `repeating-linear-gradient(135deg, ${stripes})`, label: name, several: true };
  }

  function value_style(kind, v, run) {
    const x = number(v);
    const shade = run % 2 ? '#d3def0' : '#eef3fb';
    if (!Number.isFinite(x)) return { background: '#ddd', label: show(kind, x) };
    if (kind === 'byte') return { background: shade, label: is_word(x) && x <= 0xFF ? hex(x, 2).slice(2) : String(x) };
    if (kind === 'type') return { background: shade, label: type_name(x) || String(x) };
    return { background: shade, label: String(x) };
  }

  // Where a column's value changes: the first row of each run of one value,
  // and each run's start time.
  function runs_of(values) {
    const starts = new Int32Array(values.length);
    let n = 0;
    for (let i = 0; i < values.length; i++) if (i === 0 || values[i] !== values[i - 1]) starts[n++] = i;
    const start_rows = starts.slice(0, n);
    const times = new Float64Array(n);
    for (let k = 0; k < n; k++) times[k] = time[start_rows[k]];
    return { rows: start_rows, times };
  }

  // A pane of lanes, one a column: each lane a row of segments, one a run of
  // one value, coloured and named. Runs narrower than a few pixels are drawn
  // as one stretch of many values.
  function lanes_pane(figure, pane_box, lanes, group, lane_height) {
    const n = lanes.length;
    for (const lane of lanes) {
      lane.runs = runs_of(lane.column.values);
      lane.char_px = lane_height < 20 ? 5.5 : 6.6;  // the segments' font, 9 or 11 px
    }
    const layer = element('div', { class: 'lanes' });
    const lane_boxes = lanes.map((lane) => {
      const box = element('div', { class: 'lane', 'data-column': lane.column.name, 'data-label': lane.label });
      layer.append(box);
      return box;
    });
    const pane = {
      hover: figure.hover,
      draw(plot) {
        if (!layer.isConnected) plot.under.append(layer);
        const { min, max } = plot.scales.x;
        const pos = (t) => plot.valToPos(t, 'x');
        const height = plot.under.clientHeight / n;  // as the y axis' range [0, n] puts the lanes
        lanes.forEach((lane, k) => {
          lane_boxes[k].style.top = k * height + 'px';
          lane_boxes[k].style.height = height + 'px';
          lane_boxes[k].replaceChildren(...segments(lane, min, max, pos, plot));
        });
      },
    };
    function segment(lane, r_first, r_end, left, right, several) {
      const { runs, column } = lane;
      const first_row = runs.rows[r_first];
      const last_row = (r_end < runs.rows.length ? runs.rows[r_end] : rows) - 1;
      const attributes = { class: 'seg', 'data-first': String(step_of(first_row)),
        'data-last': String(step_of(last_row)) };
      let style, label;
      if (several) {
        attributes.class = 'seg many';
        label = (r_end - r_first) + ' values';
        style = { background: 'repeating-linear-gradient(90deg, #c9d4e4 0 1px, #eef3fb 1px 3px)' };
      } else {
        const v = column.values[first_row];
        attributes['data-value'] = String(v);
        style = lane.kind === 'status' ? status_style(v) : value_style(lane.kind, v, r_first);
        label = style.label;
        attributes['data-name'] = label;
        if (style.several) attributes.class = 'seg several';
      }
      const width = Math.max(1, right - left);
      attributes.style = `left:${left}px;width:${width}px;background:${style.background}`;
      const e = element('div', attributes);
      // The name where it fits, else its short form without CAN_.
      const fits = (text) => text.length * lane.char_px + 3 <= width;
      if (fits(label)) e.textContent = label;
      else if (lane.kind === 'status' && fits(label.replace(/CAN_/g, ''))) e.textContent = label.replace(/CAN_/g, '');
      return e;
    }
    function segments(lane, min, max, pos, plot) {
      const { runs } = lane;
      const count = runs.rows.length;
      const out = [];
      const end_of = (r) => (r + 1 < count ? runs.times[r + 1] : whole[1]);
      let r = Math.max(0, floor_index(runs.times, min));
      while (r < count && runs.times[r] < max) {
        const left = pos(Math.max(runs.times[r], min));
        const right = pos(Math.min(end_of(r), max));
        if (right - left >= min_segment_px) {
          out.push(segment(lane, r, r + 1, left, right, false));
          r += 1;
          continue;
        }
        // A stretch of narrow runs, up to the next wide one: a few pixels
        // at a time, every run started within them being narrow too.
        let e = r + 1;
        while (e < count && runs.times[e] < max) {
          const x = pos(runs.times[e]);
          if (pos(Math.min(end_of(e), max)) - x >= min_segment_px) break;
          e = Math.max(e + 1, floor_index(runs.times, plot.posToVal(x + min_segment_px, 'x')));
        }
        const stretch_right = pos(Math.min(e < count ? runs.times[e] : whole[1], max));
        out.push(segment(lane, r, e, left, stretch_right, e - r > 1));
        r = e;
      }
      return out;
    }
    const options = chart_options(pane, pane_box.width, n * lane_height + 38, {
      scales: { x: { time: false }, y: { range: [0, n] } },
      axes: [x_axis(), { size: y_axis, grid: { show: false }, ticks: { show: false },
        splits: () => lanes.map((_, k) => n - k - 0.5), values: () => lanes.map((l) => l.label) }],
      series: [{}, { show: false }],
      legend: { show: false },
    });
    options.cursor.points = { show: false };
    options.cursor.drag = { x: true, y: false };
    const div = element('div', { class: 'pane', 'data-group': group });
    pane_box.parent.append(div);
    add_plot(pane, options, [[whole[0], whole[1]], [null, null]], div);
    drawn.panes.push({ figure: figure.name, group, labels: lanes.map((l) => l.label), element: div, plot: pane.plot });
    return pane;
  }

  // ---- Line charts --------------------------------------------------------

  // A pane of stepped lines on one y axis: identifiers (in hex on the axis)
  // or any other values.
  function lines_pane(figure, pane_box, columns, group, height) {
    const values = columns.map((c) => c.values.map((v) => (typeof v === 'number' ? v : null)));
    const div = element('div', { class: 'pane', 'data-group': group });
    const pane = { hover: figure.hover, values };
    const y = { size: y_axis };
    let scale = {};
    if (group === 'identifier') {
      // Round the identifiers drawn, a step either side at least.
      scale = { range: (u, min, max) => {
        const pad = Math.max(1, Math.ceil((max - min) * 0.1));
        return [Math.max(0, Math.floor(min) - pad), Math.ceil(max) + pad];
      } };
      // Whole identifiers only, in candump's hex; the ticks drawn are kept
      // on the pane for a reader.
      y.incrs = Array.from({ length: 30 }, (_, k) => 2 ** k);
      y.values = (u, splits) => {
        const ticks = splits.map((v) => (is_word(v) ? id_text(v) : ''));
        div.setAttribute('data-ticks', ticks.join(' '));
        return ticks;
      };
    }
    const options = chart_options(pane, pane_box.width, height, {
      scales: { x: { time: false }, y: scale },
      axes: [x_axis(), y],
      series: [{ label: 'time (s)' }, ...columns.map((c, j) => ({
        label: c.label,
        stroke: palette[j % palette.length],
        width: 1.5,
        paths: uPlot.paths.stepped({ align: 1 }),
        points: { show: false },
      }))],
    });
    pane_box.parent.append(div);
    add_plot(pane, options, points(values, whole[0], whole[1]), div);
    drawn.panes.push({ figure: figure.name, group, labels: columns.map((c) => c.label), element: div,
      plot: pane.plot });
    return pane;
  }

  // ---- Signals ------------------------------------------------------------

  function figure_of(box, name, attributes, caption, columns, name_of) {
    const figure = element('figure', { class: 'chart', ...attributes });
    const readout = element('div', { class: 'readout' }, '\u00a0');
    figure.append(caption, readout);
    box.append(figure);
    return { name, element: figure, hover: readout_of(columns, readout, name_of) };
  }

  // The groups of a block's outputs, by their meaning, in the order shown.
  const groups = [
    { group: 'identifier', kinds: ['id'], lanes: false },
    { group: 'type-length', kinds: ['type', 'length'], lanes: true },
    { group: 'data', kinds: ['byte'], lanes: true },
    { group: 'values', kinds: ['plain'], lanes: false },
  ];

  function signals() {
    const box = document.getElementById('charts');
    if (data.blocks.length === 0) {
      box.append(element('p', { class: 'note' }, 'The trace logs no outputs: give blocks "log = true" in the model.'));
      return;
    }
    const width = chart_width();

    // Every status word in one pane of lanes, one lane a block.
    const status = [];
    for (const block of data.blocks)
      for (const c of block.columns) if (c.kind === 'status') status.push({ block, column: c });
    if (status.length) {
      const multiple = new Set(status.map((s) => s.block.name)).size < status.length;
      const label = (s) => (multiple ? s.block.name + ' ' + s.column.label : s.block.name);
      const columns = status.map((s) => ({ ...s.column, shown: label(s) }));
      const figure = figure_of(box, 'status', { id: 'status-lanes' }, element('figcaption', {}, 'Status words',
        element('span', { class: 'type' }, ' one lane per adapter block')), columns, (c) => c.shown);
      lanes_pane(figure, { parent: figure.element, width },
        status.map((s, k) => ({ column: s.column, label: columns[k].shown, kind: 'status' })), 'status', 26);
    }

    for (const block of data.blocks) {
      const columns = block.columns.filter((c) => c.kind !== 'status');
      if (!columns.length) continue;
      const figure = figure_of(box, block.name, { 'data-block': block.name }, element('figcaption', {}, block.name,
        element('span', { class: 'type' }, ' ' + block.type)), columns, (c) => c.label);
      const pane_box = { parent: figure.element, width };
      for (const g of groups) {
        const members = columns.filter((c) => g.kinds.includes(c.kind));
        if (!members.length) continue;
        if (g.lanes) lanes_pane(figure, pane_box, members.map((c) => ({ column: c, label: c.label, kind: c.kind })),
          g.group, 18);
        else lines_pane(figure, pane_box, members, g.group, g.group === 'identifier' ? 130 : 200);
      }
    }
  }

  // ---- Bus ----------------------------------------------------------------

  const row_height = 22;

  // Each identifier's frames on each channel: count, first and last time,
  // and the cycle time between frames: mean, standard deviation (jitter),
  // least and most. Error frames are not counted.
  function identifier_stats() {
    const f = data.frames;
    const by = new Map();  // channel -> (identifier, twice over and 1 more for 29-bit) -> entry
    const of_frame = new Int32Array(f.time.length).fill(-1);
    const list = [];
    for (let i = 0; i < f.time.length; i++) {
      const type = f.type[i];
      if (error_frame(type)) continue;
      const extended = (type & can.extended) !== 0;
      let ids = by.get(f.channel[i]);
      if (!ids) by.set(f.channel[i], ids = new Map());
      const key = f.id[i] * 2 + (extended ? 1 : 0);
      let s = ids.get(key);
      if (!s) {
        s = { channel: f.channel[i], id: f.id[i], extended, count: 0, first: f.time[i], last: f.time[i],
          mean: 0, m2: 0, min: Infinity, max: -Infinity, k: list.length };
        ids.set(key, s);
        list.push(s);
      }
      if (s.count > 0) {
        // Welford's running mean and sum of squares, which stay exact enough
        // for a million cycles of nearly one length.
        const cycle = f.time[i] - s.last;
        const k = s.count;
        const delta = cycle - s.mean;
        s.mean += delta / k;
        s.m2 += delta * (cycle - s.mean);
        s.min = Math.min(s.min, cycle);
        s.max = Math.max(s.max, cycle);
      }
      s.count += 1;
      s.last = f.time[i];
      of_frame[i] = s.k;
    }
    // By channel, then 11-bit before 29-bit identifiers, each in order; the
    // frames' entries follow the entries to their places.
    const order = list.map((_, k) => k).sort((x, y) => {
      const a = list[x], b = list[y];
      return a.channel < b.channel ? -1 : a.channel > b.channel ? 1 : a.extended - b.extended || a.id - b.id;
    });
    const place = new Int32Array(list.length);
    order.forEach((k, at) => { place[k] = at; });
    for (let i = 0; i < of_frame.length; i++) if (of_frame[i] >= 0) of_frame[i] = place[of_frame[i]];
    const sorted = order.map((k) => list[k]);
    sorted.forEach((s, k) => { s.anchor = 'id-' + k; s.jitter = s.count > 2 ? Math.sqrt(s.m2 / (s.count - 1)) : 0; });
    return { list: sorted, of_frame };
  }

  const stat_columns = [
    { head: 'Channel', key: (s) => s.channel, text: (s) => s.channel },
    { head: 'Identifier', key: (s) => s.extended * 2 ** 32 + s.id, text: (s) => id_text(s.id, s.extended) },
    { head: 'Frames', key: (s) => s.count, text: (s) => String(s.count) },
    { head: 'First (s)', key: (s) => s.first, text: (s) => seconds(s.first) },
    { head: 'Last (s)', key: (s) => s.last, text: (s) => seconds(s.last) },
    { head: 'Mean cycle (ms)', key: (s) => (s.count > 1 ? s.mean : -1), text: (s) => (s.count > 1 ? milliseconds(s.mean) : '') },
    { head: 'Jitter (ms)', key: (s) => (s.count > 2 ? s.jitter : -1), text: (s) => (s.count > 2 ? milliseconds(s.jitter) : '') },
    { head: 'Least (ms)', key: (s) => (s.count > 1 ? s.min : -1), text: (s) => (s.count > 1 ? milliseconds(s.min) : '') },
    { head: 'Most (ms)', key: (s) => (s.count > 1 ? s.max : -1), text: (s) => (s.count > 1 ? milliseconds(s.max) : '') },
  ];

  // The statistics as a bus monitor shows them, sorted by any column: a
  // click on its heading, again for the other way.
  function stats_table(box, stats) {
    box.append(element('h3', { id: 'identifiers' }, 'Identifiers'));
    if (!stats.list.length) {
      box.append(element('p', { class: 'note' }, 'No data or remote frames.'));
      return;
    }
    const heads = stat_columns.map((c, k) => element('th', { 'aria-sort': k < 2 ? 'ascending' : 'none' },
      element('button', { type: 'button', 'data-column': String(k) }, c.head)));
    const body = element('tbody', {});
    const t = element('table', { id: 'id-stats', class: 'sortable' }, element('thead', {}, element('tr', {}, ...heads)), body);
    let order = stats.list.slice();
    function fill() {
      body.replaceChildren(...order.map((s) => element('tr', { id: s.anchor },
        ...stat_columns.map((c) => element('td', {}, c.text(s))))));
    }
    let sorted = -1, descending = false;
    t.querySelector('thead').addEventListener('click', (e) => {
      const button = e.target.closest('button');
      if (!button) return;
      const k = Number(button.getAttribute('data-column'));
      descending = sorted === k ? !descending : false;
      sorted = k;
      const key = stat_columns[k].key;
      order = stats.list.slice().sort((a, b) => {
        const x = key(a), y = key(b);
        return (x < y ? -1 : x > y ? 1 : 0) * (descending ? -1 : 1);
      });
      heads.forEach((h, j) => h.setAttribute('aria-sort', j === k ? (descending ? 'descending' : 'ascending') : 'none'));
      fill();
    });
    fill();
    box.append(t);
    box.append(element('p', { class: 'note' }, 'Cycle: the time from one frame of the identifier to the next on ' +
      'its channel; jitter: its standard deviation. Error frames are not counted.'));
  }

  const table_columns = [
    { key: 'time', head: 'Time (s)' }, { key: 'channel', head: 'Channel' }, { key: 'dir', head: 'Dir' },
    { key: 'id', head: 'Identifier' }, { key: 'stats', head: 'Cycle' }, { key: 'type', head: 'Type' },
    { key: 'length', head: 'Length' }, { key: 'data', head: 'Data' }, { key: 'meaning', head: 'Meaning' },
  ];

  function frame_table(box, stats) {
    const f = data.frames;
    const total = f.time.length;
    const errors = new Map(f.errors);
    const channels = [...new Set(f.channel)].sort();
    const channel = element('select', { id: 'filter-channel' }, element('option', { value: '' }, 'every channel'),
      ...channels.map((c) => element('option', { value: c }, c)));
    const direction = element('select', { id: 'filter-direction' }, element('option', { value: '' }, 'either way'),
      element('option', { value: 'T' }, 'sent (T)'), element('option', { value: 'R' }, 'received (R)'));
    const kind = element('select', { id: 'filter-kind' }, element('option', { value: '' }, 'every frame'),
      element('option', { value: 'frames' }, 'data and remote frames'), element('option', { value: 'errors' }, 'error frames'));
    const from = element('input', { id: 'filter-from', placeholder: '000', size: 9, spellcheck: 'false' });
    const to = element('input', { id: 'filter-to', placeholder: '1FFFFFFF', size: 9, spellcheck: 'false' });
    const count = element('span', { id: 'frame-count' });
    box.append(element('div', { class: 'filters' },
      element('label', {}, 'Channel ', channel), element('label', {}, ' Direction ', direction),
      element('label', {}, ' Frames ', kind), element('label', {}, ' Identifier from 0x', from),
      element('label', {}, ' to 0x', to), ' ', count));

    const head = element('div', { class: 'row head' },
      ...table_columns.map((c) => element('span', { class: 'c-' + c.key }, c.head)));
    const rows_box = element('div', { class: 'rows' });
    const spacer = element('div', { class: 'spacer' }, rows_box);
    const scroller = element('div', { class: 'scroller', id: 'frames', tabindex: '0', role: 'listbox',
      'aria-label': 'Frames: arrows, page up and down, home and end move the selection' }, spacer);
    box.append(element('div', { class: 'frame-table' }, head, scroller));

    function cells(i) {
      const type = f.type[i];
      const bytes = f.data[i].replace(/(..)(?!$)/g, '$1 ');
      if (error_frame(type))
        return { time: seconds(f.time[i]), channel: f.channel[i], dir: f.direction[i],
          id: hex(can.error_flag + f.id[i], 8), type: 'error frame', length: String(f.length[i]), data: bytes,
          meaning: errors.get(i) || '' };
      const remote = (type & can.remote) !== 0, extended = (type & can.extended) !== 0;
      return { time: seconds(f.time[i]), channel: f.channel[i], dir: f.direction[i], id: id_text(f.id[i], extended),
        type: (extended ? '29-bit ' : '11-bit ') + (remote ? 'remote' : 'data'), length: String(f.length[i]),
        data: remote ? 'remote request' : bytes, meaning: '' };
    }

    let shown = new Uint32Array(0);
    let selected = -1;  // a position in shown
    function draw() {
      const first = Math.floor(scroller.scrollTop / row_height);
      const last = Math.min(shown.length, Math.ceil((scroller.scrollTop + scroller.clientHeight) / row_height));
      const out = [];
      for (let r = first; r < last; r++) {
        const i = shown[r];
        const c = cells(i);
        const s = stats.of_frame[i] >= 0 ? stats.list[stats.of_frame[i]] : null;
        const row = element('div', { class: 'row' + (r % 2 ? ' odd' : '') + (r === selected ? ' selected' : ''),
          'data-index': String(i), role: 'option', id: 'frame-row-' + r, 'aria-selected': String(r === selected) });
        for (const col of table_columns) {
          if (col.key === 'stats') {
            row.append(element('span', { class: 'c-stats' }, s ? element('a', { href: '#' + s.anchor },
              s.count > 1 ? milliseconds(s.mean) + ' ms' : 'once') : ''));
          } else {
            row.append(element('span', { class: 'c-' + col.key }, c[col.key]));
          }
        }
        out.push(row);
      }
      rows_box.style.transform = 'translateY(' + first * row_height + 'px)';
      rows_box.replaceChildren(...out);
    }
    function select(r) {
      if (!shown.length) return;
      selected = Math.max(0, Math.min(shown.length - 1, r));
      const top = selected * row_height;
      if (top < scroller.scrollTop) scroller.scrollTop = top;
      else if (top + row_height > scroller.scrollTop + scroller.clientHeight)
        scroller.scrollTop = top + row_height - scroller.clientHeight;
      scroller.setAttribute('data-selected', String(shown[selected]));
      scroller.setAttribute('aria-activedescendant', 'frame-row-' + selected);
      draw();
    }
    scroller.addEventListener('keydown', (e) => {
      const page = Math.max(1, Math.floor(scroller.clientHeight / row_height) - 1);
      const moves = { ArrowDown: 1, ArrowUp: -1, PageDown: page, PageUp: -page };
      if (e.key in moves) select(selected < 0 ? 0 : selected + moves[e.key]);
      else if (e.key === 'Home') select(0);
      else if (e.key === 'End') select(shown.length - 1);
      else return;
      e.preventDefault();
    });
    rows_box.addEventListener('click', (e) => {
      const row = e.target.closest('.row');
      if (!row || e.target.closest('a')) return;
      select(Math.floor(scroller.scrollTop / row_height) + [...rows_box.children].indexOf(row));
      scroller.focus();
    });
    function parse_id(input, fallback) {
      const text = input.value.trim().replace(/^0x/i, '');
      const ok = text === '' || /^[0-9a-f]{1,8}$/i.test(text);
      input.classList.toggle('bad', !ok);
      return ok && text !== '' ? parseInt(text, 16) : fallback;
    }
    // An identifier range keeps data and remote frames only: an error
    // frame's identifier holds its classes.
    function filter() {
      const ch = channel.value, dir = direction.value, k = kind.value;
      const lo = parse_id(from, null), hi = parse_id(to, null);
      const ranged = lo !== null || hi !== null;
      const low = lo === null ? 0 : lo, high = hi === null ? 0xFFFFFFFF : hi;
      const keep = new Uint32Array(total);
      let n = 0;
      for (let i = 0; i < total; i++) {
        if (ch !== '' && f.channel[i] !== ch) continue;
        if (dir !== '' && f.direction[i] !== dir) continue;
        const error = error_frame(f.type[i]);
        if ((k === 'frames' && error) || (k === 'errors' && !error)) continue;
        if (ranged && (error || f.id[i] < low || f.id[i] > high)) continue;
        keep[n++] = i;
      }
      shown = keep.subarray(0, n);
      selected = -1;
      scroller.removeAttribute('data-selected');
      scroller.removeAttribute('aria-activedescendant');
      count.textContent = n === total ? total + ' frames' : n + ' of ' + total + ' frames';
      spacer.style.height = n * row_height + 'px';
      scroller.scrollTop = 0;
      draw();
    }
    scroller.addEventListener('scroll', draw);
    for (const input of [channel, direction, kind, from, to]) input.addEventListener('input', filter);
    filter();
  }

  function load_chart(box) {
    const { bin, bins } = load;
    const drawn_channels = load.percent ? load.channels.filter((c) => c.kbit) : load.channels;
    // Each bin from its start; the last ends with the run.
    const xs = Array.from({ length: bins + 1 }, (_, b) => (b < bins ? b * bin : load.end));
    const unit = load.percent ? '%' : 'kbit/s';
    const ys = drawn_channels.map((c) => {
      const y = Array.from(c.bin_bits, (bits, b) => {
        const per_second = bits / c.bin_seconds(b);
        return load.percent ? 100 * per_second / (c.kbit * 1000) : per_second / 1000;
      });
      y.push(y[y.length - 1]);
      return y;
    });
    drawn_channels.forEach((c, j) => { c.chart = ys[j]; });
    const caption = load.percent
      ? 'Bus load per channel, in percent of its bit rate, in bins of ' + bin + ' s'
      : 'Bits per channel per second (no bit rate is known), in bins of ' + bin + ' s';
    const figure = element('figure', { class: 'chart', id: 'load' }, element('figcaption', {}, caption));
    const readout = element('div', { class: 'readout' }, '\u00a0');
    figure.append(readout);
    box.append(figure);
    const pane = {
      hover(plot) {
        const left = plot.cursor.left;
        if (left === undefined || left < 0) { readout.textContent = '\u00a0'; return; }
        const t = plot.posToVal(left, 'x');
        const b = Math.max(0, Math.min(bins - 1, Math.floor(t / bin + 1e-9)));
        readout.replaceChildren(element('span', { class: 'step' }, 't = ' + seconds(b * bin) + ' to ' +
          seconds((b + 1) * bin) + ' s'), ...drawn_channels.map((c, j) => element('span', { class: 'value' },
          element('b', {}, 'channel ' + c.channel), ' = ', load.percent ? percent(ys[j][b]) : ys[j][b].toFixed(1) +
          ' kbit/s')), ...faults_at(b * bin).map((f) => element('span', { class: 'fault-note' }, 'fault: ' + f.text)));
      },
    };
    const options = chart_options(pane, chart_width(), 200, {
      axes: [x_axis(), { size: y_axis, values: (u, splits) => splits.map((v) => Number(v.toFixed(6)) + ' ' + unit) }],
      series: [{ label: 'time (s)' }, ...drawn_channels.map((c, j) => ({
        label: 'channel ' + c.channel + (c.kbit ? ' (' + c.kbit + ' kbit/s)' : ''), stroke: palette[j % palette.length],
        width: 1.5, paths: uPlot.paths.stepped({ align: 1 }), points: { show: false },
      }))],
      scales: { x: { time: false }, y: { range: (u, min, max) => [0, Math.max(load.percent ? 1 : 10, max * 1.15)] } },
    });
    const div = element('div', { class: 'pane', 'data-group': 'load' });
    figure.append(div);
    add_plot(pane, options, [xs, ...ys], div);
    drawn.panes.push({ figure: 'load', group: 'load', labels: drawn_channels.map((c) => 'channel ' + c.channel),
      element: div, plot: pane.plot });
    figure.append(element('p', { class: 'note' }, load.note));
  }

  function bus() {
    const box = document.getElementById('bus-body');
    if (!data.frames) {
      box.append(element('p', { class: 'note' }, data.frames_note));
      return;
    }
    const stats = identifier_stats();
    drawn.stats = stats.list;
    load_chart(box);
    box.append(element('h3', {}, 'Frames'));
    frame_table(box, stats);
    stats_table(box, stats);
  }

  // ---- The page -----------------------------------------------------------

  document.title = data.title + ' - tarn report';
  document.getElementById('title').textContent = data.title;
  document.getElementById('sources').textContent = data.sources.join(' \u00b7 ');
  summary();
  signals();
  bus();
  window.addEventListener('resize', () => {
    for (const p of plots) p.plot.setSize({ width: chart_width(), height: p.plot.height });
  });
  document.body.setAttribute('data-ready', 'true');
})();
