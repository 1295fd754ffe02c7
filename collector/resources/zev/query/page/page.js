// The page of zev serve: per-thread timelines, the call tree as a flame graph, search, and a
// panel for one call. Everything shown is asked of the server's JSON API a window at a time.
'use strict';

const ROW = 14;          // pixels per call depth in a lane
const LANE_HEAD = 16;    // pixels for a lane's name
const MAX_ROWS = 40;     // deepest level a lane shows
const MAX_LANES = 64;    // lanes shown at once, busiest threads first

const state = {
  host: null,
  duration: 1,
  threads: [],
  view: { from: 0, to: 1 },
  lanes: new Map(),      // thread -> last timeline answer
  hits: [],              // drawn calls, for clicks: {x, y, w, h, thread, seq}
  flame: null,
  flameFocus: 0,
  requests: 0,
};

const $ = (id) => document.getElementById(id);

// ---- the API --------------------------------------------------------------------------------

async function api(question, params) {
  const q = new URLSearchParams(params || {});
  const res = await fetch('/api/' + question + (q.toString() ? '?' + q : ''));
  const body = await res.json();
  if (!res.ok) throw new Error(body.error || res.statusText);
  return body;
}

function report(e) {
  const s = $('status');
  s.textContent = String(e.message || e);
  s.classList.add('shown');
  clearTimeout(report.timer);
  report.timer = setTimeout(() => s.classList.remove('shown'), 6000);
}

// ---- small helpers ----------------------------------------------------------------------------

function el(tag, props, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (k === 'onclick') e.addEventListener('click', v);
    else if (k === 'className') e.className = v;
    else e.setAttribute(k, v);
  }
  for (const c of children) if (c != null) e.append(c instanceof Node ? c : String(c));
  return e;
}

function link(text, onclick, className) {
  return el('button', { type: 'button', className: 'link' + (className ? ' ' + className : ''), onclick }, text);
}

function nanos(n) {
  if (n == null) return '';
  const a = Math.abs(n);
  if (a < 1e3) return n + ' ns';
  if (a < 1e6) return (n / 1e3).toFixed(a < 1e4 ? 2 : 1) + ' µs';
  if (a < 1e9) return (n / 1e6).toFixed(a < 1e7 ? 2 : 1) + ' ms';
  return (n / 1e9).toFixed(a < 1e10 ? 3 : 2) + ' s';
}

function shortName(full) {
  // demo.Parser.parse -> Parser.parse
  const dot = full.lastIndexOf('.');
  if (dot < 0) return full;
  const cls = full.slice(0, dot);
  return cls.slice(cls.lastIndexOf('.') + 1) + full.slice(dot);
}

function colour(key, light) {
  let h = 0;
  for (let i = 0; i < key.length; i++) h = (h * 31 + key.charCodeAt(i)) | 0;
  const hue = 20 + (Math.abs(h) % 50);          // warm hues, told apart by lightness too
  const lum = 55 + (Math.abs(h >> 8) % 20);
  return `hsl(${hue}, ${light ? 45 : 75}%, ${light ? lum + 12 : lum}%)`;
}

// ---- the run and its threads ----------------------------------------------------------------

async function start() {
  try {
    const runs = await api('runs');
    $('trace-name').textContent = runs.trace || '';
    document.title = 'zev ' + (runs.trace || 'trace');
    const select = $('host');
    for (const r of runs.runs) {
      select.append(el('option', { value: r.host }, `${r.host}: ${r.client}`));
    }
    select.addEventListener('change', () => openHost(Number(select.value), runs.runs));
    if (runs.runs.length) await openHost(runs.runs[0].host, runs.runs);
    else report(new Error('this trace has no runs'));
  } catch (e) {
    report(e);
  }
}

async function openHost(host, runs) {
  state.host = host;
  const run = runs.find((r) => r.host === host);
  $('run-info').textContent = run
    ? `${run.command || ''} · ${run.vm || ''} ${run.jdk || ''} · ${run.record} · ${run.events} events` +
      (run.problem ? ' · ' + run.problem : '')
    : '';
  const t = await api('threads', { host, limit: MAX_LANES });
  state.threads = t.threads;
  state.duration = Math.max(1, t.duration);
  state.view = { from: 0, to: state.duration };
  state.lanes.clear();
  layoutTimeline();
  loadTimeline();
  loadFlame();
}

// ---- the timeline -----------------------------------------------------------------------------

function laneHeight(t) {
  return LANE_HEAD + Math.max(1, Math.min(MAX_ROWS, t.maxDepth)) * ROW + 6;
}

function layoutTimeline() {
  const canvas = $('timeline');
  const width = $('lanes').clientWidth;
  const height = state.threads.reduce((h, t) => h + laneHeight(t), 0) || 40;
  const ratio = window.devicePixelRatio || 1;
  canvas.width = Math.max(1, width * ratio);
  canvas.height = height * ratio;
  canvas.style.width = width + 'px';
  canvas.style.height = height + 'px';
  drawTimeline();
}

function loadTimeline() {
  clearTimeout(loadTimeline.timer);
  loadTimeline.timer = setTimeout(async () => {
    const ticket = ++state.requests;
    // Buckets by a power of two of pixels: the server has the opening view of common widths ready.
    const width = Math.min(4096, 2 ** Math.ceil(Math.log2(Math.max(64, $('lanes').clientWidth))));
    const { from, to } = state.view;
    if (!state.threads.length) return;
    try {
      // All lanes in one question: the server answers them in the same passes over the events.
      const answer = await api('timeline', {
        host: state.host, threads: state.threads.map((t) => t.thread).join(','),
        from: Math.max(0, Math.floor(from)), to: Math.ceil(to), width,
      });
      if (ticket !== state.requests) return;   // a newer window was asked for
      for (const lane of answer.lanes) {
        lane.methods = answer.methods;
        state.lanes.set(lane.thread, lane);
      }
      drawTimeline();
    } catch (e) {
      report(e);
    }
  }, 80);
}

function drawTimeline() {
  const canvas = $('timeline');
  const ctx = canvas.getContext('2d');
  const ratio = window.devicePixelRatio || 1;
  const width = canvas.width / ratio;
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, width, canvas.height / ratio);
  ctx.font = '11px system-ui, sans-serif';
  ctx.textBaseline = 'middle';
  const { from, to } = state.view;
  const scale = width / (to - from);
  const x = (t) => (t - from) * scale;
  state.hits = [];
  $('window').textContent = `${nanos(Math.round(from))} – ${nanos(Math.round(to))} of ${nanos(state.duration)}`;
  let top = 0;
  for (const t of state.threads) {
    const h = laneHeight(t);
    ctx.fillStyle = '#f1f3f6';
    ctx.fillRect(0, top, width, LANE_HEAD);
    ctx.fillStyle = '#44505c';
    ctx.fillText(`${t.name} (thread ${t.thread}, ${t.events} events)`, 4, top + LANE_HEAD / 2);
    const lane = state.lanes.get(t.thread);
    if (lane) {
      const rowsTop = top + LANE_HEAD;
      for (const b of lane.buckets) {
        // [start, end, minDepth, maxDepth, calls, method]: many small calls drawn as one block.
        const [bs, be, d0, d1, , m] = b;
        if (d0 > MAX_ROWS) continue;
        const bx = x(bs), bw = Math.max(1, x(be) - bx);
        ctx.fillStyle = colour(lane.methods[m] || '?', true);
        ctx.fillRect(bx, rowsTop + (d0 - 1) * ROW, bw, (Math.min(d1, MAX_ROWS) - d0 + 1) * ROW - 1);
      }
      for (const c of lane.calls) {
        // [seq, method, depth, start, end, outcome]
        const [seq, m, depth, cs, ce, outcome] = c;
        if (depth > MAX_ROWS) continue;
        const cx = x(cs), cw = Math.max(1, x(ce) - cx);
        if (cx > width || cx + cw < 0) continue;
        const cy = rowsTop + (depth - 1) * ROW;
        const name = lane.methods[m] || 'method ' + m;
        ctx.fillStyle = outcome === 'throw' ? '#e8867c' : colour(name, false);
        ctx.fillRect(cx, cy, cw, ROW - 1);
        if (cw > 30) {
          const left = Math.max(cx, 0), right = Math.min(cx + cw, width);
          ctx.save();
          ctx.beginPath();
          ctx.rect(left, cy, right - left, ROW - 1);
          ctx.clip();
          ctx.fillStyle = '#1d232b';
          ctx.fillText(shortName(name), left + 3, cy + ROW / 2);
          ctx.restore();
        }
        state.hits.push({ x: cx, y: cy, w: cw, h: ROW - 1, thread: t.thread, seq, name });
      }
      if (lane.exactDepth < t.maxDepth && lane.buckets.length) {
        ctx.fillStyle = '#6b7580';
        ctx.fillText(`below depth ${lane.exactDepth}: ${lane.inWindow} calls in this window, shown in blocks; zoom in`,
          width - 420, top + LANE_HEAD / 2);
      }
    }
    top += h;
  }
}

function timelineEvents() {
  const canvas = $('timeline');
  let drag = null;
  canvas.addEventListener('wheel', (e) => {
    e.preventDefault();
    const { from, to } = state.view;
    const rect = canvas.getBoundingClientRect();
    const at = from + (e.clientX - rect.left) / rect.width * (to - from);
    const factor = Math.exp(e.deltaY * 0.002);
    const span = Math.min(state.duration * 1.2, Math.max(10, (to - from) * factor));
    const share = (at - from) / (to - from);
    setView(at - share * span, at - share * span + span);
  }, { passive: false });
  canvas.addEventListener('mousedown', (e) => {
    drag = { x: e.clientX, view: { ...state.view }, moved: false };
    canvas.classList.add('dragging');
  });
  window.addEventListener('mousemove', (e) => {
    if (!drag) return;
    const dx = e.clientX - drag.x;
    if (Math.abs(dx) > 3) drag.moved = true;
    if (!drag.moved) return;
    const span = drag.view.to - drag.view.from;
    const shift = -dx / canvas.getBoundingClientRect().width * span;
    setView(drag.view.from + shift, drag.view.to + shift);
  });
  window.addEventListener('mouseup', (e) => {
    if (!drag) return;
    canvas.classList.remove('dragging');
    const moved = drag.moved;
    drag = null;
    if (moved) return;
    const rect = canvas.getBoundingClientRect();
    const px = e.clientX - rect.left, py = e.clientY - rect.top;
    const hit = state.hits.find((h) => px >= h.x && px <= h.x + h.w && py >= h.y && py <= h.y + h.h);
    if (hit) openCall(hit.thread, hit.seq);
  });
  canvas.addEventListener('mousemove', (e) => {
    const rect = canvas.getBoundingClientRect();
    const px = e.clientX - rect.left, py = e.clientY - rect.top;
    const hit = state.hits.find((h) => px >= h.x && px <= h.x + h.w && py >= h.y && py <= h.y + h.h);
    canvas.title = hit ? hit.name : '';
  });
  $('zoom-reset').addEventListener('click', () => setView(0, state.duration));
  window.addEventListener('resize', () => {
    layoutTimeline();
    loadTimeline();
    drawFlame();
  });
}

function setView(from, to) {
  const span = to - from;
  if (from < 0) { from = 0; to = span; }
  if (to > state.duration && span <= state.duration) { to = state.duration; from = to - span; }
  state.view = { from: Math.max(0, from), to };
  drawTimeline();
  loadTimeline();
}

// ---- the flame graph --------------------------------------------------------------------------

async function loadFlame() {
  try {
    const f = await api('flame', { host: state.host });
    const nodes = new Map();
    for (const [id, parent, label, calls, ns, thrown, group] of f.nodes) {
      nodes.set(id, { id, parent, label, calls, nanos: ns, thrown, group, children: [] });
    }
    for (const n of nodes.values()) {
      const p = nodes.get(n.parent);
      if (p) p.children.push(n);
    }
    for (const n of nodes.values()) n.children.sort((a, b) => b.nanos - a.nanos);
    state.flame = nodes;
    state.flameFocus = 0;
    $('flame-info').textContent = (f.source === 'events'
      ? 'rebuilt from the events (this trace has no call tree)' + (f.partial ? ', from the first events of each thread' : '')
      : 'from the collector\'s call tree' + (f.partial ? ' (cut short)' : '')) + ` · ${f.shown} paths shown`;
    drawFlame();
  } catch (e) {
    report(e);
  }
}

function drawFlame() {
  const box = $('flame');
  box.textContent = '';
  if (!state.flame) return;
  const focus = state.flame.get(state.flameFocus) || state.flame.get(0);
  if (!focus) return;
  const width = Math.max(200, box.clientWidth);
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  const rows = [];
  // The focused path's parents stay on top, full width, so that a click on them zooms out.
  const chain = [];
  for (let n = state.flame.get(focus.parent); n; n = state.flame.get(n.parent)) chain.unshift(n);
  chain.forEach((n, i) => rows.push({ n, x: 0, w: width, depth: i }));
  const place = (n, x, w, depth) => {
    rows.push({ n, x, w, depth });
    let cx = x;
    for (const c of n.children) {
      const cw = n.nanos > 0 ? w * c.nanos / n.nanos : 0;
      if (cw >= 0.5) place(c, cx, cw, depth + 1);
      cx += cw;
    }
  };
  place(focus, 0, width, chain.length);
  const height = (Math.max(...rows.map((r) => r.depth)) + 1) * 17;
  svg.setAttribute('width', width);
  svg.setAttribute('height', height);
  for (const { n, x, w, depth } of rows) {
    const g = document.createElementNS(ns, 'g');
    const rect = document.createElementNS(ns, 'rect');
    rect.setAttribute('x', x);
    rect.setAttribute('y', depth * 17);
    rect.setAttribute('width', Math.max(0.5, w));
    rect.setAttribute('height', 16);
    rect.setAttribute('fill', n.group ? '#c9d3dd' : n.thrown > 0 && n.thrown === n.calls ? '#e8867c' : colour(n.label, false));
    const title = document.createElementNS(ns, 'title');
    title.textContent = n.group ? `${n.label}: ${nanos(n.nanos)}`
      : `${n.label}: ${n.calls} calls, ${nanos(n.nanos)}` + (n.thrown ? `, ${n.thrown} ended by an exception` : '');
    rect.append(title);
    g.append(rect);
    if (w > 24) {
      const text = document.createElementNS(ns, 'text');
      text.setAttribute('x', x + 3);
      text.setAttribute('y', depth * 17 + 12);
      const label = n.group ? n.label : shortName(n.label);
      const fit = Math.floor((w - 6) / 6.5);
      text.textContent = label.length > fit ? label.slice(0, Math.max(1, fit - 1)) + '…' : label;
      g.append(text);
    }
    g.addEventListener('click', () => {
      state.flameFocus = n === focus ? (n.parent == null ? 0 : n.parent) : n.id;
      drawFlame();
    });
    svg.append(g);
  }
  box.append(svg);
}

// ---- search -----------------------------------------------------------------------------------

function searchEvents() {
  const input = $('search');
  input.addEventListener('input', () => {
    clearTimeout(searchEvents.timer);
    searchEvents.timer = setTimeout(() => search(input.value.trim()), 200);
  });
}

async function search(q) {
  const box = $('results');
  if (!q) { box.textContent = ''; return; }
  try {
    const r = await api('search', state.host == null ? { q } : { q, host: state.host });
    box.textContent = '';
    box.append(el('h4', {}, 'Methods'));
    const methods = el('ul', { id: 'method-results' });
    for (const m of r.methods) {
      methods.append(el('li', {}, link(m.name, () => listCalls(m.id, 0)),
        el('span', { className: 'muted' }, ` ${m.descriptor} · ${m.calls ?? 0} calls`)));
    }
    if (!r.methods.length) methods.append(el('li', { className: 'muted' }, 'none'));
    box.append(methods, el('h4', {}, 'Fields'));
    const fields = el('ul', { id: 'field-results' });
    for (const f of r.fields) {
      fields.append(el('li', {}, link(f.name, () => listWrites(f.id, 0)),
        el('span', { className: 'muted' }, ` ${f.descriptor}${f.static ? ' static' : ''}`)));
    }
    if (!r.fields.length) fields.append(el('li', { className: 'muted' }, 'none'));
    box.append(fields);
    if (r.more) box.append(el('p', { className: 'muted' }, 'More match: type more of the name.'));
  } catch (e) {
    report(e);
  }
}

async function listCalls(method, offset) {
  try {
    const r = await api('calls', { host: state.host, method, offset });
    const d = $('detail');
    d.textContent = '';
    d.append(el('h3', {}, r.name), el('p', { className: 'muted' },
      `${r.total} calls` + (r.total > r.calls.length ? `, ${offset + 1}–${offset + r.calls.length} shown` : '')));
    const list = el('ul', { id: 'call-list' });
    for (const c of r.calls) {
      list.append(el('li', {}, link(c.label, () => openCall(c.thread, c.seq), 'call-link'),
        el('span', { className: 'muted' }, ` ${c.threadName} · ${nanos(c.start)}`)));
    }
    d.append(list, pager(offset, r.calls.length, r.total, (o) => listCalls(method, o)));
  } catch (e) {
    report(e);
  }
}

async function listWrites(field, offset) {
  try {
    const r = await api('history', { host: state.host, field, offset });
    const d = $('detail');
    d.textContent = '';
    d.append(el('h3', {}, r.name), el('p', { className: 'muted' }, `${r.total} writes`));
    const list = el('ul', { id: 'write-list' });
    for (const w of r.writes) {
      list.append(el('li', {},
        w.target ? el('span', { className: 'value' }, w.target + ' ') : null,
        '= ', el('span', { className: 'value' }, w.value), ' by ',
        link(shortName(w.method) + (w.line ? ':' + w.line : ''), () => openCall(w.thread, w.call)),
        el('span', { className: 'muted' }, ` ${w.threadName} · ${nanos(w.time)}`)));
    }
    d.append(list, pager(offset, r.writes.length, r.total, (o) => listWrites(field, o)));
  } catch (e) {
    report(e);
  }
}

function pager(offset, shown, total, go) {
  const p = el('p');
  if (offset > 0) p.append(link('« earlier', () => go(Math.max(0, offset - 100))), ' ');
  if (offset + shown < total) p.append(link('later »', () => go(offset + shown)));
  return p;
}

// ---- one call ---------------------------------------------------------------------------------

async function openCall(thread, seq) {
  try {
    const c = await api('call', { host: state.host, thread, seq });
    showCall(c);
  } catch (e) {
    report(e);
  }
}

function showCall(c) {
  const d = $('detail');
  d.textContent = '';
  d.append(el('h3', { id: 'call-name' }, c.method.name),
    el('p', { className: 'muted' }, `${c.threadName} (thread ${c.thread}) · event ${c.seq} · depth ${c.depth} · at ${nanos(c.start)}` +
      (c.outcome.nanos != null ? ` · took ${nanos(c.outcome.nanos)}` : '')),
    el('p', {}, link('show in the threads', () => {
      const end = c.outcome.end ?? state.duration;
      const pad = Math.max(10, (end - c.start) * 0.1);
      setView(c.start - pad, end + pad);
    })));

  d.append(el('h4', {}, 'Caller'));
  d.append(c.caller
    ? el('p', {}, link('↑ ' + (c.caller.name || 'event ' + c.caller.seq), () => openCall(c.thread, c.caller.seq), 'caller'))
    : el('p', { className: 'muted' }, 'none: the top of its thread'));

  if (c.receiver) d.append(el('h4', {}, 'Receiver'), el('p', { className: 'value' }, c.receiver));
  d.append(el('h4', {}, 'Arguments'));
  if (!c.args.length) {
    d.append(el('p', { className: 'muted' }, 'none'));
  } else {
    const table = el('table', { id: 'args' });
    for (const a of c.args) {
      table.append(el('tr', {}, el('td', { className: 'type' }, `${a.slot}: ${a.type || '?'}`),
        el('td', { className: 'value' }, a.value ?? (c.valuesRecorded ? '?' : 'not recorded'))));
    }
    d.append(table);
  }

  d.append(el('h4', {}, 'Outcome'));
  const o = c.outcome;
  d.append(el('p', { id: 'outcome', className: o.kind === 'throw' ? 'value threw' : 'value' },
    o.kind === 'open' ? 'did not return before the trace ended'
      : o.kind === 'throw' ? 'threw ' + (o.value || 'an exception')
        : o.value === '' ? 'returned' + (c.method.descriptor && c.method.descriptor.endsWith(')V') ? ' (void)' : '')
          : o.value == null ? 'returned (values not recorded)' : 'returned ' + o.value));
  if (c.exceptions.length) {
    d.append(el('h4', {}, 'Exceptions thrown here'));
    const list = el('ul');
    for (const x of c.exceptions) {
      // Made outside the traced methods (x.where): the line is that method's, not this call's.
      list.append(el('li', { className: 'threw' }, `${x.class || x.object}${x.message ? ': ' + x.message : ''}` +
        (x.where ? ` (thrown in ${x.where}, not traced${x.line ? ', line ' + x.line : ''})` : x.line ? ` (line ${x.line})` : '')));
    }
    d.append(list);
  }

  d.append(el('h4', {}, `Calls made (${c.calleesTotal})`));
  const callees = el('ul', { id: 'callees' });
  for (const k of c.callees) callees.append(el('li', {}, link(k.label || k.name, () => openCall(c.thread, k.seq), 'call-link')));
  if (c.calleesTotal > c.callees.length) callees.append(el('li', { className: 'muted' }, `and ${c.calleesTotal - c.callees.length} more`));
  d.append(callees);

  d.append(el('h4', {}, `Writes made (${c.writesTotal})`));
  const writes = el('ul', { id: 'writes' });
  for (const w of c.writes) {
    const where = w.kind === 'field' ? (w.target ? `${w.target}.${w.field.slice(w.field.lastIndexOf('.') + 1)}` : w.field)
      : `${w.target}[${w.index}]`;
    writes.append(el('li', { className: 'value' }, `${where} = ${w.value}` + (w.line ? ` (line ${w.line})` : '')));
  }
  if (c.writesTotal > c.writes.length) writes.append(el('li', { className: 'muted' }, `and ${c.writesTotal - c.writes.length} more`));
  d.append(writes);
}

timelineEvents();
searchEvents();
start();
