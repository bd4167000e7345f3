#!/usr/bin/env node
// Opens every page of the built pkgdown site in headless Chromium and fails
// when a page is broken:
//   - a JavaScript exception or console error,
//   - a resource of the site itself (file:// URL) that fails to load,
//   - an <img> that is missing or broken (empty src, src file absent,
//     naturalWidth 0),
//   - a figure that is blank (every pixel nearly one colour).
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

function die(msg) {
  console.error('site check: ' + msg);
  console.log('site check: 0 passed, 1 failed');
  process.exit(1);
}

if (!fs.existsSync(path.join(siteDir, 'index.html'))) {
  die(`no site at ${siteDir} (run make site first)`);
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
                  naturalWidth: img.naturalWidth, naturalHeight: img.naturalHeight };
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

async function checkPage(br, rel) {
  const problems = [];
  const external = new Set();
  const url = pathToFileURL(path.join(siteDir, rel)).href;
  const { targetId } = await br.send('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await br.send('Target.attachToTarget', { targetId, flatten: true });
  const requests = new Map();
  let loaded;
  const loadedP = new Promise((r) => { loaded = r; });

  const isExternal = (u) => /^(https?|wss?):/i.test(u || '');
  const off = br.on((msg) => {
    if (msg.sessionId !== sessionId) return;
    const p = msg.params;
    switch (msg.method) {
      case 'Page.loadEventFired': loaded(); break;
      case 'Network.requestWillBeSent': requests.set(p.requestId, p.request.url); break;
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
      const res = await br.send('Runtime.evaluate',
        { expression: IMAGE_PROBE, awaitPromise: true, returnByValue: true }, sessionId);
      if (res.exceptionDetails) throw new Error('image probe failed: ' + res.exceptionDetails.text);
      for (const img of JSON.parse(res.result.value)) {
        const name = img.attr === null ? '(no src)' : (img.attr === '' ? '(empty src)' : img.attr);
        let file = null;
        if (/^file:/.test(img.url)) file = fileURLToPath(img.url.split('#')[0].split('?')[0]);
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
        }
      }
      const metrics = await br.send('Page.getLayoutMetrics', {}, sessionId);
      const size = metrics.cssContentSize || metrics.contentSize;
      const shot = await br.send('Page.captureScreenshot', {
        format: 'png', captureBeyondViewport: true,
        clip: { x: 0, y: 0, width: 1280, height: Math.min(Math.ceil(size.height), 16000), scale: 1 },
      }, sessionId);
      const shotFile = path.join(shotsDir, rel.replace(/\.html$/, '').replace(/[\\/]/g, '_') + '.png');
      fs.writeFileSync(shotFile, Buffer.from(shot.data, 'base64'));
    }
  } catch (e) {
    problems.push(String(e.message || e));
  } finally {
    off();
    await br.send('Target.closeTarget', { targetId }).catch(() => {});
  }
  return { problems, external };
}

(async () => {
  fs.mkdirSync(shotsDir, { recursive: true });
  const pages = listPages();
  const br = new Browser();
  await withTimeout(br.send('Browser.getVersion'), 30000, 'waiting for chromium to start')
    .catch((e) => die(`${e.message}\n${br.stderr}`));
  let passed = 0;
  let failed = 0;
  const externalAll = new Set();
  for (const rel of pages) {
    const { problems, external } = await checkPage(br, rel);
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
  await br.close();
  if (externalAll.size) {
    console.log(`note: ${externalAll.size} request(s) to other hosts were blocked and not counted, e.g. ${[...externalAll][0]}`);
  }
  console.log(`screenshots in ${path.relative(process.cwd(), shotsDir) || shotsDir}`);
  console.log(`site check: ${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
})().catch((e) => die(String(e.stack || e)));
