// The report page's own script: it reads the data block (the tool's JSON entry of one spectrum
// and its channel contents) and builds the page from it. Every text from the data goes into the
// page through textContent or an attribute set by the DOM, never as markup.
(function () {
  "use strict";

  const block = document.getElementById("morvex-data");
  const data = JSON.parse(block.textContent);
  const result = data.result || {};
  const channels = data.channels || {};
  const counts = channels.counts || [];
  const firstChannel = channels.first_channel || 0;
  const calibration = channels.energy_calibration_keV || [];
  const rows = Array.isArray(result.rows) ? result.rows : [];
  const app = document.getElementById("app");
  app.textContent = "";

  // --- small helpers ------------------------------------------------------------------------

  function el(tag, props, children) {
    const e = document.createElement(tag);
    if (props) {
      for (const key of Object.keys(props)) {
        const value = props[key];
        if (value === undefined || value === null) continue;
        if (key === "text") e.textContent = String(value);
        else if (key === "class") e.className = value;
        else if (key.startsWith("on")) e.addEventListener(key.slice(2), value);
        else e.setAttribute(key, String(value));
      }
    }
    for (const child of children || []) if (child !== null && child !== undefined) e.append(child);
    return e;
  }

  function formatValue(value) {
    if (value === null || value === undefined) return "\u2013";
    if (typeof value === "number") {
      if (Number.isInteger(value)) return String(value);
      const magnitude = Math.abs(value);
      if (magnitude !== 0 && (magnitude < 1e-3 || magnitude >= 1e7)) return value.toExponential(3);
      return String(Number(value.toPrecision(6)));
    }
    if (Array.isArray(value)) return value.map(formatValue).join(" ");
    if (typeof value === "object") return JSON.stringify(value);
    return String(value);
  }

  function baseName(path) {
    const text = String(path || "");
    const slash = text.lastIndexOf("/");
    return slash < 0 ? text : text.slice(slash + 1);
  }

  // keV of a fractional input channel through the calibration's polynomial.
  function energyOf(channel) {
    let value = 0;
    for (let k = calibration.length - 1; k >= 0; --k) value = value * channel + calibration[k];
    return value;
  }

  // The energy axis needs energies that rise with the channel over the whole spectrum.
  const energyAxis = (function () {
    if (calibration.length < 2 || counts.length < 2) return false;
    let previous = -Infinity;
    for (let i = 0; i < counts.length; ++i) {
      const e = energyOf(firstChannel + i);
      if (!Number.isFinite(e) || !(e > previous)) return false;
      previous = e;
    }
    return true;
  })();

  const state = {
    scale: data.scale === "linear" ? "linear" : "log",
    axis: energyAxis ? "energy" : "channel",
    selected: -1,
    plot: null,
    residuals: null,
  };

  function toAxis(channel) {
    return state.axis === "energy" ? energyOf(channel) : channel;
  }

  // The channel of an axis value, by bisection over the rising calibration.
  function toChannel(x) {
    if (state.axis !== "energy") return x;
    let lo = firstChannel - 1;
    let hi = firstChannel + counts.length;
    for (let k = 0; k < 60; ++k) {
      const mid = (lo + hi) / 2;
      if (energyOf(mid) < x) lo = mid;
      else hi = mid;
    }
    return (lo + hi) / 2;
  }

  // --- heading, warnings, metadata ------------------------------------------------------------

  const title = baseName(result.file) + (result.spectrum ? " \u2014 " + result.spectrum : "");
  const header = el("header", null, [el("h1", { text: title })]);
  if (data.index) {
    header.prepend(
      el("a", { class: "back", href: encodeURIComponent(data.index), text: "\u2190 all spectra" }),
    );
  }
  const notes = result.notes || {};
  const facts = [];
  if (result.format) facts.push(String(result.format).toUpperCase());
  if (notes.name !== undefined) facts.push(String(notes.name));
  if (typeof notes.live_time_s === "number") facts.push("live " + formatValue(notes.live_time_s) + " s");
  if (typeof notes.real_time_s === "number") facts.push("real " + formatValue(notes.real_time_s) + " s");
  if (notes.start_time !== undefined) facts.push(String(notes.start_time));
  facts.push(counts.length + " channels");
  facts.push(rows.length + (rows.length === 1 ? " peak" : " peaks"));
  header.append(el("p", { class: "facts", text: facts.join("  \u00b7  ") }));
  app.append(header);

  if (result.ok === false) {
    app.append(el("p", { class: "error", text: String(result.error || "the input failed") }));
  }
  const warnings = Array.isArray(result.warnings) ? result.warnings : [];
  if (warnings.length > 0) {
    app.append(
      el("ul", { class: "warnings", id: "warnings" }, warnings.map((w) => el("li", { text: String(w) }))),
    );
  }

  // --- the plot -------------------------------------------------------------------------------

  const toolbar = el("div", { class: "toolbar" });
  const plotBox = el("div", { id: "plot", class: "plot" });
  const rangeText = el("output", { id: "range" });
  const residualBox = el("div", { id: "residuals" });
  const hoverBox = el("div", { id: "hover", class: "hover", hidden: "" });
  app.append(toolbar, el("div", { class: "plot-frame" }, [plotBox, hoverBox]), residualBox, rangeText);

  function button(label, id, handler) {
    return el("button", { type: "button", id: id, text: label, onclick: handler });
  }
  // The switches keep the range shown, taken in channels before the axis changes.
  const scaleButton = button("", "scale", () => {
    const shown = currentChannelRange();
    state.scale = state.scale === "log" ? "linear" : "log";
    draw(shown);
  });
  const axisButton = button("", "axis", () => {
    const shown = currentChannelRange();
    state.axis = state.axis === "energy" ? "channel" : "energy";
    draw(shown);
  });
  if (!energyAxis) {
    axisButton.disabled = true;
    axisButton.title = "no energy calibration that rises with the channel";
  }
  toolbar.append(
    scaleButton,
    axisButton,
    button("Whole spectrum", "reset", () => draw(null)),
    el("span", {
      class: "hint",
      text: "drag to zoom \u00b7 wheel to zoom at the cursor \u00b7 shift-drag or arrows to pan \u00b7 double-click for the whole spectrum",
    }),
  );

  function labelButtons() {
    scaleButton.textContent = state.scale === "log" ? "Log counts" : "Linear counts";
    axisButton.textContent = state.axis === "energy" ? "Energy (keV)" : "Channel";
  }

  function xValues() {
    const x = new Float64Array(counts.length);
    for (let i = 0; i < counts.length; ++i) x[i] = toAxis(firstChannel + i);
    return x;
  }

  // Log axes cannot show zero or negative counts: those points are gaps.
  function yValues(values) {
    if (!Array.isArray(values)) return null;
    if (state.scale === "linear") return values.map((v) => (typeof v === "number" ? v : null));
    return values.map((v) => (typeof v === "number" && v > 0 ? v : null));
  }

  function currentChannelRange() {
    if (!state.plot) return null;
    const s = state.plot.scales.x;
    if (s.min === null || s.max === null) return null;
    return [toChannel(s.min), toChannel(s.max)];
  }

  // Regions and centroid lines go under the spectrum (drawClear), their labels over it (draw).
  // Where labels would overlap, the more significant line keeps its label (the selected one
  // always does).
  function markerDraw(u, labels) {
    const ctx = u.ctx;
    const top = u.bbox.top;
    const height = u.bbox.height;
    const xmin = u.scales.x.min;
    const xmax = u.scales.x.max;
    const ratio = window.devicePixelRatio || 1;
    ctx.save();
    ctx.beginPath();
    ctx.rect(u.bbox.left, top, u.bbox.width, height);
    ctx.clip();
    ctx.font = Math.round(11 * ratio) + "px sans-serif";
    ctx.textBaseline = "top";
    ctx.textAlign = "left";  // uPlot leaves its axes' alignment on the context
    const candidates = [];
    rows.forEach((row, i) => {
      if (typeof row.centroid_ch !== "number") return;
      const left = typeof row.left_ch === "number" ? row.left_ch - 0.5 : row.centroid_ch;
      const right = typeof row.right_ch === "number" ? row.right_ch + 0.5 : row.centroid_ch;
      const xl = toAxis(left);
      const xr = toAxis(right);
      if (xr < xmin || xl > xmax) return;
      const selected = i === state.selected;
      const pc = u.valToPos(toAxis(row.centroid_ch), "x", true);
      if (!labels) {
        const pl = u.valToPos(xl, "x", true);
        const pr = u.valToPos(xr, "x", true);
        ctx.fillStyle = selected ? "rgba(230, 120, 0, 0.30)" : "rgba(255, 170, 0, 0.16)";
        ctx.fillRect(pl, top, Math.max(pr - pl, 1), height);
        ctx.strokeStyle = selected ? "#b34700" : "rgba(200, 60, 0, 0.45)";
        ctx.lineWidth = ratio * (selected ? 2 : 1);
        ctx.beginPath();
        ctx.moveTo(pc, top);
        ctx.lineTo(pc, top + height);
        ctx.stroke();
        return;
      }
      const at = typeof row.energy_keV === "number" ? row.energy_keV : row.centroid_ch;
      const text = formatValue(Number(at.toFixed(1))) + (row.nuclide ? " " + row.nuclide : "");
      const rank = selected ? Infinity : typeof row.significance === "number" ? row.significance : 0;
      candidates.push({ x: pc + 3 * ratio, text: text, width: ctx.measureText(text).width, rank: rank, selected: selected });
    });
    candidates.sort((a, b) => b.rank - a.rank);
    const placed = [];
    const gap = 6 * ratio;
    for (const c of candidates) {
      if (placed.some((p) => c.x < p.x + p.width + gap && p.x < c.x + c.width + gap)) continue;
      placed.push(c);
      ctx.fillStyle = c.selected ? "#b34700" : "#7a2e00";
      ctx.fillText(c.text, c.x, top + 3 * ratio);
    }
    ctx.restore();
  }

  function showHover(u) {
    const index = u.cursor.idx;
    if (index === null || index === undefined || u.cursor.left < 0) {
      hoverBox.hidden = true;
      return;
    }
    const channel = firstChannel + index;
    const lines = [];
    const axisText = state.axis === "energy" ? formatValue(energyOf(channel)) + " keV, " : "";
    lines.push(el("div", { text: axisText + "channel " + channel + ": " + formatValue(counts[index]) + " counts" }));
    const row = rows.find(
      (r) => typeof r.left_ch === "number" && typeof r.right_ch === "number" && r.left_ch <= channel && channel <= r.right_ch,
    );
    if (row) {
      const shown = ["peak", "centroid_ch", "energy_keV", "fwhm_keV", "fwhm_ch", "net_area_counts",
        "net_area_sigma_counts", "significance", "rate_cps", "nuclide"];
      for (const key of shown) {
        if (row[key] === undefined || row[key] === null) continue;
        lines.push(el("div", null, [el("b", { text: key }), " " + formatValue(row[key])]));
      }
    }
    hoverBox.replaceChildren(...lines);
    hoverBox.hidden = false;
  }

  function showRange(u) {
    const s = u.scales.x;
    if (s.min === null || s.max === null) return;
    const unit = state.axis === "energy" ? " keV" : " ch";
    rangeText.textContent = "x: " + formatValue(Number(s.min.toFixed(2))) + " \u2013 " + formatValue(Number(s.max.toFixed(2))) + unit;
    rangeText.dataset.min = String(s.min);
    rangeText.dataset.max = String(s.max);
    if (state.residuals && state.residuals !== u) {
      state.residuals.setScale("x", { min: s.min, max: s.max });
    }
  }

  function plotSize() {
    return { width: Math.max(plotBox.clientWidth || 900, 320), height: 420 };
  }

  function draw(channelRange) {
    labelButtons();
    if (state.plot) state.plot.destroy();
    if (state.residuals) state.residuals.destroy();
    state.plot = null;
    state.residuals = null;
    if (counts.length === 0) {
      plotBox.textContent = "no channel contents";
      return;
    }
    const x = xValues();
    const series = [{ label: state.axis === "energy" ? "keV" : "channel" }];
    const values = [x];
    const stepped = uPlot.paths.stepped({ align: 0 });
    series.push({ label: "counts", stroke: "#1f4e9a", width: 1, paths: stepped, points: { show: false } });
    values.push(yValues(counts));
    const background = yValues(channels.background_counts);
    if (background && background.length === counts.length) {
      series.push({ label: "background", stroke: "#6a6a6a", width: 1, dash: [4, 3], points: { show: false } });
      values.push(background);
    }
    const model = Array.isArray(channels.model_counts) && channels.model_counts.length === counts.length ? channels.model_counts : null;
    if (model) {
      series.push({ label: "fitted model", stroke: "#c0182b", width: 1.5, points: { show: false } });
      values.push(yValues(model));
    }
    const options = Object.assign(plotSize(), {
      scales: {
        x: { time: false },
        y: state.scale === "log" ? { distr: 3, log: 10 } : { range: (u, lo, hi) => [Math.min(0, lo), hi * 1.05 || 1] },
      },
      axes: [
        { label: state.axis === "energy" ? "Energy (keV)" : "Channel" },
        { label: "Counts per channel", size: 70 },
      ],
      series: series,
      cursor: { drag: { x: true, y: false, setScale: true }, points: { show: false } },
      legend: { show: series.length > 2, live: false },
      hooks: {
        drawClear: [(u) => markerDraw(u, false)],
        draw: [(u) => markerDraw(u, true)],
        setCursor: [showHover],
        setScale: [(u, key) => { if (key === "x") showRange(u); }],
      },
    });
    const u = new uPlot(options, values, plotBox);
    state.plot = u;
    if (model) {
      const residual = counts.map((c, i) =>
        typeof c === "number" && typeof model[i] === "number" ? (c - model[i]) / Math.sqrt(Math.max(model[i], 1)) : null);
      state.residuals = new uPlot(
        {
          width: plotSize().width,
          height: 140,
          scales: { x: { time: false } },
          axes: [{}, { label: "Residual (\u03c3)", size: 70 }],
          series: [{}, { label: "residual", stroke: "#c0182b", width: 1, points: { show: false } }],
          cursor: { drag: { x: false, y: false } },
          legend: { show: false },
        },
        [x, residual],
        residualBox,
      );
    }
    if (channelRange) zoomToChannels(channelRange[0], channelRange[1]);
    else showRange(u);
  }

  function zoomToChannels(lo, hi) {
    if (!state.plot) return;
    const last = firstChannel + counts.length - 1;
    const a = Math.max(Math.min(lo, hi), firstChannel);
    const b = Math.min(Math.max(lo, hi), last);
    if (!(b > a)) return;
    state.plot.setScale("x", { min: toAxis(a), max: toAxis(b) });
  }

  // Wheel: zoom by a fifth around the cursor. Shift-drag and the arrow keys: pan.
  plotBox.addEventListener(
    "wheel",
    (event) => {
      const u = state.plot;
      if (!u || !u.over.contains(event.target)) return;
      event.preventDefault();
      const range = currentChannelRange();
      if (!range) return;
      const at = toChannel(u.posToVal(event.offsetX, "x"));
      const factor = event.deltaY < 0 ? 0.8 : 1.25;
      zoomToChannels(at - (at - range[0]) * factor, at + (range[1] - at) * factor);
    },
    { passive: false },
  );
  let panStart = null;
  plotBox.addEventListener(
    "mousedown",
    (event) => {
      const u = state.plot;
      if (!u || !event.shiftKey || !u.over.contains(event.target)) return;
      event.preventDefault();
      event.stopPropagation();
      panStart = { x: event.clientX, range: currentChannelRange() };
    },
    true,
  );
  window.addEventListener("mousemove", (event) => {
    if (!panStart || !state.plot || !panStart.range) return;
    const span = panStart.range[1] - panStart.range[0];
    const shift = -((event.clientX - panStart.x) / state.plot.bbox.width) * span * (window.devicePixelRatio || 1);
    zoomToChannels(panStart.range[0] + shift, panStart.range[1] + shift);
  });
  window.addEventListener("mouseup", () => { panStart = null; });
  document.addEventListener("keydown", (event) => {
    if (event.target && (event.target.tagName === "INPUT" || event.target.tagName === "TEXTAREA")) return;
    const range = currentChannelRange();
    if (!range) return;
    const step = (range[1] - range[0]) / 5;
    if (event.key === "ArrowLeft") zoomToChannels(range[0] - step, range[1] - step);
    else if (event.key === "ArrowRight") zoomToChannels(range[0] + step, range[1] + step);
  });
  plotBox.addEventListener("dblclick", () => draw(null));
  window.addEventListener("resize", () => {
    if (state.plot) state.plot.setSize(plotSize());
    if (state.residuals) state.residuals.setSize({ width: plotSize().width, height: 140 });
  });

  // --- tables ---------------------------------------------------------------------------------

  function columnsOf(list) {
    const names = [];
    for (const row of list) {
      if (!row || typeof row !== "object") continue;
      for (const key of Object.keys(row)) if (!names.includes(key)) names.push(key);
    }
    return names;
  }

  // A table of row objects, sortable by a click on a heading (missing values last).
  function sortableTable(list, id, onRowClick) {
    const names = columnsOf(list);
    const tbody = el("tbody");
    const order = list.map((_, i) => i);
    let sortKey = null;
    let ascending = true;
    function fill() {
      tbody.replaceChildren(
        ...order.map((i) => {
          const row = list[i];
          const tr = el("tr", { "data-row": i }, names.map((name) => {
            const value = row[name];
            return el("td", { class: typeof value === "number" ? "num" : null, text: formatValue(value) });
          }));
          if (onRowClick) {
            tr.tabIndex = 0;
            tr.addEventListener("click", () => onRowClick(i, tr));
            tr.addEventListener("keydown", (event) => {
              if (event.key === "Enter" || event.key === " ") {
                event.preventDefault();
                onRowClick(i, tr);
              }
            });
          }
          return tr;
        }),
      );
    }
    const headings = names.map((name) =>
      el("th", { scope: "col", text: name, title: "sort by " + name, onclick: () => {
        ascending = sortKey === name ? !ascending : true;
        sortKey = name;
        order.sort((a, b) => {
          const va = list[a][name];
          const vb = list[b][name];
          if (va === null || va === undefined) return vb === null || vb === undefined ? a - b : 1;
          if (vb === null || vb === undefined) return -1;
          const c = typeof va === "number" && typeof vb === "number" ? va - vb : String(va).localeCompare(String(vb));
          return (ascending ? c : -c) || a - b;
        });
        headings.forEach((th) => th.removeAttribute("aria-sort"));
        headingOf[name].setAttribute("aria-sort", ascending ? "ascending" : "descending");
        fill();
      } }));
    const headingOf = {};
    names.forEach((name, k) => { headingOf[name] = headings[k]; });
    fill();
    return el("div", { class: "table-frame" }, [
      el("table", { id: id }, [el("thead", null, [el("tr", null, headings)]), tbody]),
    ]);
  }

  function section(heading, id, children) {
    return el("section", { id: id }, [el("h2", { text: heading }), ...children]);
  }

  function selectPeak(i, tr) {
    state.selected = i;
    for (const other of document.querySelectorAll("#peaks tr.selected")) other.classList.remove("selected");
    if (tr) tr.classList.add("selected");
    const row = rows[i];
    const width = typeof row.fwhm_ch === "number" && row.fwhm_ch > 0 ? row.fwhm_ch : 5;
    const lo = (typeof row.left_ch === "number" ? row.left_ch : row.centroid_ch) - 4 * width;
    const hi = (typeof row.right_ch === "number" ? row.right_ch : row.centroid_ch) + 4 * width;
    zoomToChannels(lo, hi);
    if (state.plot) state.plot.redraw(false, false);
  }

  if (rows.length > 0) {
    app.append(section("Peak list", "peak-list", [
      el("p", { class: "hint", text: "a click on a row zooms the plot to its line; a click on a heading sorts" }),
      sortableTable(rows, "peaks", selectPeak),
    ]));
  } else {
    app.append(section("Peak list", "peak-list", [el("p", { text: "No line was found." })]));
  }

  // Further lists of rows in the entry (rejected entries, and any that later analyses add:
  // activities, calibration points) each get a table under their own name.
  const known = new Set(["file", "ok", "format", "spectrum", "error", "warnings", "notes", "rows"]);
  for (const key of Object.keys(result)) {
    if (known.has(key)) continue;
    const value = result[key];
    if (!Array.isArray(value) || !value.every((r) => r && typeof r === "object" && !Array.isArray(r))) continue;
    // The search's own set-asides start folded; lists that later analyses add start open.
    const folded = key === "rejected" || key === "below_threshold";
    const names = { rejected: "Rejected entries", below_threshold: "Below the detection criterion" };
    const heading = (names[key] || key.replace(/_/g, " ")) + " (" + value.length + ")";
    const details = el("details", { open: folded ? null : "" }, [
      el("summary", { text: heading }),
      value.length > 0 ? sortableTable(value, "table-" + key, null) : el("p", { text: "none" }),
    ]);
    app.append(el("section", { id: "section-" + key }, [details]));
  }

  if (calibration.length > 0) {
    const terms = calibration.map((c, k) => formatValue(c) + (k === 0 ? "" : k === 1 ? " \u00b7 ch" : " \u00b7 ch^" + k));
    app.append(section("Energy calibration", "calibration", [
      el("p", { text: "E (keV) = " + terms.join(" + ") }),
    ]));
  }

  const meta = [];
  meta.push(["file", result.file]);
  if (result.format) meta.push(["format", result.format]);
  if (result.spectrum) meta.push(["spectrum", result.spectrum]);
  for (const key of Object.keys(notes)) meta.push([key, notes[key]]);
  for (const key of Object.keys(result)) {
    const value = result[key];
    if (known.has(key) || Array.isArray(value)) continue;
    meta.push([key, value]);
  }
  // The file's other header fields, as [name, text] pairs in file order.
  for (const pair of Array.isArray(data.metadata) ? data.metadata : []) {
    if (Array.isArray(pair) && pair.length === 2) meta.push([String(pair[0]), pair[1]]);
  }
  app.append(section("File and search", "metadata", [
    el("table", { class: "meta" }, [el("tbody", null, meta.map(([k, v]) =>
      el("tr", null, [el("th", { scope: "row", text: k }), el("td", { text: formatValue(v) })])))]),
  ]));
  if (data.generator) app.append(el("footer", { text: "made by " + data.generator }));

  draw(null);
  // For scripted use (and the browser test): the plot and the peak selection.
  window.morvexReport = { plot: () => state.plot, selectPeak: (i) => selectPeak(i, null), zoomToChannels: zoomToChannels };
})();
