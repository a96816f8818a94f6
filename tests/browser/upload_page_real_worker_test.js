// The upload page in headless Chromium against the real zavi-worker: a PNG
// and a JPEG go through the page, the page shows the progress bar and then
// its waiting state while the worker holds the task (ZAVI_WORKER_TEST_DELAY_MS),
// then the processed image loaded from /i/ + Id (decoded by the browser,
// fitted within the worker's largest dimension) and the public link; files
// the worker refuses show its reason in words.
'use strict';
const fs = require('fs');
const path = require('path');
const { base, timeout, check, runWithBrowser } = require('./browser_support');

const env = process.env;
const maxDimension = Number(env.MAX_DIMENSION);

// sample.png (96x64) is below the limit and is never enlarged; sample.jpg
// (960x640) is fitted to the limit with its aspect ratio kept.
const images = [
  { file: env.SAMPLE_PNG, type: 'image/png', width: 96, height: 64 },
  { file: env.SAMPLE_JPEG, type: 'image/jpeg', width: maxDimension, height: Math.round(maxDimension * 640 / 960),
    screenshot: 'result.png' },
];

// A short text file is sniffed as octet-stream, which no image loader
// claims; a cut-off JPEG passes the type check and fails in the decoder.
const refusals = [
  { name: 'notes.txt', bytes: Buffer.from('just some words\n'), reason: /^Reason given: not an image: / },
  { name: 'cut.jpg', bytes: fs.readFileSync(env.SAMPLE_JPEG).subarray(0, 4000), reason: /^Reason given: corrupt image: / },
];

// Submits the chosen file and waits through the page's states up to the
// point where the upload is sent and the worker holds the task.
async function submitAndSeeWaiting(page, screenshot) {
  await page.click('#submit');
  await page.locator('#progress-box').waitFor({ state: 'visible' });
  await page.waitForFunction(() => document.getElementById('progress').value === 100 &&
    document.getElementById('status').textContent.startsWith('Uploaded. Waiting for the image to be processed'));
  check(await page.isDisabled('#submit'), 'the button is disabled while the worker works');
  check(await page.locator('#result').isHidden() && await page.locator('#failure').isHidden(),
        'no outcome is shown while waiting');
  if (screenshot) await page.screenshot({ path: path.join(env.SCREENSHOTS, screenshot) });
}

runWithBrowser(async (browser) => {
  check(maxDimension > 0, 'MAX_DIMENSION is set');
  const page = await browser.newPage({ viewport: { width: 800, height: 900 } });
  page.setDefaultTimeout(timeout);
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.goto(base + '/');
  check((await page.title()) === 'Upload an image', 'page title');

  const ids = [];
  for (const image of images) {
    const what = path.basename(image.file);
    await page.setInputFiles('#file', image.file);
    await page.waitForFunction(() => {
      const img = document.getElementById('preview');
      return !img.hidden && img.complete && img.naturalWidth > 0;
    });
    await submitAndSeeWaiting(page, image.screenshot ? 'waiting.png' : null);

    await page.locator('#result').waitFor({ state: 'visible' });
    await page.waitForFunction(() => {
      const img = document.getElementById('result-image');
      return img.complete && img.naturalWidth > 0;
    });
    const shown = await page.evaluate(() => {
      const img = document.getElementById('result-image');
      return { width: img.naturalWidth, height: img.naturalHeight, src: img.getAttribute('src') };
    });
    check(shown.width === image.width && shown.height === image.height,
          `${what} is shown at ${image.width}x${image.height}, got ${shown.width}x${shown.height}`);
    check(Math.max(shown.width, shown.height) <= maxDimension, `${what} fits within ${maxDimension}`);
    const id = shown.src.replace(/^\/i\//, '');
    check(/^[A-Za-z0-9_-]{6}$/.test(id), 'the image comes from /i/ + a 6-character Id, got ' + shown.src);
    const href = await page.getAttribute('#result-link', 'href');
    check(/^https?:\/\/[^/]+\/i\//.test(href) && href.endsWith('/i/' + id), 'the public link names the Id: ' + href);
    check((await page.textContent('#result-link')) === href, 'the link shows its address');
    check(await page.locator('#progress-box').isHidden(), 'the bar goes away when done');
    check((await page.textContent('#status')) === 'Upload complete.', 'status line');
    check(await page.isEnabled('#submit'), 'the button is usable again');
    const served = await page.evaluate(async (src) => (await fetch(src)).headers.get('content-type'), shown.src);
    check(served === image.type, `${what} is served as ${image.type}, got ${served}`);
    if (image.screenshot) await page.screenshot({ path: path.join(env.SCREENSHOTS, image.screenshot), fullPage: true });
    ids.push(id);
  }

  for (const refusal of refusals) {
    const file = path.join(env.SCREENSHOTS, refusal.name);
    fs.writeFileSync(file, refusal.bytes);
    await page.setInputFiles('#file', file);
    await submitAndSeeWaiting(page, null);
    await page.locator('#failure').waitFor({ state: 'visible' });
    const reasons = await page.locator('#failure-list li').allTextContents();
    check(reasons.length === 1 && refusal.reason.test(reasons[0]),
          `${refusal.name}: the worker's reason is shown: ${JSON.stringify(reasons)}`);
    check(await page.locator('#result').isHidden(), 'no image is shown for a failure');
    check((await page.textContent('#status')) === 'The upload did not work.', 'status line');
    console.log(`${refusal.name} refused: ${reasons[0]}`);
  }
  await page.screenshot({ path: path.join(env.SCREENSHOTS, 'failure.png'), fullPage: true });

  check(pageErrors.length === 0, 'no script errors: ' + pageErrors.join('; '));
  console.log('browser test with the real worker passed: Ids ' + ids.join(' ') + ', screenshots in ' + env.SCREENSHOTS);
});
