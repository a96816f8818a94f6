// The upload page in headless Chromium against the real zavi binary, a
// real redis-server and the real zavi-worker, looked at as a desktop
// (1280x800) and as a touch phone (390x844), each light and dark. In each:
// several files chosen at once, each with its own row, progress and result
// (decoded by the browser, fitted within the worker's largest dimension);
// every copy button, with the clipboard read back; an image pasted from the
// clipboard; files refused in plain words, before sending and by the
// worker; a cancelled wait; a long camera-style name that never makes the
// page scroll sideways at 320 and 390 px; keyboard-only use from the start
// to a copied link; the screenshot tools' uploader file. Every state is
// audited with axe-core and photographed into the run folder.
'use strict';
const fs = require('fs');
const path = require('path');
const {
  base, timeout, check, variants, newVariantContext, watchPage, audit, screenshot, checkNoSidewaysScroll,
  readClipboard, writeFixture, recordRowStates, waitForRowsSeen, rowAt, waitForRowState, checkDoneRow, runWithBrowser,
} = require('./browser_support');
const images = require('./test_images');

const env = process.env;
const maxDimension = Number(env.MAX_DIMENSION);
const work = env.SCREENSHOTS;


// sample.png (96x64) is below the limit and is never enlarged; sample.jpg
// (960x640) is fitted to the limit with its aspect ratio kept; the
// transparent PNG shows the checkerboard behind it.
const chosen = [
  { file: env.SAMPLE_PNG, type: 'image/png', width: 96, height: 64, maxDimension },
  { file: env.SAMPLE_JPEG, type: 'image/jpeg', width: maxDimension, height: Math.round(maxDimension * 640 / 960), maxDimension },
  { file: writeFixture('transparent.png', images.transparentPng(240, 160)), type: 'image/png', width: 240, height: 160, maxDimension },
];

// Refused before sending (nothing goes to the server) and by the worker.
const refusals = [
  { name: 'notes.txt', bytes: Buffer.from('just some words\n'), sent: false, words: 'This file is not an image.' },
  { name: 'empty.png', bytes: Buffer.alloc(0), sent: false, words: 'This file is empty.' },
  { name: 'scan.bmp', bytes: images.bmp(8, 8), sent: false, words: 'BMP images are not accepted.' },
  { name: 'huge.png', bytes: images.hugePng(20000, 20000), sent: false,
    words: 'This image is too large: 20,000 × 20,000 pixels is more than the limit of 100 million pixels.' },
  { name: 'frames.png', bytes: images.animatedPng(5000, 5000, 5), sent: false,
    words: 'This image is too large: 5,000 × 5,000 pixels in 5 frames is more than the limit of 100 million pixels.' },
  { name: 'cut.jpg', bytes: fs.readFileSync(env.SAMPLE_JPEG).subarray(0, 4000), sent: true,
    words: 'This image is damaged or incomplete, so it could not be read.', system: /^corrupt image: / },
];

const longName = 'IMG_20240612_183045123_HDR_PORTRAIT_BURST_0001_COVER_EDITED.jpg';

async function severalAtOnce(page, variant, watch) {
  await recordRowStates(page);
  const answersBefore = watch.answers.length;
  await page.setInputFiles('#file', chosen.map((c) => c.file));
  check(await page.locator('#uploads > li').count() === chosen.length, 'one row per chosen file');
  // Two worker jobs and a delay per task: every row is seen waiting with
  // its bar full, then done.
  await waitForRowsSeen(page, `(states) => states.length === ${chosen.length} && states.includes('waiting') &&
    states.every((s) => ['waiting', 'done', 'uploading', 'queued'].includes(s))`);
  await screenshot(page, `${variant.name}-waiting`);
  const results = [];
  for (let i = 0; i < chosen.length; i++) results.push(await checkDoneRow(page, i, chosen[i], path.basename(chosen[i].file)));
  // The page asked for the JSON answer and took each link from Location.
  const answers = watch.answers.slice(answersBefore);
  check(answers.length === chosen.length && answers.every((a) => a.status === 201 && a.type === 'application/json'),
        'each upload was answered 201 with JSON: ' + JSON.stringify(answers));
  const locations = answers.map((a) => a.location).sort();
  check(JSON.stringify(locations) === JSON.stringify(results.map((r) => r.link).sort()), 'the links shown are the Locations: ' + locations);
  const states = await page.evaluate(() => window.rowStates);
  states.forEach((list, i) => {
    const seen = list.join(' > ');
    check(list[0] === 'checking' && list.indexOf('uploading') > 0 && list.indexOf('waiting') > list.indexOf('uploading') &&
          list[list.length - 1] === 'done', `row ${i} went checking > ... > uploading > waiting > done, got ${seen}`);
  });
  // The first to finish is in view and the keyboard is on its Copy link.
  const first = (await page.evaluate(() => window.finishOrder))[0];
  await page.waitForFunction((i) => {
    const row = document.querySelectorAll('#uploads > li')[i];
    const box = row.getBoundingClientRect();
    return box.top >= 0 && box.top < window.innerHeight;
  }, first);
  const focused = await page.evaluate((i) => {
    const a = document.activeElement;
    return { copy: a && a.getAttribute('data-copy'), row: Array.prototype.indexOf.call(document.querySelectorAll('#uploads > li'), a && a.closest('li.upload')) };
  }, first);
  check(focused.copy === 'link' && focused.row === first, `focus is on the first result's Copy link: ${JSON.stringify(focused)}`);
  const said = await page.textContent('#announcer');
  check(said.includes(' is uploaded. Its link is ready to copy.'), 'the result is announced: ' + said);
  await audit(page, variant.name + ' results');
  await screenshot(page, `${variant.name}-results`);
  return results;
}

async function copyButtons(page, variant) {
  const row = rowAt(page, 0);
  for (const key of ['link', 'markdown', 'html', 'bbcode']) {
    const button = row.locator(`button[data-copy="${key}"]`);
    const widthBefore = (await button.boundingBox()).width;
    await button.click();
    await page.waitForFunction((k) => {
      const b = document.querySelector(`#uploads > li button[data-copy="${k}"]`);
      return b.classList.contains('copied') && b.querySelector('.copy-label').textContent === 'Copied';
    }, key);
    check(await button.isVisible(), `the ${key} confirmation is visible`);
    check((await button.boundingBox()).width === widthBefore, `the ${key} confirmation moves nothing`);
    const expected = await row.locator(`[data-embed="${key}"]`).inputValue();
    const copied = await readClipboard(page);
    check(copied === expected, `Copy ${key} put ${JSON.stringify(expected)} on the clipboard, got ${JSON.stringify(copied)}`);
    if (key === 'markdown') {
      await row.scrollIntoViewIfNeeded();
      await audit(page, variant.name + ' copied');
      await screenshot(page, `${variant.name}-copied`, { fullPage: false });
    }
  }
  // Without the clipboard API (a plain-HTTP host) the button still copies,
  // with the browser's copy command on the selected field.
  await page.evaluate(() => Object.defineProperty(navigator, 'clipboard', { value: undefined, configurable: true }));
  await row.locator('button[data-copy="link"]').click();
  await page.waitForFunction(() => document.querySelector('#uploads > li button[data-copy="link"]').classList.contains('copied'));
  const copied = await page.evaluate(() => {
    delete navigator.clipboard;
    return navigator.clipboard.readText();
  });
  check(copied === await row.locator('[data-embed="link"]').inputValue(), 'the fallback copied the link: ' + copied);
}

async function paste(page, variant) {
  const before = await page.locator('#uploads > li').count();
  const png = fs.readFileSync(env.SAMPLE_PNG).toString('base64');
  await page.evaluate(async (b64) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    await navigator.clipboard.write([new ClipboardItem({ 'image/png': new Blob([bytes], { type: 'image/png' }) })]);
  }, png);
  await page.locator('h1').click();
  await page.keyboard.press('Control+V');
  await page.waitForFunction((n) => document.querySelectorAll('#uploads > li').length === n + 1, before);
  const name = await rowAt(page, before).locator('.upload-name .visually-hidden').textContent();
  check(/^Pasted image \d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d\.png$/.test(name), 'a pasted image is named by its time: ' + name);
  await checkDoneRow(page, before, chosen[0], 'the pasted image');
  await rowAt(page, before).scrollIntoViewIfNeeded();
  await screenshot(page, `${variant.name}-pasted`, { fullPage: false });
}

async function refused(page, variant, watch) {
  const before = await page.locator('#uploads > li').count();
  const sentBefore = watch.uploads;
  const files = refusals.map((r) => writeFixture(r.name, r.bytes));
  await page.setInputFiles('#file', files);
  for (let i = 0; i < refusals.length; i++) {
    const refusal = refusals[i];
    const index = before + i;
    await waitForRowState(page, index, ['refused', 'failed']);
    const row = rowAt(page, index);
    const state = await row.getAttribute('data-state');
    check(state === (refusal.sent ? 'failed' : 'refused'), `${refusal.name}: ${refusal.sent ? 'refused by the worker' : 'refused before sending'}, got ${state}`);
    const words = await row.locator('.error-words').textContent();
    check(words === refusal.words, `${refusal.name} in plain words: ${JSON.stringify(words)}`);
    const details = row.locator('details');
    check(!(await details.evaluate((d) => d.open)), `${refusal.name}: the system's text waits behind Details`);
    await details.locator('summary').click();
    const system = await details.locator('li').allTextContents();
    if (refusal.system) {
      check(system.some((s) => refusal.system.test(s)), `${refusal.name}: the worker's own text is there: ${system}`);
      check((await details.textContent()).includes('HTTP status 422.'), `${refusal.name}: the worker's refusal came as 422`);
    }
    else check(system[0] === 'Checked in this browser; the file was not sent.', `${refusal.name}: says it was not sent: ${system}`);
    console.log(`${variant.name}: ${refusal.name} refused: ${words} [${system.join(' | ')}]`);
  }
  check(watch.uploads - sentBefore === refusals.filter((r) => r.sent).length,
        `only the files the page cannot judge are sent (${watch.uploads - sentBefore})`);
  await rowAt(page, before).evaluate((row) => row.scrollIntoView({ block: 'start' }));
  await audit(page, variant.name + ' refused');
  await screenshot(page, `${variant.name}-refused`, { fullPage: false });
}

async function cancelled(page, variant) {
  const index = await page.locator('#uploads > li').count();
  await page.setInputFiles('#file', env.SAMPLE_PNG);
  await waitForRowState(page, index, ['waiting']);
  const row = rowAt(page, index);
  const line = await row.locator('.upload-state').textContent();
  check(/^Sent\. Being processed… \d+ s$/.test(line), 'the wait shows how long it has waited: ' + line);
  await row.locator('.upload-cancel').click();
  await waitForRowState(page, index, ['cancelled']);
  check((await row.locator('.note-words').textContent()) === 'Cancelled.', 'the row says it was cancelled');
  const advice = await row.locator('.error-advice').textContent();
  check(advice.includes('may still be made'), 'a cancelled wait says the image may still be made: ' + advice);
  check(await page.evaluate(() => document.activeElement && document.activeElement.classList.contains('upload-retry')),
        'the keyboard moves on to Try again');
  await row.scrollIntoViewIfNeeded();
  await audit(page, variant.name + ' cancelled');
  await screenshot(page, `${variant.name}-cancelled`, { fullPage: false });
}

async function longFileName(page, variant) {
  const index = await page.locator('#uploads > li').count();
  await page.setInputFiles('#file', writeFixture(longName, fs.readFileSync(env.SAMPLE_JPEG)));
  await checkDoneRow(page, index, chosen[1], 'the long-named JPEG');
  const row = rowAt(page, index);
  const shown = await row.locator('.upload-name [aria-hidden="true"]').textContent();
  check(shown.length < longName.length && shown.includes('…') && shown.endsWith('_EDITED.jpg'),
        'a long name is shortened in the middle: ' + shown);
  check((await row.locator('.upload-name').getAttribute('title')) === longName, 'the full name is the tooltip');
  await checkNoSidewaysScroll(page, `${variant.name} at its own width`);
  if (variant.touch) {
    for (const width of [320, 390]) {
      await page.setViewportSize({ width, height: variant.viewport.height });
      await checkNoSidewaysScroll(page, `${variant.name} at ${width} px`);
      await row.scrollIntoViewIfNeeded();
      await screenshot(page, `${variant.name}-long-name-${width}`, { fullPage: false });
    }
    await audit(page, variant.name + ' long name at 390 px');
  } else {
    await row.scrollIntoViewIfNeeded();
    await screenshot(page, `${variant.name}-long-name`, { fullPage: false });
  }
}

// From the top of a fresh page with the keyboard alone: Tab to the chooser,
// open it, pick a file, and copy the link that focus lands on.
async function keyboardOnly(context, variant) {
  const page = await context.newPage();
  page.setDefaultTimeout(timeout);
  const watch = watchPage(page);
  // Listening from the start lets Playwright take over the chooser before
  // the key that opens it is pressed.
  const chooserOpened = page.waitForEvent('filechooser');
  await page.goto(base + '/');
  let tabs = 0;
  while (!(await page.evaluate(() => document.activeElement && document.activeElement.id === 'file'))) {
    check(++tabs <= 3, 'the file chooser is among the first three Tab stops');
    await page.keyboard.press('Tab');
  }
  const ring = await page.evaluate(() => getComputedStyle(document.getElementById('drop-zone')).outlineStyle);
  check(ring === 'solid', 'the drop zone shows the focus ring: ' + ring);
  await screenshot(page, `${variant.name}-keyboard-focus`, { fullPage: false });
  await page.keyboard.press('Enter');
  const chooser = await chooserOpened;
  check(chooser.isMultiple(), 'the chooser takes several files');
  await chooser.setFiles(env.SAMPLE_PNG);
  const { link } = await checkDoneRow(page, 0, chosen[0], 'the keyboard upload');
  await page.waitForFunction(() => document.activeElement && document.activeElement.getAttribute('data-copy') === 'link');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.activeElement.classList.contains('copied'));
  check((await readClipboard(page)) === link, 'Enter on the focused button copied the link');
  await screenshot(page, `${variant.name}-keyboard-copied`, { fullPage: false });
  watch.checkClean();
  await page.close();
}

async function uploaderFile(page) {
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#uploader-link')]);
  check(download.suggestedFilename() === '127.0.0.1.sxcu', 'the uploader file is named for the host: ' + download.suggestedFilename());
  const config = JSON.parse(fs.readFileSync(await download.path(), 'utf8'));
  const expected = {
    DestinationType: 'ImageUploader', RequestMethod: 'POST', RequestURL: base + '/upload', Body: 'MultipartFormData',
    FileFormName: 'file', URL: base + '/i/{json:id}', ErrorMessage: '{json:errors[0]}',
  };
  Object.keys(expected).forEach((key) => check(config[key] === expected[key], `uploader ${key}: ${config[key]}`));
  check(config.Headers && config.Headers.Accept === 'application/json', 'the uploader asks for the JSON answer');
  fs.writeFileSync(path.join(work, 'downloaded.sxcu'), JSON.stringify(config, null, 2));

  // Upload the way a screenshot tool reads the file: the request it names,
  // the link built from the answer, the error message taken from it.
  const send = async (name, bytes) => {
    const form = new FormData();
    form.append(config.FileFormName, new Blob([bytes]), name);
    const response = await fetch(config.RequestURL, { method: config.RequestMethod, headers: config.Headers, body: form });
    return { ok: response.ok, answer: await response.json() };
  };
  const fill = (template, answer) => template.replace(/\{json:([a-z]+)(?:\[(\d+)\])?\}/g,
    (_, key, index) => (index === undefined ? answer[key] : answer[key][Number(index)]));
  const uploaded = await send('screenshot.png', fs.readFileSync(env.SAMPLE_PNG));
  check(uploaded.ok, 'the uploader file\'s request works: ' + JSON.stringify(uploaded.answer));
  const image = await fetch(fill(config.URL, uploaded.answer));
  check(image.status === 200 && image.headers.get('content-type') === 'image/png', 'the link it builds serves the image');
  const refused = await send('notes.txt', Buffer.from('just some words\n'));
  check(!refused.ok && /^not an image: /.test(fill(config.ErrorMessage, refused.answer)),
        'its error message is the worker\'s: ' + fill(config.ErrorMessage, refused.answer));
}

runWithBrowser(async (browser) => {
  check(maxDimension > 0, 'MAX_DIMENSION is set');
  for (const variant of variants) {
    const context = await newVariantContext(browser, variant);
    const page = await context.newPage();
    page.setDefaultTimeout(timeout);
    const watch = watchPage(page);
    await page.goto(base + '/');
    check((await page.title()) === 'Upload an image', 'page title');
    const rulesText = await page.textContent('#rules');
    const pageRules = JSON.parse(await page.textContent('#upload-rules'));
    pageRules.formats.concat(pageRules.refused).forEach((f) => check(rulesText.includes(f.name), 'the formats are shown: ' + f.name));
    check(rulesText.includes('100 million pixels') && rulesText.includes('2,048 × 2,048'), 'the limits are shown: ' + rulesText);
    const hint = page.locator('#drop-hint');
    check((await hint.isVisible()) === !variant.touch, `"drop" is offered only where dropping is possible (${variant.name})`);
    await audit(page, variant.name + ' start');
    await screenshot(page, `${variant.name}-start`);

    await severalAtOnce(page, variant, watch);
    await copyButtons(page, variant);
    await paste(page, variant);
    await refused(page, variant, watch);
    await cancelled(page, variant);
    await longFileName(page, variant);
    if (variant.name === 'desktop-light') await uploaderFile(page);
    watch.checkClean();
    await page.close();

    await keyboardOnly(context, variant);
    await context.close();
    console.log(`${variant.name}: passed`);
  }
  console.log('browser test with the real worker passed, screenshots in ' + work);
});
