// The HTML report in a real browser: Debian's chromium, headless, driven over the DevTools
// protocol by playwright-core, with the network off. Makes its own inputs (a spectrum with
// hostile texts in every field and in its file name, a 16,384-channel spectrum, a batch), runs
// `morvex report` on them and on the real spectra where they are, and checks what a person would
// see: no console error, a drawn plot, one table row per peak-list row, zoom by drag, wheel and
// row click, sorting, and that nothing in a file's texts runs.
// Usage: node report_browser_test.mjs MORVEX EXAMPLE_SPECTRUM [SPECTRA_DIR]
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import zlib from "node:zlib";

const [morvex, example, spectraDir] = process.argv.slice(2);
const SKIP = 77;

function findOnPath(name) {
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    const candidate = path.join(dir, name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {}
  }
  return null;
}

// Outside CI a machine without the browser skips, saying so; in CI it fails.
function unavailable(what) {
  if (process.env.CI) {
    console.error(`report_browser: FAILED: ${what} (CI must have it: scripts/setup.sh installs it)`);
    process.exit(1);
  }
  console.log(`report_browser: skipped: ${what} (scripts/setup.sh installs it)`);
  process.exit(SKIP);
}

const browserPath = findOnPath("chromium");
if (!browserPath) unavailable("no chromium on PATH");
let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch {
  unavailable("no playwright-core in node_modules (npm ci)");
}

let failures = 0;
let checks = 0;
function check(condition, message) {
  ++checks;
  if (!condition) {
    ++failures;
    console.error("FAIL: " + message);
  }
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), "morvex-report-"));
process.on("exit", () => { if (!process.env.MORVEX_REPORT_KEEP) fs.rmSync(work, { recursive: true, force: true }); });

function run(args) {
  return execFileSync(morvex, args, { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
}
function peakRows(file) {
  const json = JSON.parse(run(["peaks", "--format", "json", "-q", file]));
  return json.files[0].rows.length;
}

// --- inputs -------------------------------------------------------------------------------------

const hostile = [
  "</script><script>window.__pwned = 'script'</script>",
  "\"><img src=x onerror=\"window.__pwned = 'img'\">",
  "'><svg onload=window.__pwned='svg'>",
  "<!--<script>window.__pwned='comment'</script>",
  "\u2028\u2029&amp;&lt;b&gt;",
].join(" ");
const exampleText = fs.readFileSync(example, "latin1");
// Every text field of an SPE file (name, remarks) and its file name; "a<" is a folder, so the
// path names "</script>".
fs.mkdirSync(path.join(work, "a<"));
const hostileSpe = path.join(work, "a<", "script>\"><img src=x onerror=window.__pwned=1>.Spe");
fs.writeFileSync(
  hostileSpe,
  Buffer.from(
    exampleText.replace(/\$SPEC_ID:\r?\n[^\n]*\n/, "$SPEC_ID:\n" + hostile + "\n")
      .replace(/\$SPEC_REM:\r?\n/, "$SPEC_REM:\n" + hostile + "\n"),
    "utf8",
  ),
);
// An N42 file whose detector name and type are hostile (XML-escaped in the file, as a real one
// would carry them).
const xml = (text) => text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
const exampleCounts = exampleText.split(/\$DATA:\r?\n[^\n]*\n/)[1].split(/\$/)[0].trim().split(/\s+/);
const hostileN42 = path.join(work, "detector'><img src=x onerror=window.__pwned=2>.n42");
fs.writeFileSync(
  hostileN42,
  `<?xml version="1.0"?>
<N42InstrumentData xmlns="http://physics.nist.gov/Divisions/Div846/Gp4/ANSIN4242/2005/ANSIN4242">
<Measurement><DetectorData><StartTime>2020-01-01T00:00:00Z</StartTime><DetectorMeasurement>
<SpectrumMeasurement><Spectrum Detector="${xml(hostile)}">
<DetectorType>${xml(hostile)}</DetectorType>
<RealTime>PT3612S</RealTime><LiveTime>PT3600S</LiveTime>
<Calibration Type="Energy" EnergyUnits="keV"><Equation Model="Polynomial"><Coefficients>0.5 0.2</Coefficients></Equation></Calibration>
<ChannelData>${exampleCounts.join(" ")}</ChannelData>
</Spectrum></SpectrumMeasurement></DetectorMeasurement></DetectorData></Measurement>
</N42InstrumentData>
`,
);
// 16,384 channels: the example's counts twice over (lines at the same places, and again).
const long = path.join(work, "long16k.Spe");
fs.writeFileSync(
  long,
  "$SPEC_ID:\nlong spectrum\n$MEAS_TIM:\n3600 3612\n$DATA:\n0 16383\n" +
    exampleCounts.concat(exampleCounts).join("\n") + "\n$MCA_CAL:\n3\n0.5 0.1 0\n",
);

// --- pages --------------------------------------------------------------------------------------

const onePage = path.join(work, "one.html");
run(["report", "-q", example, "-o", onePage]);
const hostilePage = path.join(work, "hostile.html");
run(["report", "-q", hostileSpe, "-o", hostilePage]);
const hostileN42Page = path.join(work, "hostile-n42.html");
run(["report", "-q", hostileN42, "-o", hostileN42Page]);
const longPage = path.join(work, "long.html");
run(["report", "-q", long, "-o", longPage]);
const batchDir = path.join(work, "batch");
fs.mkdirSync(batchDir);
const indexPage = path.join(batchDir, "index.html");
run(["report", "-q", example, hostileSpe, hostileN42, long, "-o", indexPage]);

check(fs.statSync(longPage).size < 3 * 1024 * 1024, `a 16384-channel page is ${fs.statSync(longPage).size} bytes, not under 3 MB`);
const hostileHtml = fs.readFileSync(hostilePage, "utf8");
// Exactly the page's three script elements: none came from the file's texts.
check((hostileHtml.match(/<script/g) || []).length === 3, "the hostile page holds a script element of its own making");

// --- the browser --------------------------------------------------------------------------------

// The flags of a quiet, offline headless browser, with a profile of its own.
const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync"];
if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
const profile = fs.mkdtempSync(path.join(work, "profile-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: browserPath,
  headless: true,
  args,
  offline: true,
  viewport: { width: 1280, height: 900 },
});
context.setDefaultTimeout(10000);

// A page opened with every request outside its own file refused and recorded, and every console
// error, uncaught exception and refused request counted as a failure of that page.
async function open(file) {
  const page = await context.newPage();
  const problems = [];
  const url = "file://" + file.split("/").map(encodeURIComponent).join("/");
  page.on("console", (m) => { if (m.type() === "error" || m.type() === "warning") problems.push("console " + m.type() + ": " + m.text()); });
  page.on("pageerror", (e) => problems.push("exception: " + e.message));
  await page.route("**/*", (route) => {
    const wanted = route.request().url();
    if (wanted.startsWith("file://")) return route.continue();
    problems.push("request: " + wanted);
    return route.abort();
  });
  await page.goto(url, { waitUntil: "load" });
  await page.waitForFunction(() => document.querySelector("#app, .index") !== null);
  return { page, problems };
}

// The PNG of a screenshot, decoded (8-bit RGB or RGBA, as Chromium writes them).
function decodePng(buffer) {
  let at = 8;
  let width = 0, height = 0, channels = 0;
  const idat = [];
  while (at < buffer.length) {
    const length = buffer.readUInt32BE(at);
    const type = buffer.toString("latin1", at + 4, at + 8);
    const body = buffer.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      channels = body[9] === 6 ? 4 : 3;
    } else if (type === "IDAT") idat.push(body);
    at += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const pixels = Buffer.alloc(height * stride);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (stride + 1)];
    for (let x = 0; x < stride; ++x) {
      const v = raw[y * (stride + 1) + 1 + x];
      const a = x >= channels ? pixels[y * stride + x - channels] : 0;
      const b = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? pixels[(y - 1) * stride + x - channels] : 0;
      let p = v;
      if (filter === 1) p = v + a;
      else if (filter === 2) p = v + b;
      else if (filter === 3) p = v + ((a + b) >> 1);
      else if (filter === 4) {
        const q = a + b - c;
        const pa = Math.abs(q - a), pb = Math.abs(q - b), pc = Math.abs(q - c);
        p = v + (pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
      }
      pixels[y * stride + x] = p & 255;
    }
  }
  return { width, height, channels, pixels };
}

// Pixels of the spectrum's trace colour (#1f4e9a, give or take antialiasing) in the plot.
async function tracePixels(page) {
  const shot = decodePng(await page.locator("#plot .u-over").screenshot());
  let trace = 0;
  for (let i = 0; i < shot.width * shot.height; ++i) {
    const r = shot.pixels[i * shot.channels], g = shot.pixels[i * shot.channels + 1], b = shot.pixels[i * shot.channels + 2];
    if (Math.abs(r - 0x1f) < 40 && Math.abs(g - 0x4e) < 40 && Math.abs(b - 0x9a) < 40) ++trace;
  }
  return { trace, area: shot.width * shot.height };
}

async function range(page) {
  return page.locator("#range").evaluate((e) => [Number(e.dataset.min), Number(e.dataset.max)]);
}

// The checks of a spectrum page: it loads clean, draws, and has a row per peak-list row.
async function checkSpectrumPage(file, expectedRows, label) {
  const { page, problems } = await open(file);
  const { trace, area } = await tracePixels(page);
  check(trace > area / 500, `${label}: the plot shows no spectrum (${trace} trace pixels of ${area})`);
  const rows = await page.locator("#peaks tbody tr").count();
  check(rows === expectedRows, `${label}: ${rows} table rows for ${expectedRows} peak-list rows`);
  return { page, problems };
}

// A part of the test that throws (a page that never drew, say) fails with its message, and the
// parts after it still run.
async function guarded(label, part) {
  try {
    await part();
  } catch (e) {
    check(false, `${label}: ${e.message.split("\n")[0]}`);
  }
}

function clean(problems, label) {
  const shown = problems.slice(0, 3).map((p) => p.slice(0, 240));
  if (problems.length > 3) shown.push(`and ${problems.length - 3} more`);
  check(problems.length === 0, `${label}: ${shown.join("; ")}`);
}

// The example: zoom by drag, wheel and a row's click; the scale and axis switches; sorting.
await guarded("example", async () => {
  const expected = peakRows(example);
  check(expected >= 5, `the example has ${expected} peak-list rows`);
  const { page, problems } = await checkSpectrumPage(onePage, expected, "example");
  const whole = await range(page);
  const over = await page.locator("#plot .u-over").boundingBox();
  await page.mouse.move(over.x + over.width * 0.3, over.y + over.height / 2);
  await page.mouse.down();
  await page.mouse.move(over.x + over.width * 0.4, over.y + over.height / 2, { steps: 5 });
  await page.mouse.up();
  const dragged = await range(page);
  const span = whole[1] - whole[0];
  check(dragged[1] - dragged[0] < span * 0.15 && dragged[0] > whole[0] + span * 0.25 && dragged[1] < whole[0] + span * 0.45,
    `a drag over 30%..40% of the plot shows ${dragged} of ${whole}`);
  await page.mouse.move(over.x + over.width * 0.5, over.y + over.height / 2);
  await page.mouse.wheel(0, -200);
  await page.waitForTimeout(100);
  const wheeled = await range(page);
  check(wheeled[1] - wheeled[0] < (dragged[1] - dragged[0]) * 0.95, `the wheel did not zoom in: ${wheeled} after ${dragged}`);
  await page.dblclick("#plot .u-over");
  const reset = await range(page);
  check(Math.abs(reset[0] - whole[0]) < 1e-6 && Math.abs(reset[1] - whole[1]) < 1e-6, `a double click shows ${reset}, not the whole ${whole}`);

  // A click on the Cs-137 row zooms to its line.
  const energies = await page.locator("#peaks tbody tr").evaluateAll((trs) =>
    trs.map((tr) => Number(tr.children[2].textContent)));
  const cs = energies.findIndex((e) => Math.abs(e - 661.66) < 1.5);
  check(cs >= 0, `no 661.7 keV row in ${energies}`);
  // By keyboard first (a row takes the focus and Enter), then by mouse.
  await page.locator("#peaks tbody tr").nth(0).focus();
  await page.keyboard.press("Enter");
  const first = await range(page);
  check(first[0] < 81 && first[1] > 81 && first[1] - first[0] < 20, `Enter on the 81 keV row shows ${first} keV`);
  await page.locator("#peaks tbody tr").nth(cs).click();
  const line = await range(page);
  check(line[0] < 661.7 && line[1] > 661.7 && line[1] - line[0] < 40, `a click on the 661.7 keV row shows ${line} keV`);
  check(await page.locator("#peaks tbody tr.selected").count() === 1, "the clicked row is not marked");

  // Channel axis and linear scale keep the range, in channels now.
  await page.click("#axis");
  const channels = await range(page);
  check(channels[0] < 3306 && channels[1] > 3305 && channels[1] - channels[0] < 200, `the channel axis shows ${channels} after the 661.7 keV zoom`);
  await page.click("#scale");
  check((await page.locator("#scale").textContent()).includes("Linear"), "the scale switch did not switch");
  const { trace } = await tracePixels(page);
  check(trace > 50, `the linear plot of the Cs-137 line shows ${trace} trace pixels`);

  // Sorting by energy, twice: descending.
  const energyHeading = page.locator("#peaks thead th", { hasText: /^energy_keV$/ });
  await energyHeading.click();
  await energyHeading.click();
  const sorted = await page.locator("#peaks tbody tr").evaluateAll((trs) => trs.map((tr) => Number(tr.children[2].textContent)));
  check(sorted.every((e, i) => i === 0 || sorted[i - 1] >= e), `rows after two clicks on energy_keV: ${sorted}`);
  check(await page.locator("#section-rejected summary").count() === 1, "no table of rejected entries");
  clean(problems, "example");
  await page.close();
});

// The screenshot for the documentation, when asked for: the whole example, the cursor on the
// Cs-137 line with its values shown.
if (process.env.MORVEX_REPORT_SCREENSHOT) {
  await guarded("screenshot", async () => {
    const { page } = await open(onePage);
    const over = await page.locator("#plot .u-over").boundingBox();
    const x = await page.evaluate(() => window.morvexReport.plot().valToPos(661.66, "x"));
    await page.mouse.move(over.x + x, over.y + over.height * 0.6);
    await page.waitForTimeout(200);
    await page.screenshot({ path: process.env.MORVEX_REPORT_SCREENSHOT });
    await page.close();
  });
}

// The hostile pages: the texts show as text and nothing in them runs.
for (const [file, source, label] of [[hostilePage, hostileSpe, "hostile SPE"], [hostileN42Page, hostileN42, "hostile N42"]]) {
  await guarded(label, async () => {
  const { page, problems } = await checkSpectrumPage(file, peakRows(source), label);
  await page.mouse.move(400, 300);
  await page.waitForTimeout(200);
  const state = await page.evaluate(() => ({
    pwned: window.__pwned,
    images: document.images.length,
    svg: document.querySelectorAll("svg").length,
    scripts: document.scripts.length,
    text: document.body.innerText,
    title: document.title,
  }));
  check(state.pwned === undefined, `${label}: a text from the file ran (${state.pwned})`);
  check(state.images === 0 && state.svg === 0, `${label}: markup from the file became elements`);
  check(state.scripts === 3, `${label}: ${state.scripts} script elements`);
  check(state.text.includes("</script><script>window.__pwned = 'script'</script>"), `${label}: the hostile name is not shown as text`);
  check(state.text.includes("\"><img src=x onerror="), `${label}: the hostile attribute text is not shown as text`);
  // The remarks (SPE) and the detector type (N42) are shown too, as text.
  const field = label === "hostile SPE" ? "SPEC_REM" : "detector_type";
  const shown = await page.locator("table.meta tr", { has: page.locator("th", { hasText: new RegExp("^" + field + "$") }) }).locator("td").textContent();
  check(shown.includes("</script><script>window.__pwned = 'script'</script>"), `${label}: ${field} shows ${shown}`);
  check(state.text.includes("&amp;&lt;b&gt;"), `${label}: entities in the file's text were decoded instead of shown`);
  if (label === "hostile SPE") {
    check(state.title.includes("script>\"><img src=x onerror=window.__pwned=1>.Spe"), `${label}: the title lost the file name: ${state.title}`);
  }
  clean(problems, label);
  await page.close();
  });
}

// What later analyses add to the data block is drawn where present: a fitted model with its
// residuals, a background, and a further list of rows (activities) as a table.
await guarded("optional fields", async () => {
  const html = fs.readFileSync(onePage, "utf8");
  const block = /(<script type="application\/json" id="morvex-data">)(.*?)(<\/script>)/s;
  const data = JSON.parse(html.match(block)[2]);
  const counts = data.channels.counts;
  data.channels.model_counts = counts.map((c) => c * 0.95);
  data.channels.background_counts = counts.map((c) => c * 0.3);
  data.result.activities = [{ nuclide: "Cs-137", activity_Bq: 1234.5 }, { nuclide: "Co-60", activity_Bq: 99 }];
  const text = JSON.stringify(data).replace(/</g, "\\u003c").replace(/>/g, "\\u003e").replace(/&/g, "\\u0026");
  const file = path.join(work, "optional.html");
  fs.writeFileSync(file, html.replace(block, (_, open, __, close) => open + text + close));
  const { page, problems } = await open(file);
  check(await page.locator("#peaks tbody tr").count() === peakRows(example), "optional fields: the peak table lost rows");
  const legend = await page.locator("#plot .u-legend").innerText();
  check(/counts/.test(legend) && /background/.test(legend) && /fitted model/.test(legend), `the legend reads ${legend}`);
  check(await page.locator("#residuals canvas").count() === 1, "no residuals pane beside the model");
  check(await page.locator("#table-activities tbody tr").count() === 2, "the activities are not a table of two rows");
  clean(problems, "optional fields");
  await page.close();
});

// With a background taken off, the page draws it, scaled, in the spectrum's channels: the example
// as its own background is the spectrum itself.
await guarded("background", async () => {
  const file = path.join(work, "background.html");
  run(["report", "-q", example, "--background", example, "-o", file]);
  const html = fs.readFileSync(file, "utf8");
  const data = JSON.parse(html.match(/id="morvex-data">(.*?)<\/script>/s)[1]);
  const { counts, background_counts: background } = data.channels;
  check(Array.isArray(background) && background.length === counts.length &&
    background.every((b, i) => Math.abs(b - counts[i]) < 1e-6), "the background is not the spectrum's own counts");
  const { page, problems } = await open(file);
  check(/background/.test(await page.locator("#plot .u-legend").innerText()), "the background is not drawn");
  clean(problems, "background");
  await page.close();
});

// Spectra with nothing to draw on a log axis (all zeros) or hardly anything (four channels, one
// negative): the page loads clean in both scales and says that no line was found.
for (const [name, counts] of [["zeros", Array(1024).fill(0)], ["tiny", [-1, 5, 2, 0]]]) {
  await guarded(name, async () => {
    const input = path.join(work, name + ".Spe");
    fs.writeFileSync(input, `$SPEC_ID:\n${name}\n$DATA:\n0 ${counts.length - 1}\n${counts.join("\n")}\n`);
    const file = path.join(work, name + ".html");
    run(["report", "-q", input, "-o", file]);
    const { page, problems } = await open(file);
    await page.click("#scale");
    await page.click("#scale");
    check((await page.locator("#peak-list").innerText()).includes("No line was found"), `${name}: no word that nothing was found`);
    const shown = await range(page);
    check(shown[0] === 0 && shown[1] === counts.length - 1, `${name}: the plot shows ${shown}`);
    clean(problems, name);
    await page.close();
  });
}

// The 16,384-channel page draws every channel's range.
await guarded("16384 channels", async () => {
  const { page, problems } = await checkSpectrumPage(longPage, peakRows(long), "16384 channels");
  await page.click("#axis");
  const whole = await range(page);
  check(whole[1] >= 16383, `the 16384-channel page shows channels ${whole}`);
  clean(problems, "16384 channels");
  await page.close();
});

// The batch: an index with a line per input and links that open each page.
await guarded("index", async () => {
  const { page, problems } = await open(indexPage);
  const links = await page.locator("#index tbody a").evaluateAll((as) => as.map((a) => a.href));
  check(links.length === 4, `the index links ${links.length} pages for 4 inputs`);
  const state = await page.evaluate(() => ({ pwned: window.__pwned, images: document.images.length, scripts: document.scripts.length, text: document.body.innerText }));
  check(state.pwned === undefined && state.images === 0 && state.scripts === 0, "the index page runs or shows markup from a file");
  check(state.text.includes("script>\"><img src=x onerror=window.__pwned=1>.Spe"), "the index does not show the hostile file name as text");
  for (const link of links) {
    const file = decodeURIComponent(new URL(link).pathname);
    check(fs.existsSync(file), `the index links ${file}, which is not there`);
  }
  await page.locator("#index tbody a").nth(1).click();
  await page.waitForSelector("#peaks");
  check(await page.evaluate(() => window.__pwned) === undefined, "a batch page ran a file's text");
  check(await page.locator("a.back").count() === 1, "a batch page has no link back to the index");
  clean(problems, "index");
  await page.close();
});

// The real spectra, where they are: each page loads clean and shows the tool's peak list.
if (spectraDir && fs.existsSync(spectraDir)) {
  const files = fs.readdirSync(spectraDir).map((f) => path.join(spectraDir, f))
    .filter((f) => fs.statSync(f).isFile() && !f.endsWith(".md"));
  const dir = path.join(work, "real");
  fs.mkdirSync(dir);
  try {
    run(["report", "-q", ...files, "-o", path.join(dir, "index.html")]);
  } catch (e) {
    // Inputs that are not spectra fail and the index says so; the pages of the others stand.
  }
  for (const file of files) {
    let expected;
    try { expected = peakRows(file); } catch { continue; }
    const stem = path.basename(file).replace(/\.[^.]*$/, "");
    const pageFile = path.join(dir, `index-${stem}.html`);
    check(fs.existsSync(pageFile), `no page for ${file}`);
    if (!fs.existsSync(pageFile)) continue;
    await guarded(path.basename(file), async () => {
      const { page, problems } = await checkSpectrumPage(pageFile, expected, path.basename(file));
      clean(problems, path.basename(file));
      await page.close();
    });
  }
} else {
  console.log("report_browser: the real spectra were not found; only the made inputs were checked");
}

await context.close();
console.log(`report_browser: ${checks - failures} passed, ${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
