// The live page: pulls a frame over the websocket, draws it, asks for the next.
"use strict";

const $ = (id) => document.getElementById(id);

// A colour map from dark blue through green to yellow; zero counts stay black.
const LUT = (() => {
  const stops = [[0, [48, 18, 110]], [0.25, [50, 90, 160]], [0.5, [30, 150, 135]],
                 [0.75, [120, 200, 70]], [1, [253, 231, 37]]];
  const lut = new Uint32Array(256);
  for (let i = 0; i < 256; i++) {
    const t = i / 255;
    let k = 0;
    while (k < stops.length - 2 && t > stops[k + 1][0]) k++;
    const [t0, c0] = stops[k], [t1, c1] = stops[k + 1];
    const f = (t - t0) / (t1 - t0);
    const c = c0.map((v, j) => Math.round(v + f * (c1[j] - v)));
    lut[i] = (255 << 24 | c[2] << 16 | c[1] << 8 | c[0]) >>> 0;  // RGBA bytes, little-endian
  }
  return lut;
})();
const BLACK = (255 << 24) >>> 0;

const live = {
  socket: null,
  frames: 0,          // frames drawn
  header: null,
  hitmap: null,       // the last frame's counts, [y][x] flat
  width: 0, height: 0,
  zoom: null,         // {x0, y0, x1, y1} (x1, y1 excluded) or null
  fpsTimes: [],
  chipHistory: [],    // [time, chip_hits] of the last frames
  history: [],        // [time, hits, deliveries] of the frames drawn
  retry: 250,
  latencies: [],      // [hits covered, time drawn (ms since the epoch)], for benchmarks
};
window.live = live;

function parse(buf) {
  const n = new DataView(buf).getUint32(0, true);
  const header = JSON.parse(new TextDecoder().decode(new Uint8Array(buf, 4, n)));
  const arrays = {};
  const kinds = { u1: Uint8Array, u2: Uint16Array, u4: Uint32Array, f8: Float64Array, f4: Float32Array };
  for (const a of header.arrays) {
    const count = a.shape.reduce((p, q) => p * q, 1);
    arrays[a.name] = { data: new kinds[a.dtype](buf, 4 + n + a.offset, count), shape: a.shape };
  }
  return [header, arrays];
}

const fmt = (v) => Math.round(v).toString();
const human = (v) => v >= 1e9 ? (v / 1e9).toFixed(2) + " G" : v >= 1e6 ? (v / 1e6).toFixed(2) + " M" :
  v >= 1e3 ? (v / 1e3).toFixed(1) + " k" : v.toFixed(0) + " ";

// --- the hit map -------------------------------------------------------------

const canvas = $("hitmap");
const ctx = canvas.getContext("2d", { willReadFrequently: true });
const scratch = document.createElement("canvas");
const sctx = scratch.getContext("2d");

function view() {
  return live.zoom || { x0: 0, y0: 0, x1: live.width, y1: live.height };
}

function drawHitmap() {
  const map = live.hitmap, w = live.width, h = live.height;
  if (!map) return;
  const v = view();
  let max = 0, sum = 0, at = [v.x0, v.y0];
  for (let y = v.y0; y < v.y1; y++) {
    for (let x = v.x0, i = y * w + v.x0; x < v.x1; x++, i++) {
      const c = map[i];
      sum += c;
      if (c > max) { max = c; at = [x, y]; }
    }
  }
  const log = $("scale").value === "log";
  const top = log ? Math.log(max) : max;
  const k = top > 0 ? 255 / top : 0;
  if (scratch.width !== w || scratch.height !== h) { scratch.width = w; scratch.height = h; }
  const image = sctx.createImageData(w, h);
  const px = new Uint32Array(image.data.buffer);
  // log: 1 count is the map's floor, the region's maximum its top
  const colour = (c) => {
    if (c <= 0) return BLACK;
    const t = log ? (max > 1 ? Math.log(c) * k : 255) : c * k;
    return LUT[t >= 255 ? 255 : t | 0];
  };
  if (Number.isInteger(max) && max < 65536 && !(map instanceof Float64Array)) {
    // whole counts: a colour per count, then one look-up a pixel (no log a pixel)
    const byCount = new Uint32Array(max + 1);
    for (let c = 0; c <= max; c++) byCount[c] = colour(c);
    for (let i = 0; i < w * h; i++) { const c = map[i]; px[i] = c <= max ? byCount[c] : LUT[255]; }
  } else {
    for (let i = 0; i < w * h; i++) px[i] = colour(map[i]);
  }
  if (!live.zoom && canvas.width === w && canvas.height === h) {
    ctx.putImageData(image, 0, 0);  // canvas pixel [x, y] is the detector's pixel [x, y]
  } else {
    sctx.putImageData(image, 0, 0);
    ctx.imageSmoothingEnabled = false;
    ctx.fillStyle = "#000";
    ctx.fillRect(0, 0, canvas.width, canvas.height);
    ctx.drawImage(scratch, v.x0, v.y0, v.x1 - v.x0, v.y1 - v.y0, 0, 0, canvas.width, canvas.height);
  }
  $("cbar-max").textContent = fmt(max);
  $("cbar-min").textContent = log ? "1" : "0";
  const npix = (v.x1 - v.x0) * (v.y1 - v.y0);
  $("region").textContent = (live.zoom ? `x ${v.x0}–${v.x1 - 1}, y ${v.y0}–${v.y1 - 1}: ` : "whole matrix: ") +
    `${fmt(sum)} counts in ${npix} pixels, ${(sum / npix).toFixed(2)} a pixel, most ${fmt(max)} at (${at[0]}, ${at[1]})`;
}

function drawColorbar() {
  const cb = $("colorbar"), c = cb.getContext("2d");
  const img = c.createImageData(cb.width, cb.height);
  const px = new Uint32Array(img.data.buffer);
  for (let y = 0; y < cb.height; y++) {
    const col = LUT[Math.round(255 * (cb.height - 1 - y) / (cb.height - 1))];
    for (let x = 0; x < cb.width; x++) px[y * cb.width + x] = col;
  }
  c.putImageData(img, 0, 0);
}

// The detector pixel under a mouse event.
function pixelAt(e) {
  const r = canvas.getBoundingClientRect(), v = view();
  const fx = (e.clientX - r.left) / r.width, fy = (e.clientY - r.top) / r.height;
  return [Math.min(v.x1 - 1, Math.max(v.x0, Math.floor(v.x0 + fx * (v.x1 - v.x0)))),
          Math.min(v.y1 - 1, Math.max(v.y0, Math.floor(v.y0 + fy * (v.y1 - v.y0))))];
}

let dragFrom = null;
canvas.addEventListener("mousedown", (e) => { dragFrom = [e, pixelAt(e)]; });
canvas.addEventListener("mousemove", (e) => {
  const [x, y] = pixelAt(e);
  if (live.hitmap) $("pixel").textContent = `pixel (${x}, ${y}): ${fmt(live.hitmap[y * live.width + x])} counts`;
  if (!dragFrom) return;
  const r = canvas.getBoundingClientRect(), s = $("selection");
  const a = dragFrom[0];
  s.hidden = false;
  s.style.left = Math.min(a.clientX, e.clientX) - r.left + "px";
  s.style.top = Math.min(a.clientY, e.clientY) - r.top + "px";
  s.style.width = Math.abs(e.clientX - a.clientX) + "px";
  s.style.height = Math.abs(e.clientY - a.clientY) + "px";
});
window.addEventListener("mouseup", (e) => {
  if (!dragFrom) return;
  const [x0, y0] = dragFrom[1], [x1, y1] = pixelAt(e);
  dragFrom = null;
  $("selection").hidden = true;
  if (Math.abs(x1 - x0) < 1 && Math.abs(y1 - y0) < 1) return;
  zoomTo(Math.min(x0, x1), Math.min(y0, y1), Math.max(x0, x1) + 1, Math.max(y0, y1) + 1);
});
function zoomTo(x0, y0, x1, y1) {
  live.zoom = (x0 === 0 && y0 === 0 && x1 === live.width && y1 === live.height) ? null : { x0, y0, x1, y1 };
  $("zoom-reset").disabled = !live.zoom;
  drawHitmap();
}
live.zoomTo = zoomTo;
$("zoom-reset").addEventListener("click", () => zoomTo(0, 0, live.width, live.height));
window.addEventListener("keydown", (e) => { if (e.key === "Escape") zoomTo(0, 0, live.width, live.height); });
$("scale").addEventListener("change", drawHitmap);
$("tot-log").addEventListener("change", () => live.header && drawTot(live.tot));

// --- plots --------------------------------------------------------------------

function plot(cv, xs, ys, opts) {
  const c = cv.getContext("2d"), W = cv.width, H = cv.height, L = 52, B = 20, T = 6, R = 8;
  c.fillStyle = "#111317"; c.fillRect(0, 0, W, H);
  c.font = "11px sans-serif"; c.fillStyle = "#9aa0aa"; c.strokeStyle = "#444";
  c.strokeRect(L, T, W - L - R, H - T - B);
  if (!xs.length) return;
  const tr = (v) => opts.logy ? Math.log10(Math.max(v, 0.5)) : v;
  let xmin = xs[0], xmax = xs[xs.length - 1], ymax = -Infinity, ymin = opts.logy ? tr(0.5) : 0;
  for (const y of ys) ymax = Math.max(ymax, tr(y));
  if (!(ymax > ymin)) ymax = ymin + 1;
  if (!(xmax > xmin)) xmax = xmin + 1;
  const px = (x) => L + (x - xmin) / (xmax - xmin) * (W - L - R);
  const py = (y) => H - B - (tr(y) - ymin) / (ymax - ymin) * (H - T - B);
  c.textAlign = "right";
  c.fillText(opts.logy ? "1e" + ymax.toFixed(1) : human(ymax), L - 4, T + 9);
  c.fillText(opts.logy ? "1" : "0", L - 4, H - B);
  c.textAlign = "left"; c.fillText(human(xmin).trim() + (opts.xunit || ""), L, H - 5);
  c.textAlign = "right"; c.fillText(human(xmax).trim() + (opts.xunit || ""), W - R, H - 5);
  c.strokeStyle = "#ffcc33"; c.beginPath();
  for (let i = 0; i < xs.length; i++) {
    const X = px(xs[i]), Y = py(ys[i]);
    if (opts.steps && i > 0) c.lineTo(X, py(ys[i - 1]));
    i ? c.lineTo(X, Y) : c.moveTo(X, Y);
  }
  c.stroke();
}

function drawTot(tot) {
  if (!tot) { plot($("tot"), [], [], {}); return; }
  let first = -1, last = -1;
  for (let i = 0; i < tot.length; i++) if (tot[i] > 0) { if (first < 0) first = i; last = i; }
  if (first < 0) { plot($("tot"), [], [], {}); return; }
  const xs = [], ys = [];
  for (let i = first; i <= last + 1 && i < tot.length; i++) { xs.push(i); ys.push(tot[i]); }
  plot($("tot"), xs, ys, { logy: $("tot-log").checked, steps: true, xunit: "" });
}

function drawChips(h) {
  const now = h.time, hits = h.chip_hits || [];
  live.chipHistory.push([now, hits]);
  while (live.chipHistory.length > 2 && now - live.chipHistory[0][0] > 1.0) live.chipHistory.shift();
  const [t0, h0] = live.chipHistory[0];
  const body = $("chips").tBodies[0];
  while (body.rows.length > hits.length) body.deleteRow(-1);
  for (let i = 0; i < hits.length; i++) {
    const row = body.rows[i] || body.insertRow();
    while (row.cells.length < 3) row.insertCell();
    const rate = now > t0 && h0.length === hits.length ? (hits[i] - h0[i]) / (now - t0) : 0;
    row.cells[0].textContent = String(i);
    row.cells[1].textContent = fmt(hits[i]);
    row.cells[2].textContent = human(Math.max(rate, 0)).trim();
  }
}

// --- one frame -----------------------------------------------------------------

// Deliveries a second over the frames drawn (every mode has them, hits or not).
function deliveryRates() {
  const t = [], r = [], hist = live.history;
  let p = hist[0];
  for (const e of hist) {
    if (e[0] - p[0] >= 0.25) { t.push(e[0] - hist[0][0]); r.push((e[2] - p[2]) / (e[0] - p[0])); p = e; }
  }
  return [t, r];
}

function showStatus(st) {
  $("state").textContent = st.state || "";
  $("controls").hidden = !st.controls;
  $("message").textContent = st.message || "";
  $("stop").disabled = st.state !== "acquiring";
  $("start").disabled = st.state === "acquiring";
}

function request(what) {
  if (!live.socket || live.socket.readyState !== WebSocket.OPEN) return;
  const r = { do: what };
  if (what === "start") {
    r.seconds = Number($("next-seconds").value || 0);
    const thl = $("next-threshold").value;
    if (thl !== "") r.threshold = Number(thl);
  }
  live.socket.send(JSON.stringify(r));
}
$("stop").addEventListener("click", () => request("stop"));
$("start").addEventListener("click", () => request("start"));

function draw(h, arrays) {
  if (live.header && (h.hits < live.header.hits || h.deliveries < live.header.deliveries)) {
    live.chipHistory = []; live.history = [];  // a new run
  }
  live.history.push([h.time, h.hits, h.deliveries]);
  if (live.history.length > 20000) live.history = live.history.filter((_, i) => i % 2 === 0);
  live.header = h;
  $("mode").textContent = h.mode || h.family;
  const st = h.status || {};
  showStatus(st);
  const note = $("note");
  note.hidden = !h.note;
  note.textContent = h.note || "";
  $("hits-received").textContent = fmt(h.hits);
  $("hits-lost").textContent = fmt(h.lost);
  const recording = st.file !== undefined;
  $("dropped-label").textContent = recording ? "dropped by the recorder" : "dropped";
  $("hits-dropped").textContent = fmt(recording ? st.dropped : h.dropped);
  $("deliveries").textContent = fmt(h.deliveries);
  $("recording").hidden = !recording;
  if (recording) { $("rec-file").textContent = st.file; $("rec-written").textContent = fmt(st.written); }
  if (arrays.hitmap) {
    live.hitmap = arrays.hitmap.data;
    [live.height, live.width] = arrays.hitmap.shape;
    if (canvas.width !== live.width || canvas.height !== live.height) {
      canvas.width = live.width; canvas.height = live.height;
    }
    drawHitmap();
  } else if (live.hitmap) {
    live.hitmap = null;
    ctx.fillStyle = "#000"; ctx.fillRect(0, 0, canvas.width, canvas.height);
  }
  live.tot = arrays.tot ? arrays.tot.data : null;
  drawTot(live.tot);
  const [dt, dr] = deliveryRates();
  $("delivery-rate").textContent = dr.length ? human(dr[dr.length - 1]).trim() : "0";
  if (arrays.rate && h.hits > 0) {
    // while acquiring, the newest bin is still filling: left out
    const n = arrays.rate.data.length - (st.state === "acquiring" && arrays.rate.data.length > 1 ? 1 : 0);
    const r = arrays.rate.data.subarray(0, n);
    $("rate-unit").textContent = "(hits/s)";
    plot($("rate"), Array.from(arrays.rate_t.data.subarray(0, n)), Array.from(r), { xunit: "s" });
    $("rate-now").textContent = r.length ? human(r[r.length - 1]) + "hits/s" : "0";
  } else {  // no hits to count in this mode: its deliveries
    $("rate-unit").textContent = "(deliveries/s)";
    plot($("rate"), dt, dr, { xunit: "s" });
  }
  drawChips(h);
}

function counted(h) {
  live.frames++;
  $("frames-drawn").textContent = String(live.frames);
  const now = performance.now();
  live.fpsTimes.push(now);
  while (live.fpsTimes.length && now - live.fpsTimes[0] > 1000) live.fpsTimes.shift();
  $("fps").textContent = String(live.fpsTimes.length);
  if (live.latencies.length < 100000) live.latencies.push([h.hits, performance.timeOrigin + now]);
}

function connect() {
  const ws = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/stream");
  ws.binaryType = "arraybuffer";
  live.socket = ws;
  ws.onopen = () => {
    live.retry = 250;
    $("connection").textContent = "connected";
    $("connection").classList.remove("down");
    ws.send("next");
  };
  ws.onmessage = (m) => {
    let [h, arrays] = parse(m.data);
    if (h.same && live.header) {  // nothing new but the run's state
      live.header.status = h.status;
      showStatus(h.status || {});
      drawChips({ ...live.header, time: h.time });  // the chips' rates fall to 0 when the run ends
      h = live.header;
    } else {
      draw(h, arrays);
    }
    // ask for the next frame once this one is drawn; a hidden page waits
    // until it is shown again (no animation frames come while hidden), so
    // it takes no snapshots; a shown one asks at once, not at the next
    // vsync, which would round each frame's time up to whole vsyncs
    const next = () => {
      counted(h);
      if (ws.readyState === WebSocket.OPEN) ws.send("next");
    };
    if (document.hidden) requestAnimationFrame(next);
    else next();
  };
  ws.onclose = () => {
    if (live.socket !== ws) return;
    $("connection").textContent = "disconnected: reconnecting";
    $("connection").classList.add("down");
    setTimeout(connect, live.retry);
    live.retry = Math.min(live.retry * 2, 2000);
  };
}

drawColorbar();
connect();
