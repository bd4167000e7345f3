#!/usr/bin/env node
// Opens every page of the built pkgdown site in headless Chromium and fails
// when a page is broken:
//   - a JavaScript exception or console error,
//   - a resource of the site itself (file:// URL) that fails to load, or that
//     a script reads with fetch() or XMLHttpRequest, which browsers refuse to
//     pages opened from disk (this check's browser allows it),
//   - an <img> that is missing or broken (empty src, src file absent,
//     naturalWidth 0),
//   - a figure that is blank (every pixel nearly one colour), or shown so
//     small that its text is too small to read (see MIN_TEXT_PX),
//   - a code block (<pre>) whose text is wider than its box, so that part of
//     it is cut off or hidden behind a scrollbar,
//   - an "On this page" column without links, a contents link to no heading,
//     or a sidebar column left empty,
//   - a search box that shows no results, or results that lead to no file,
//     when the title of the site's first search entry is typed into it.
// Raster image files that no page shows (reference/*.png and the like, which
// are published all the same) are opened one by one and must not be blank.
// Requests to other hosts are blocked, so the result does not depend on the
// network; such failures are counted and reported but do not fail a page.
// A full-page screenshot of each page is written to the screenshot folder.
//
// Usage: node tools/site_check.js SITE_DIR SHOTS_DIR
// Talks to Chromium over its DevTools protocol on a pipe (fds 3 and 4), so it
// needs nothing beyond Node and the chromium package.
'use strict';

const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');
const { pathToFileURL, fileURLToPath } = require('url');

const siteDir = path.resolve(process.argv[2] || 'build/site');
const shotsDir = path.resolve(process.argv[3] || 'build/site-shots');
const browser = process.env.CHROMIUM || '/usr/bin/chromium';
const PAGE_TIMEOUT_MS = 30000;
// A figure counts as blank when fewer than this share of its pixels differ
// from its most common colour (a plot with only a frame is still blank).
const BLANK_SHARE = 0.001;
// R draws a figure's text at 12 points, scaled down to 0.83 or 0.66 in plots
// of several panels. A PNG from R records its resolution, so the height of
// 12-point text on screen is known from the size the page shows it at: below
// this many pixels, text at 0.83 of it is smaller than 10 pixels.
const MIN_TEXT_PX = 12;

// Pixels per inch a PNG file records (its pHYs chunk, in metres), or null.
function pngDpi(file) {
  let b;
  try { b = fs.readFileSync(file); } catch (e) { return null; }
  if (b.length < 33 || b.toString('latin1', 1, 4) !== 'PNG') return null;
  for (let at = 8; at + 12 <= b.length;) {
    const len = b.readUInt32BE(at);
    const type = b.toString('latin1', at + 4, at + 8);
    if (type === 'pHYs' && len >= 9 && b[at + 16] === 1) return b.readUInt32BE(at + 8) * 0.0254;
    if (type === 'IDAT' || type === 'IEND') return null;
    at += 12 + len;
  }
  return null;
}

function die(msg) {
  console.error('site check: ' + msg);
  console.log('site check: 0 passed, 1 failed');
  process.exit(1);
}

if (!fs.existsSync(path.join(siteDir, 'index.html'))) {
  die(`no site at ${siteDir} (run make site first)`);
}

// Raster images published with the site; SVG files are icons, one colour by
// design.
function listImageFiles(dir = siteDir) {
  const found = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const f = path.join(dir, e.name);
    if (e.isDirectory()) found.push(...listImageFiles(f));
    else if (/\.(png|jpe?g|gif|webp)$/i.test(e.name)) found.push(f);
  }
  return found.sort();
}

// What the search check types: the title of the first entry of the site's
// search index, so it must find at least that entry.
function searchQuery() {
  const file = path.join(siteDir, 'search.json');
  if (!fs.existsSync(file)) return null;
  const entry = JSON.parse(fs.readFileSync(file, 'utf8'))
    .find((e) => typeof e.path === 'string' && e.title);
  return entry ? entry.title : null;
}

// Pages: the home page, every reference page and every article, then any
// other page pkgdown wrote at the top level.
function listPages() {
  const pages = ['index.html'];
  for (const sub of ['reference', 'articles']) {
    const dir = path.join(siteDir, sub);
    if (!fs.existsSync(dir)) continue;
    for (const f of fs.readdirSync(dir).sort()) {
      if (f.endsWith('.html')) pages.push(`${sub}/${f}`);
    }
  }
  for (const f of fs.readdirSync(siteDir).sort()) {
    if (f.endsWith('.html') && f !== 'index.html') pages.push(f);
  }
  return pages;
}

// ---- DevTools protocol over --remote-debugging-pipe -----------------------
class Browser {
  constructor() {
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = [];
    this.buf = Buffer.alloc(0);
    this.profile = fs.mkdtempSync(path.join(require('os').tmpdir(), 'site-check-'));
    this.proc = spawn(browser, [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
      '--remote-debugging-pipe', `--user-data-dir=${this.profile}`,
      '--no-first-run', '--no-default-browser-check', '--disable-extensions',
      '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--metrics-recording-only', '--mute-audio',
      // Every host name fails to resolve: the site must stand on its own files.
      '--host-resolver-rules=MAP * ~NOTFOUND',
      // Lets a page read its own figures' pixels from file:// URLs.
      '--allow-file-access-from-files', '--disable-web-security',
      '--hide-scrollbars', 'about:blank',
    ], { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] });
    this.stderr = '';
    this.proc.stderr.on('data', (d) => { this.stderr = (this.stderr + d).slice(-4000); });
    this.proc.on('exit', (code) => {
      if (!this.closing) die(`chromium exited (${code}):\n${this.stderr}`);
    });
    this.out = this.proc.stdio[3];
    this.proc.stdio[4].on('data', (chunk) => this.onData(chunk));
  }

  onData(chunk) {
    this.buf = Buffer.concat([this.buf, chunk]);
    let end;
    while ((end = this.buf.indexOf(0)) >= 0) {
      const msg = JSON.parse(this.buf.subarray(0, end).toString('utf8'));
      this.buf = this.buf.subarray(end + 1);
      if (msg.id && this.pending.has(msg.id)) {
        const { resolve, reject, method } = this.pending.get(msg.id);
        this.pending.delete(msg.id);
        if (msg.error) reject(new Error(`${method}: ${msg.error.message}`));
        else resolve(msg.result);
      } else if (msg.method) {
        for (const l of this.listeners) l(msg);
      }
    }
  }

  send(method, params = {}, sessionId) {
    const id = this.nextId++;
    const msg = { id, method, params };
    if (sessionId) msg.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method });
      this.out.write(JSON.stringify(msg) + '\0');
    });
  }

  on(fn) { this.listeners.push(fn); return () => { this.listeners = this.listeners.filter((l) => l !== fn); }; }

  async close() {
    this.closing = true;
    const exited = new Promise((r) => this.proc.once('exit', r));
    this.send('Browser.close').catch(() => {});
    if (await Promise.race([exited.then(() => true), sleep(5000)]) !== true) {
      this.proc.kill('SIGKILL');
      await exited;
    }
    fs.rmSync(this.profile, { recursive: true, force: true, maxRetries: 3 });
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function withTimeout(promise, ms, what) {
  let t;
  return Promise.race([
    promise.finally(() => clearTimeout(t)),
    new Promise((_, reject) => { t = setTimeout(() => reject(new Error(`timed out ${what}`)), ms); }),
  ]);
}

// Runs in the page once it has loaded: reports every <img> and, for those
// that loaded, whether its pixels are all (nearly) one colour.
const IMAGE_PROBE = `(async () => {
  const out = [];
  for (const img of Array.from(document.images)) {
    if (!img.complete) {
      await new Promise((r) => { img.addEventListener('load', r); img.addEventListener('error', r); setTimeout(r, 5000); });
    }
    const rec = { attr: img.getAttribute('src'), url: img.currentSrc || img.src,
                  naturalWidth: img.naturalWidth, naturalHeight: img.naturalHeight,
                  shownWidth: img.getBoundingClientRect().width };
    if (img.naturalWidth > 0 && img.naturalHeight > 0) {
      try {
        const c = document.createElement('canvas');
        c.width = img.naturalWidth; c.height = img.naturalHeight;
        const ctx = c.getContext('2d');
        ctx.drawImage(img, 0, 0);
        const d = ctx.getImageData(0, 0, c.width, c.height).data;
        const counts = new Map();
        for (let i = 0; i < d.length; i += 4) {
          const k = ((d[i] * 256 + d[i + 1]) * 256 + d[i + 2]) * 256 + d[i + 3];
          counts.set(k, (counts.get(k) || 0) + 1);
        }
        let top = 0;
        for (const v of counts.values()) if (v > top) top = v;
        rec.pixels = d.length / 4;
        rec.offColour = rec.pixels - top;
        rec.colours = counts.size;
      } catch (e) {
        rec.pixelError = String(e);
      }
    }
    out.push(rec);
  }
  return JSON.stringify(out);
})()`;

// Runs in the page once it has loaded: code blocks wider than their box, and
// contents and sidebar columns with nothing in them.
const LAYOUT_PROBE = `(() => {
  const out = [];
  const shown = (el) => {
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden';
  };
  const pres = Array.from(document.querySelectorAll('pre'));
  pres.forEach((pre, i) => {
    if (!shown(pre) || pre.scrollWidth <= pre.clientWidth + 1) return;
    const line = pre.textContent.split('\\n').reduce((a, b) => (b.length > a.length ? b : a), '').trim();
    out.push('code block cut off: <pre> ' + (i + 1) + ' of ' + pres.length + ' is ' + pre.scrollWidth +
      ' px wide in a ' + pre.clientWidth + ' px box (overflow-x: ' + getComputedStyle(pre).overflowX +
      '), longest line "' + line.slice(0, 70) + '"');
  });
  const tocs = new Set(document.querySelectorAll('#toc'));
  for (const h of document.querySelectorAll('h2, h3, h4, h5, h6')) {
    if (/^\\s*on this page\\s*$/i.test(h.textContent)) tocs.add(h.parentElement);
  }
  for (const toc of tocs) {
    if (!shown(toc)) continue;
    const links = toc.querySelectorAll('a[href]');
    if (!links.length) out.push('empty contents: "On this page" lists no headings');
    for (const a of links) {
      const href = a.getAttribute('href');
      if (href.startsWith('#') && !document.getElementById(decodeURIComponent(href.slice(1)))) {
        out.push('contents link to no heading: ' + href);
      }
    }
  }
  for (const aside of document.querySelectorAll('aside')) {
    if (aside.getBoundingClientRect().width > 0 && !aside.innerText.trim() && !aside.querySelector('img')) {
      out.push('empty sidebar column: an <aside> with nothing in it');
    }
  }
  return JSON.stringify(out);
})()`;

// Finds the first visible search box, focuses it and marks the links shown
// before anything is typed; SEARCH_RESULTS then lists the links shown since.
const SEARCH_FOCUS = `(() => {
  const shown = (el) => {
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden';
  };
  const box = Array.from(document.querySelectorAll('input[type=search]')).find(shown);
  if (!box) return false;
  for (const a of document.querySelectorAll('a')) a.dataset.siteCheckShown = shown(a) ? '1' : '';
  box.focus();
  return document.activeElement === box;
})()`;
const SEARCH_RESULTS = `(() => {
  const shown = (el) => {
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden';
  };
  return JSON.stringify(Array.from(document.querySelectorAll('a[href]'))
    .filter((a) => a.dataset.siteCheckShown !== '1' && shown(a)).map((a) => a.href));
})()`;

async function evaluate(br, sessionId, expression, what) {
  const res = await br.send('Runtime.evaluate',
    { expression, awaitPromise: true, returnByValue: true }, sessionId);
  if (res.exceptionDetails) throw new Error(`${what} failed: ${res.exceptionDetails.text}`);
  return res.result.value;
}

// Types the query into the page's search box, if it shows one.
async function checkSearch(br, sessionId, query, problems) {
  if (!(await evaluate(br, sessionId, SEARCH_FOCUS, 'search probe'))) return;
  if (!query) {
    problems.push('search box shown, but the site has no search index (search.json)');
    return;
  }
  await br.send('Input.insertText', { text: query }, sessionId);
  await sleep(500);
  const hits = JSON.parse(await evaluate(br, sessionId, SEARCH_RESULTS, 'search probe'));
  if (!hits.length) {
    problems.push(`search box does not work: typing "${query}" showed no results`);
    return;
  }
  for (const h of hits) {
    if (!/^file:/.test(h)) continue;
    const file = fileURLToPath(h.split('#')[0].split('?')[0]);
    if (!fs.existsSync(file)) problems.push(`search result leads to no file: ${h}`);
  }
}

// Sorts the <img> records of IMAGE_PROBE into problems; returns the site's
// files among them.
function judgeImages(images, problems, external) {
  const files = [];
  for (const img of images) {
    const name = img.attr === null ? '(no src)' : (img.attr === '' ? '(empty src)' : img.attr);
    let file = null;
    if (/^file:/.test(img.url)) file = fileURLToPath(img.url.split('#')[0].split('?')[0]);
    if (file) files.push(file);
    if (!img.attr) {
      problems.push(`broken image: <img> with ${name}`);
    } else if (file && !fs.existsSync(file)) {
      problems.push(`missing image: ${name} (no file ${path.relative(siteDir, file)})`);
    } else if (!img.naturalWidth) {
      if (isExternal(img.url)) external.add(img.url);
      else problems.push(`broken image: ${name} did not decode (naturalWidth 0)`);
    } else if (img.pixelError) {
      problems.push(`could not read the pixels of ${name}: ${img.pixelError}`);
    } else if (img.offColour < BLANK_SHARE * img.pixels) {
      problems.push(`blank figure: ${name} is a single colour ` +
        `(${img.offColour} of ${img.pixels} pixels differ, ${img.colours} colour(s))`);
    } else if (file && img.shownWidth > 0) {
      const dpi = pngDpi(file);
      const textPx = dpi ? (12 / 72) * dpi * img.shownWidth / img.naturalWidth : null;
      if (textPx !== null && textPx < MIN_TEXT_PX) {
        problems.push(`small text: ${name} is shown at ${Math.round(img.shownWidth)} of ` +
          `${img.naturalWidth} pixels, its 12-point text ${textPx.toFixed(1)} pixels high`);
      }
    }
  }
  return files;
}

const isExternal = (u) => /^(https?|wss?):/i.test(u || '');

// Opens an image file that no page shows on its own and judges it like a
// figure on a page.
async function checkImageFile(br, file) {
  const problems = [];
  const { targetId } = await br.send('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await br.send('Target.attachToTarget', { targetId, flatten: true });
  let loaded;
  const loadedP = new Promise((r) => { loaded = r; });
  const off = br.on((msg) => {
    if (msg.sessionId === sessionId && msg.method === 'Page.loadEventFired') loaded();
  });
  try {
    await br.send('Page.enable', {}, sessionId);
    const nav = await br.send('Page.navigate', { url: pathToFileURL(file).href }, sessionId);
    if (nav.errorText) throw new Error(`image file failed to load: ${nav.errorText}`);
    await withTimeout(loadedP, PAGE_TIMEOUT_MS, 'waiting for the image to load');
    const images = JSON.parse(await evaluate(br, sessionId, IMAGE_PROBE, 'image probe'));
    if (!images.length) problems.push('image file did not open as an image');
    // Named by its path in the site rather than its file:// URL.
    for (const img of images) img.attr = path.relative(siteDir, file);
    judgeImages(images, problems, new Set());
  } catch (e) {
    problems.push(String(e.message || e));
  } finally {
    off();
    await br.send('Target.closeTarget', { targetId }).catch(() => {});
  }
  return problems;
}

async function checkPage(br, rel, query) {
  const problems = [];
  const external = new Set();
  const url = pathToFileURL(path.join(siteDir, rel)).href;
  const { targetId } = await br.send('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await br.send('Target.attachToTarget', { targetId, flatten: true });
  const requests = new Map();
  let loaded;
  const loadedP = new Promise((r) => { loaded = r; });

  const off = br.on((msg) => {
    if (msg.sessionId !== sessionId) return;
    const p = msg.params;
    switch (msg.method) {
      case 'Page.loadEventFired': loaded(); break;
      case 'Network.requestWillBeSent':
        requests.set(p.requestId, p.request.url);
        if ((p.type === 'Fetch' || p.type === 'XHR') && /^file:/i.test(p.request.url)) {
          problems.push(`script reads a file with ${p.type === 'XHR' ? 'XMLHttpRequest' : 'fetch()'}, ` +
            `which fails when the site is read from disk: ${p.request.url}`);
        }
        break;
      case 'Network.loadingFailed': {
        const u = requests.get(p.requestId) || '?';
        if (isExternal(u)) external.add(u);
        else if (!p.canceled) problems.push(`resource failed to load (${p.errorText}): ${u}`);
        break;
      }
      case 'Network.responseReceived':
        if (!isExternal(p.response.url) && p.response.status >= 400) {
          problems.push(`resource failed to load (status ${p.response.status}): ${p.response.url}`);
        }
        break;
      case 'Runtime.exceptionThrown': {
        const d = p.exceptionDetails;
        const text = (d.exception && d.exception.description) || d.text;
        problems.push(`JavaScript error: ${text.split('\n')[0]} (${d.url || 'inline'}:${d.lineNumber + 1})`);
        break;
      }
      case 'Runtime.consoleAPICalled':
        if (p.type === 'error' || p.type === 'assert') {
          const text = p.args.map((a) => a.value !== undefined ? String(a.value) : (a.description || a.type)).join(' ');
          problems.push(`console error: ${text}`);
        }
        break;
      case 'Log.entryAdded': {
        const e = p.entry;
        if (e.level !== 'error') break;
        // Failed loads are reported once, through the network events above.
        if (e.source === 'network') break;
        if (isExternal(e.url)) { external.add(e.url); break; }
        problems.push(`console error (${e.source}): ${e.text}${e.url ? ' ' + e.url : ''}`);
        break;
      }
      default: break;
    }
  });

  try {
    await br.send('Page.enable', {}, sessionId);
    await br.send('Runtime.enable', {}, sessionId);
    await br.send('Log.enable', {}, sessionId);
    await br.send('Network.enable', {}, sessionId);
    await br.send('Emulation.setDeviceMetricsOverride',
      { width: 1280, height: 900, deviceScaleFactor: 1, mobile: false }, sessionId);
    const nav = await br.send('Page.navigate', { url }, sessionId);
    if (nav.errorText) {
      problems.push(`page failed to load: ${nav.errorText}`);
    } else {
      await withTimeout(loadedP, PAGE_TIMEOUT_MS, 'waiting for the page to load');
      await sleep(500); // let ready handlers and late requests run
      const images = JSON.parse(await evaluate(br, sessionId, IMAGE_PROBE, 'image probe'));
      judgeImages(images, problems, external).forEach((f) => shownImages.add(f));
      problems.push(...JSON.parse(await evaluate(br, sessionId, LAYOUT_PROBE, 'layout probe')));
      const metrics = await br.send('Page.getLayoutMetrics', {}, sessionId);
      const size = metrics.cssContentSize || metrics.contentSize;
      const shot = await br.send('Page.captureScreenshot', {
        format: 'png', captureBeyondViewport: true,
        clip: { x: 0, y: 0, width: 1280, height: Math.min(Math.ceil(size.height), 16000), scale: 1 },
      }, sessionId);
      const shotFile = path.join(shotsDir, rel.replace(/\.html$/, '').replace(/[\\/]/g, '_') + '.png');
      fs.writeFileSync(shotFile, Buffer.from(shot.data, 'base64'));
      // After the screenshot, which should not show the search results.
      await checkSearch(br, sessionId, query, problems);
    }
  } catch (e) {
    problems.push(String(e.message || e));
  } finally {
    off();
    await br.send('Target.closeTarget', { targetId }).catch(() => {});
  }
  return { problems, external };
}

// Image files of the site shown on some page (judged there).
const shownImages = new Set();

(async () => {
  fs.mkdirSync(shotsDir, { recursive: true });
  const pages = listPages();
  const query = searchQuery();
  const br = new Browser();
  await withTimeout(br.send('Browser.getVersion'), 30000, 'waiting for chromium to start')
    .catch((e) => die(`${e.message}\n${br.stderr}`));
  let passed = 0;
  let failed = 0;
  const externalAll = new Set();
  for (const rel of pages) {
    const { problems, external } = await checkPage(br, rel, query);
    external.forEach((u) => externalAll.add(u));
    if (problems.length) {
      failed++;
      console.log(`FAIL ${rel}`);
      for (const p of [...new Set(problems)]) console.log(`     ${rel}: ${p}`);
    } else {
      passed++;
      console.log(`ok   ${rel}`);
    }
  }
  for (const file of listImageFiles()) {
    if (shownImages.has(file)) continue;
    const rel = path.relative(siteDir, file);
    const problems = await checkImageFile(br, file);
    if (problems.length) {
      failed++;
      console.log(`FAIL ${rel}`);
      for (const p of problems) console.log(`     ${rel}: ${p}`);
    } else {
      passed++;
      console.log(`ok   ${rel} (image file shown on no page)`);
    }
  }
  await br.close();
  if (externalAll.size) {
    console.log(`note: ${externalAll.size} request(s) to other hosts were blocked and not counted, e.g. ${[...externalAll][0]}`);
  }
  console.log(`screenshots in ${path.relative(process.cwd(), shotsDir) || shotsDir}`);
  console.log(`site check: ${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
})().catch((e) => die(String(e.stack || e)));
