// The upload page in headless Chromium against the real zavi binary, a
// real redis-server and a fake backend that holds each task until the test
// releases it, so the page can be seen while uploads wait: four images
// dropped at once go up three at a time, each row with its own progress
// and its own time waited, each answered 201 with JSON; a wait past the
// page's limit says the image may still appear later, and can be
// cancelled; the backend's refusal (422) in plain words with its own text
// beneath. Then the answers this run cannot bring about (503, 500, 400,
// 502, the front end's result time-out, after which the row turns into the
// image when it appears), and Try again. At desktop and phone sizes, light
// and dark, each state audited with axe-core and photographed; and the
// plain form without JavaScript.
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const {
  base, timeout, check, variants, newVariantContext, watchPage, audit, screenshot, writeFixture,
  recordRowStates, rowAt, waitForRowState, checkDoneRow, runWithBrowser,
} = require('./browser_support');

const env = process.env;
const png = { type: 'image/png', width: 96, height: 64 };
const gif = path.join(__dirname, '..', 'fixtures', 'images', 'img-16.gif');

// Lets the fake backend finish the next `count` tasks it takes.
function releaseBackend(count) {
  for (let i = 0; i < (count || 1); i++) execFileSync('redis-cli', ['-p', env.REDIS_PORT, 'RPUSH', env.GO_KEY, '1']);
}

const rowCount = (page) => page.locator('#uploads > li').count();
const rowStates = (page) => page.$$eval('#uploads > li', (rows) => rows.map((r) => r.getAttribute('data-state')));

// Drops files onto the drop zone the way a browser does: dragenter,
// dragover, then drop, with the files in the DataTransfer.
async function dropFiles(page, files, variant) {
  const transfer = await page.evaluateHandle((list) => {
    const data = new DataTransfer();
    list.forEach((f) => data.items.add(new File([Uint8Array.from(atob(f.bytes), (c) => c.charCodeAt(0))], f.name, { type: f.type })));
    return data;
  }, files.map((f) => ({ name: f.name, type: f.type, bytes: f.bytes.toString('base64') })));
  await page.dispatchEvent('#drop-zone', 'dragenter', { dataTransfer: transfer });
  await page.dispatchEvent('#drop-zone', 'dragover', { dataTransfer: transfer });
  check(await page.evaluate(() => document.body.classList.contains('dragging')), 'the drop zone lights up while files are dragged over');
  if (!variant.touch) await screenshot(page, `${variant.name}-dragging`, { fullPage: false });
  await page.dispatchEvent('#drop-zone', 'drop', { dataTransfer: transfer });
  check(!(await page.evaluate(() => document.body.classList.contains('dragging'))), 'the drop zone is plain again after the drop');
}

// Four dropped at once: three go up, the fourth waits for its turn; each
// row shows its own bar and the time it has waited.
async function droppedFour(page, variant, watch) {
  await recordRowStates(page);
  const sample = fs.readFileSync(env.SAMPLE_PNG);
  const files = [1, 2, 3, 4].map((n) => ({ name: `photo-${n}.png`, type: 'image/png', bytes: sample }));
  const sentBefore = watch.uploads;
  await dropFiles(page, files, variant);
  await page.waitForFunction(() => {
    const states = Array.from(document.querySelectorAll('#uploads > li'), (r) => r.getAttribute('data-state'));
    return states.filter((s) => s === 'waiting').length === 3 && states.filter((s) => s === 'queued').length === 1;
  });
  check(watch.uploads - sentBefore === 3, `three uploads at a time, ${watch.uploads - sentBefore} sent`);
  const queued = (await rowStates(page)).indexOf('queued');
  check((await rowAt(page, queued).locator('.upload-state').textContent()) === 'Waiting for its turn…', 'the fourth waits for its turn');
  await page.clock.fastForward(5000);
  const rows = await page.$$eval('#uploads > li', (list) => list.map((r) => ({
    state: r.getAttribute('data-state'), progress: r.querySelector('progress').value, line: r.querySelector('.upload-state').textContent,
  })));
  rows.filter((r) => r.state === 'waiting').forEach((r, i) => {
    check(r.progress === 100, `row ${i}: its own bar is full once its file is sent`);
    const seconds = Number((/^Sent\. Being processed… (\d+) s$/.exec(r.line) || [])[1]);
    check(seconds >= 5 && seconds < 30, `row ${i}: shows how long it has waited: ${r.line}`);
  });
  await audit(page, variant.name + ' three waiting, one queued');
  await screenshot(page, `${variant.name}-held`);

  releaseBackend(1);
  await page.waitForFunction((q) => {
    const rows = document.querySelectorAll('#uploads > li');
    return Array.from(rows).filter((r) => r.getAttribute('data-state') === 'done').length === 1 &&
      rows[q].getAttribute('data-state') !== 'queued';
  }, queued);
  check(watch.uploads - sentBefore === 4, 'the fourth goes up when one is done');
  releaseBackend(3);
  for (let i = 0; i < files.length; i++) await checkDoneRow(page, i, png, files[i].name);
  const answers = watch.answers.slice(-4);
  check(answers.every((a) => a.status === 201 && a.type === 'application/json' && /\/i\/[A-Za-z0-9_-]{6}$/.test(a.location)),
        'each upload was answered 201 with JSON and a Location: ' + JSON.stringify(answers));
  const states = await page.evaluate(() => window.rowStates);
  states.forEach((list, i) => check(list.indexOf('uploading') > 0 && list.indexOf('waiting') > list.indexOf('uploading') &&
    list[list.length - 1] === 'done', `row ${i} went through uploading and waiting to done: ${list.join(' > ')}`));
  check(states[queued].indexOf('queued') >= 0 && states[queued].indexOf('queued') < states[queued].indexOf('uploading'),
        'the fourth was queued before it went up');
  await screenshot(page, `${variant.name}-dropped-done`);
}

// A wait past the page's own limit: the row says the image may still
// appear later and that its link will show here; then it is cancelled.
async function slowThenCancelled(page, variant) {
  const index = await rowCount(page);
  await page.setInputFiles('#file', env.SAMPLE_PNG);
  await waitForRowState(page, index, ['waiting']);
  const limit = JSON.parse(await page.textContent('#upload-rules')).slowAfterSeconds;
  await page.clock.fastForward((limit + 1) * 1000);
  await waitForRowState(page, index, ['slow']);
  const row = rowAt(page, index);
  const line = await row.locator('.upload-state').textContent();
  check(line.startsWith(`Still being processed after ${limit + 1} s.`) && line.includes('the image may still appear later') &&
        line.includes('its link will show here'), 'past the limit the row says what may happen: ' + line);
  check(await row.locator('.upload-cancel').isVisible(), 'a slow wait can still be cancelled');
  await row.scrollIntoViewIfNeeded();
  await audit(page, variant.name + ' slow');
  await screenshot(page, `${variant.name}-slow`, { fullPage: false });

  await row.locator('.upload-cancel').focus();
  await page.keyboard.press('Enter');
  await waitForRowState(page, index, ['cancelled']);
  check((await row.locator('.note-words').textContent()) === 'Cancelled.', 'the row says it was cancelled');
  check((await row.locator('.error-advice').textContent()).includes('the image may still be made'), 'a sent file may still be made');
  check(await page.evaluate(() => document.activeElement.classList.contains('upload-retry')), 'the keyboard lands on Try again');
  await audit(page, variant.name + ' cancelled');
  await screenshot(page, `${variant.name}-cancelled`, { fullPage: false });
  releaseBackend(1);  // the task of the cancelled upload
}

async function refusedByBackend(page, variant) {
  const index = await rowCount(page);
  await page.setInputFiles('#file', gif);
  await waitForRowState(page, index, ['waiting']);
  releaseBackend(1);
  await waitForRowState(page, index, ['failed']);
  const row = rowAt(page, index);
  check((await row.locator('.error-words').textContent()) === 'The image could not be processed.', 'an unknown reason in plain words');
  await row.locator('summary').click();
  const system = await row.locator('details li').allTextContents();
  check(system.length === 1 && system[0] === 'not a PNG image: image/gif', 'the backend\'s own text beneath: ' + system);
  check((await row.locator('details').textContent()).includes('HTTP status 422.'), 'the refusal came as 422');
  await row.scrollIntoViewIfNeeded();
  await audit(page, variant.name + ' refused by the backend');
  await screenshot(page, `${variant.name}-backend-refused`, { fullPage: false });
}

// The upload route's answers that this run cannot bring about (Redis gone,
// storage failing, a broken form, an unreadable result, the front end's
// result time-out) are served by Playwright in place of the front end; the
// page reads them as it reads the real ones (201 and 422 above), by
// Content-Type. When no answer is lined up the request goes through.
async function otherAnswers(page, variant) {
  const answers = [];
  const accepts = [];
  await page.route(base + '/upload', (route) => {
    accepts.push(route.request().headers()['accept'] || '');
    if (answers.length) route.fulfill(answers.shift());
    else route.continue();
  });
  const json = (status, body) => ({ status, contentType: 'application/json', body: JSON.stringify(body) });

  // The start of an HEIC photo: this page takes it for one (it cannot show
  // it, so no preview) and sends it; a server that does not take HEIC is
  // named in words that do not call the photo "not an image".
  const heic = writeFixture('photo.heic', Buffer.concat([Buffer.from([0, 0, 0, 0x18]), Buffer.from('ftypheic\0\0\0\0mif1heic'),
    Buffer.alloc(64)]));
  const failures = [
    { status: 422, file: heic, errors: ['not an image: application/octet-stream'],
      words: 'The server did not accept this HEIC/HEIF image.', retry: false },
    { status: 503, errors: ['dial tcp 127.0.0.1:6399: connect: connection refused'],
      words: 'The image service is not available right now.', retry: true },
    { status: 500, errors: ['open /srv/source/Ab3_-Q: permission denied'], words: 'The server could not store the image.', retry: true },
    { status: 400, errors: ['multipart: NextPart: EOF'], words: 'The file did not arrive complete.', retry: true },
    { status: 502, errors: ['json: cannot unmarshal number into Result field success of type bool'],
      words: 'The image service gave an answer that could not be read.', retry: true },
  ];
  let index;
  for (const failure of failures) {
    answers.push(json(failure.status, { id: failure.status === 400 ? '' : 'Ab3_-Q', success: false, errors: failure.errors }));
    index = await rowCount(page);
    await page.setInputFiles('#file', failure.file || env.SAMPLE_PNG);
    await waitForRowState(page, index, ['failed']);
    const row = rowAt(page, index);
    check((await row.locator('.error-words').textContent()) === failure.words, `${failure.status} in plain words`);
    await row.locator('summary').click();
    const details = await row.locator('details').textContent();
    check(details.includes(failure.errors[0]) && details.includes('HTTP status ' + failure.status + '.'), `${failure.status}: the system's text: ${details}`);
    check((await row.locator('.upload-retry').count()) === (failure.retry ? 1 : 0), `${failure.status}: Try again only where trying again helps`);
  }
  await rowAt(page, index - failures.length + 1).evaluate((row) => row.scrollIntoView({ block: 'start' }));
  await audit(page, variant.name + ' other failures');
  await screenshot(page, `${variant.name}-other-failures`, { fullPage: false });

  // Try again sends the same file once more, this time to the front end.
  await rowAt(page, index).locator('.upload-retry').click();
  await waitForRowState(page, index, ['waiting']);
  releaseBackend(1);
  const { link } = await checkDoneRow(page, index, png, 'the upload tried again');

  // The front end gave up waiting: the row gives the link the image will
  // have (on the image host of the links so far) and turns into the image
  // once it is there.
  const laterId = 'Later' + variants.indexOf(variant);
  const laterLink = link.replace(/[^/]*$/, laterId);
  answers.push(json(504, { id: laterId, success: false,
    errors: ['the result did not come in time; the image may still appear later at its link'] }));
  index = await rowCount(page);
  await page.setInputFiles('#file', env.SAMPLE_PNG);
  await waitForRowState(page, index, ['later']);
  const row = rowAt(page, index);
  check((await row.locator('.error-words').textContent()) === 'The image was not ready in time.', 'the time-out in plain words');
  check((await row.locator('[data-embed="link"]').inputValue()) === laterLink, 'the link it will have: ' + laterLink);
  await row.scrollIntoViewIfNeeded();
  await audit(page, variant.name + ' not ready in time');
  await screenshot(page, `${variant.name}-later`, { fullPage: false });
  fs.copyFileSync(env.SAMPLE_PNG, path.join(env.SCREENSHOTS, 'target', laterId));
  const every = JSON.parse(await page.textContent('#upload-rules')).recheckEverySeconds;
  await page.clock.fastForward(every * 1000 + 100);
  await checkDoneRow(page, index, Object.assign({ link: laterLink }, png), 'the image that came later');
  await page.unroute(base + '/upload');
  check(accepts.length === failures.length + 2 && accepts.every((a) => a === 'application/json'),
        'every upload asks for the JSON answer: ' + accepts.join(', '));
}

async function plainForm(browser) {
  const context = await browser.newContext({ javaScriptEnabled: false });
  const plain = await context.newPage();
  plain.setDefaultTimeout(timeout);
  await plain.goto(base + '/');
  check(await plain.locator('form[action="/upload"][method="post"][enctype="multipart/form-data"] input[type=file][name=file]:not([multiple])').count() === 1,
        'without JavaScript the page is a plain form posting one "file" to /upload');
  check(await plain.locator('#submit').isVisible(), 'and it has its Upload button');
  await plain.setInputFiles('#file', env.SAMPLE_PNG);
  const input = await plain.locator('#file').boundingBox();
  check(input && input.width > 50, 'without JavaScript the file input shows, with the chosen file\'s name');
  await screenshot(plain, 'no-script-chosen');
  releaseBackend(1);  // the backend keeps the go-ahead until the task comes
  await Promise.all([plain.waitForURL(base + '/upload'), plain.click('#submit')]);
  const answer = JSON.parse(await plain.textContent('pre'));
  check(answer.success === true && /^[A-Za-z0-9_-]{6}$/.test(answer.id), 'plain form upload: ' + JSON.stringify(answer));
  check((await plain.textContent('a')) === 'Uploaded Image', 'the answer page links the image');
  const icon = await plain.evaluate(async () => { const r = await fetch('/favicon.ico'); return [r.status, (await r.arrayBuffer()).byteLength]; });
  check(icon[0] === 200 && icon[1] > 0, 'the answer page\'s /favicon.ico is there: ' + icon);
  await context.close();

  // axe-core needs JavaScript, so the page without its scripts is audited
  // in a browser that runs scripts, with the page's own taken out.
  const audited = await browser.newContext();
  const stripped = await audited.newPage();
  await stripped.route(base + '/', async (route) => {
    const response = await route.fetch();
    const html = (await response.text()).replace(/<script(?![^>]*application\/json)[^>]*>[\s\S]*?<\/script>/g, '');
    await route.fulfill({ response, body: html });
  });
  await stripped.goto(base + '/');
  check(!(await stripped.evaluate(() => document.documentElement.classList.contains('scripted'))), 'the page\'s scripts are out');
  await audit(stripped, 'no script');
  await audited.close();
}

runWithBrowser(async (browser) => {
  for (const variant of variants) {
    const context = await newVariantContext(browser, variant);
    const page = await context.newPage();
    page.setDefaultTimeout(timeout);
    const watch = watchPage(page);
    await page.clock.install();
    await page.goto(base + '/');
    check((await page.title()) === 'Upload an image', 'page title');
    check(await page.locator('#submit').isHidden(), 'with the script, choosing starts the uploads: no Upload button');

    await droppedFour(page, variant, watch);
    await slowThenCancelled(page, variant);
    await refusedByBackend(page, variant);
    await otherAnswers(page, variant);
    watch.checkClean();
    await context.close();
    console.log(`${variant.name}: passed`);
  }
  await plainForm(browser);
  console.log('browser test passed, screenshots in ' + env.SCREENSHOTS);
});
