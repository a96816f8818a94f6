// What both browser tests share: the check helper, the headless Chromium
// launch (Debian's chromium via executablePath, no network beyond
// loopback), the four ways the page is looked at (desktop and phone, light
// and dark), the accessibility audit (axe-core), screenshots, a watch on
// what the page asks the server for, and the exit status on failure.
'use strict';
const fs = require('fs');
const path = require('path');
const { chromium } = require('playwright-core');
const { AxeBuilder } = require('@axe-core/playwright');

const base = 'http://127.0.0.1:8080';
const timeout = 20000;
const idPattern = /^[A-Za-z0-9_-]{6}$/;

function check(condition, message) {
  if (!condition) throw new Error('check failed: ' + message);
}

// The phone is a touch-only device: no drop wording is expected there.
// BROWSER_VARIANTS=phone-dark,... narrows a run down while working on one.
const allVariants = [
  { name: 'desktop-light', viewport: { width: 1280, height: 800 }, colorScheme: 'light', touch: false },
  { name: 'desktop-dark', viewport: { width: 1280, height: 800 }, colorScheme: 'dark', touch: false },
  { name: 'phone-light', viewport: { width: 390, height: 844 }, colorScheme: 'light', touch: true },
  { name: 'phone-dark', viewport: { width: 390, height: 844 }, colorScheme: 'dark', touch: true },
];
const variants = process.env.BROWSER_VARIANTS
  ? allVariants.filter((v) => process.env.BROWSER_VARIANTS.split(',').indexOf(v.name) >= 0)
  : allVariants;

// A browser context for one variant, allowed to use the clipboard so the
// test can read what the copy buttons put there.
async function newVariantContext(browser, variant, options) {
  return browser.newContext(Object.assign({
    viewport: variant.viewport,
    colorScheme: variant.colorScheme,
    hasTouch: variant.touch,
    isMobile: variant.touch,
    permissions: ['clipboard-read', 'clipboard-write'],
    acceptDownloads: true,
  }, options || {}));
}

// Collects what should never happen on the page: script errors, and
// answers of 400 or more to anything but the uploads themselves; counts
// the uploads sent and keeps their answers' status, type and Location.
function watchPage(page) {
  const watch = { errors: [], failedLoads: [], uploads: 0, answers: [] };
  page.on('pageerror', (e) => watch.errors.push(String(e)));
  page.on('request', (request) => {
    if (request.method() === 'POST' && new URL(request.url()).pathname === '/upload') watch.uploads += 1;
  });
  page.on('response', (response) => {
    const url = new URL(response.url());
    if (url.pathname === '/upload') {
      const headers = response.headers();
      watch.answers.push({ status: response.status(), type: headers['content-type'], location: headers['location'] });
    } else if (response.status() >= 400) {
      watch.failedLoads.push(response.status() + ' ' + url.pathname);
    }
  });
  watch.checkClean = () => {
    check(watch.errors.length === 0, 'no script errors: ' + watch.errors.join('; '));
    check(watch.failedLoads.length === 0, 'nothing the page loads fails (favicon included): ' + watch.failedLoads.join(', '));
  };
  return watch;
}

// Runs axe-core over the whole page (WCAG 2.2 A and AA and axe's best
// practices) and fails with every violation listed.
async function audit(page, state) {
  const results = await new AxeBuilder({ page })
    .withTags(['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa', 'best-practice'])
    .analyze();
  const found = results.violations.map((v) => v.id + ' (' + v.impact + '): ' + v.help + ' at ' +
    v.nodes.map((n) => n.target.join(' ')).join(', '));
  check(found.length === 0, 'accessibility audit of "' + state + '":\n  ' + found.join('\n  '));
  console.log(`audit of "${state}": ${results.passes.length} rules pass, none violated (axe-core ${results.testEngine.version})`);
  return results.passes.length;
}

// The whole page, or with { fullPage: false } what is in the window. On an
// emulated touch device Chromium drops the touch emulation while it takes
// a whole-page picture, so the page would be photographed as a desktop's;
// there the window is made as tall as the page instead.
async function screenshot(page, name, options) {
  const file = path.join(process.env.SCREENSHOTS, name + '.png');
  const settings = Object.assign({ path: file, fullPage: true, animations: 'disabled', caret: 'hide' }, options || {});
  const touch = await page.evaluate(() => matchMedia('(pointer: coarse)').matches);
  if (!settings.fullPage || !touch) {
    await page.screenshot(settings);
    return file;
  }
  const windowSize = page.viewportSize();
  const scrollY = await page.evaluate(() => window.scrollY);
  const height = await page.evaluate(() => document.documentElement.scrollHeight);
  await page.setViewportSize({ width: windowSize.width, height: Math.max(height, windowSize.height) });
  await page.screenshot(Object.assign(settings, { fullPage: false }));
  await page.setViewportSize(windowSize);
  await page.evaluate((y) => window.scrollTo(0, y), scrollY);
  return file;
}

// The page must never scroll sideways.
async function checkNoSidewaysScroll(page, what) {
  const sizes = await page.evaluate(() => {
    const clientWidth = document.documentElement.clientWidth;
    // The deepest elements that reach past the window's right edge.
    const wide = Array.from(document.querySelectorAll('body *')).filter((e) => {
      const box = e.getBoundingClientRect();
      return box.width > 0 && box.right > clientWidth + 0.5 &&
        !Array.from(e.children).some((c) => c.getBoundingClientRect().right > clientWidth + 0.5);
    }).slice(0, 5).map((e) => e.tagName.toLowerCase() + (e.className ? '.' + String(e.className).split(' ').join('.') : '') +
      ' right=' + Math.round(e.getBoundingClientRect().right));
    return { scrollWidth: document.documentElement.scrollWidth, clientWidth, bodyScrollWidth: document.body.scrollWidth, wide };
  });
  check(sizes.scrollWidth <= sizes.clientWidth && sizes.bodyScrollWidth <= sizes.clientWidth,
        `${what}: the page is ${sizes.scrollWidth} px wide in a ${sizes.clientWidth} px window: ${sizes.wide.join(', ')}`);
}

// What the clipboard holds, read in the page (the context may read it).
async function readClipboard(page) {
  return page.evaluate(() => navigator.clipboard.readText());
}

// Writes a file for the test to upload into the run folder.
function writeFixture(name, bytes) {
  const file = path.join(process.env.SCREENSHOTS, 'files', name);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, bytes);
  return file;
}

// Records every row's states in order as the page moves them, so the test
// sees each row's progress even when a state lasts a moment only.
async function recordRowStates(page) {
  await page.evaluate(() => {
    window.rowStates = [];
    window.finishOrder = [];
    window.rowSnapshots = [];
    const list = document.getElementById('uploads');
    const push = (row, state) => {
      if (row.parentNode !== list) return;
      const index = Array.prototype.indexOf.call(row.parentNode.children, row);
      const states = window.rowStates[index] || (window.rowStates[index] = []);
      if (state && states[states.length - 1] !== state) states.push(state);
      if (state === 'done' && window.finishOrder.indexOf(index) < 0) window.finishOrder.push(index);
    };
    // A batch of records may hold several changes of one row: each
    // record's old value is the state it had before that change, so every
    // state is kept, however briefly it lasted.
    new MutationObserver((records) => {
      const touched = new Set();
      records.forEach((r) => {
        if (r.type === 'attributes') {
          push(r.target, r.oldValue);
          touched.add(r.target);
        }
        r.addedNodes.forEach((n) => { if (n.classList && n.classList.contains('upload')) touched.add(n); });
      });
      touched.forEach((row) => push(row, row.getAttribute('data-state')));
      window.rowSnapshots.push(Array.from(list.children, (r) => r.getAttribute('data-state')));
    }).observe(list, { subtree: true, childList: true, attributes: true, attributeOldValue: true, attributeFilter: ['data-state'] });
  });
}

// Waits until the rows were once, all together, in states that `test`
// accepts (a list of the rows' states). Looks at what the recorder saw
// (recordRowStates), so a moment shorter than a poll is not missed.
async function waitForRowsSeen(page, test) {
  await page.waitForFunction(`window.rowSnapshots.some(${test})`);
}

const rowAt = (page, index) => page.locator('#uploads > li').nth(index);

// Polled on a timer, not on animation frames: on a loaded machine frames
// can stall for longer than a state lasts (a real worker's wait is a second
// or two), while the page's own events and timers still run.
async function waitForRowState(page, index, states) {
  await page.waitForFunction(([i, wanted]) => {
    const row = document.querySelectorAll('#uploads > li')[i];
    return row && wanted.indexOf(row.getAttribute('data-state')) >= 0;
  }, [index, states], { polling: 50 });
}

// Checks a finished row: the processed image from /i/ + Id, its size, the
// type it is served as, the public link (`expected.link`, when given,
// else one on an http(s) origin ending in /i/ + Id) and the four embed
// codes. Answers the Id and the link.
async function checkDoneRow(page, index, expected, what) {
  await waitForRowState(page, index, ['done']);
  const row = rowAt(page, index);
  await page.waitForFunction((i) => {
    const img = document.querySelectorAll('#uploads > li')[i].querySelector('.upload-result-image');
    return img && img.complete && img.naturalWidth > 0;
  }, index);
  const shown = await row.evaluate((li) => {
    const img = li.querySelector('.upload-result-image');
    const field = (key) => li.querySelector(`[data-embed="${key}"]`).value;
    return {
      width: img.naturalWidth, height: img.naturalHeight, src: img.getAttribute('src'),
      background: getComputedStyle(img).backgroundImage, preview: !!li.querySelector('.upload-preview'),
      href: li.querySelector('.result-line a').getAttribute('href'),
      link: field('link'), markdown: field('markdown'), html: field('html'), bbcode: field('bbcode'),
      name: li.querySelector('.upload-name .visually-hidden').textContent,
    };
  });
  check(shown.width === expected.width && shown.height === expected.height,
        `${what} is shown at ${expected.width}x${expected.height}, got ${shown.width}x${shown.height}`);
  if (expected.maxDimension) {
    check(Math.max(shown.width, shown.height) <= expected.maxDimension, `${what} fits within ${expected.maxDimension}`);
  }
  const id = shown.src.replace(/^\/i\//, '');
  check(idPattern.test(id), `${what}: the image comes from /i/ + a 6-character Id, got ${shown.src}`);
  if (expected.link) check(shown.href === expected.link, `${what}: the link is ${expected.link}, got ${shown.href}`);
  else check(/^https?:\/\/[^/]+\/i\//.test(shown.href) && shown.href.endsWith('/i/' + id), `${what}: the public link names the Id: ${shown.href}`);
  check(shown.link === shown.href, `${what}: the link field holds the link`);
  const alt = shown.name.replace(/\.[^.]*$/, '');
  check(shown.markdown === `![${alt}](${shown.href})`, `${what}: Markdown ${shown.markdown}`);
  check(shown.html === `<img src="${shown.href}" alt="${alt}">`, `${what}: HTML ${shown.html}`);
  check(shown.bbcode === `[img]${shown.href}[/img]`, `${what}: BBCode ${shown.bbcode}`);
  check(/conic-gradient/.test(shown.background), `${what}: a checkerboard is behind the image`);
  check(!shown.preview, `${what}: the chosen file's preview gave way to the result`);
  const served = await page.evaluate(async (src) => (await fetch(src)).headers.get('content-type'), shown.src);
  check(served === expected.type, `${what} is served as ${expected.type}, got ${served}`);
  return { id, link: shown.href };
}

// Opens a browser, passes it to `body`, and closes it however body ends.
// Exits the process with 1 and the stack on any failure.
function runWithBrowser(body) {
  (async () => {
    const browser = await chromium.launch({
      executablePath: process.env.CHROMIUM,
      headless: true,
      args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
             '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    try {
      await body(browser);
    } finally {
      await browser.close();
    }
  })().catch((e) => {
    console.error(e && e.stack ? e.stack : e);
    process.exit(1);
  });
}

module.exports = {
  base, timeout, idPattern, check, variants, newVariantContext, watchPage, audit, screenshot, checkNoSidewaysScroll,
  readClipboard, writeFixture, recordRowStates, waitForRowsSeen, rowAt, waitForRowState, checkDoneRow, runWithBrowser,
};
