// Uploads a PNG through the upload page in headless Chromium and checks
// what a person sees: the preview, the progress bar while the backend
// works, then the processed image loaded from /i/ and the public link; and
// for a file that is not an image, the failure in words; and the plain form
// without JavaScript.
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { base, timeout, check, runWithBrowser } = require('./browser_support');

const env = process.env;

// Lets the fake backend finish the task it holds.
function releaseBackend() {
  execFileSync('redis-cli', ['-p', env.REDIS_PORT, 'RPUSH', env.GO_KEY, '1']);
}

runWithBrowser(async (browser) => {
  const page = await browser.newPage({ viewport: { width: 800, height: 900 } });
  page.setDefaultTimeout(timeout);
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));

  await page.goto(base + '/');
  check((await page.title()) === 'Upload an image', 'page title');
  check(await page.locator('form[action="/upload"][method="post"][enctype="multipart/form-data"] input[type=file][name=file]').count() === 1,
        'the page is a plain form posting "file" to /upload');

  await page.setInputFiles('#file', env.SAMPLE_PNG);
  await page.waitForFunction(() => {
    const img = document.getElementById('preview');
    return !img.hidden && img.complete && img.naturalWidth === 96;
  });

  await page.click('#submit');
  // The backend holds the task until released, so the bar is on screen.
  await page.locator('#progress-box').waitFor({ state: 'visible' });
  await page.waitForFunction(() => document.getElementById('progress').value === 100);
  check(await page.isDisabled('#submit'), 'the button is disabled while uploading');
  await page.screenshot({ path: path.join(env.SCREENSHOTS, 'uploading.png') });
  releaseBackend();

  await page.locator('#result').waitFor({ state: 'visible' });
  await page.waitForFunction(() => {
    const img = document.getElementById('result-image');
    return img.complete && img.naturalWidth === 96 && img.naturalHeight === 64;
  });
  const imageSrc = await page.getAttribute('#result-image', 'src');
  const id = imageSrc.replace(/^\/i\//, '');
  check(/^[A-Za-z0-9_-]{6}$/.test(id), 'the image comes from /i/ + a 6-character Id, got ' + imageSrc);
  const href = await page.getAttribute('#result-link', 'href');
  check(/^https:\/\/[^/]+\/i\//.test(href) && href.endsWith('/i/' + id), 'the public link names the Id: ' + href);
  check((await page.textContent('#result-link')) === href, 'the link shows its address');
  check(await page.locator('#progress-box').isHidden(), 'the bar goes away when done');
  check((await page.textContent('#status')) === 'Upload complete.', 'status line');
  const served = await page.evaluate(async (src) => (await fetch(src)).arrayBuffer().then((b) => b.byteLength), imageSrc);
  check(served === fs.statSync(env.SAMPLE_PNG).size, 'the served image is the processed file');
  await page.screenshot({ path: path.join(env.SCREENSHOTS, 'result.png'), fullPage: true });

  // A file that is not an image: the backend refuses it.
  const textFile = path.join(env.SCREENSHOTS, 'notes.txt');
  fs.writeFileSync(textFile, 'just some words\n');
  await page.setInputFiles('#file', textFile);
  await page.click('#submit');
  await page.locator('#progress-box').waitFor({ state: 'visible' });
  releaseBackend();
  await page.locator('#failure').waitFor({ state: 'visible' });
  const reasons = await page.textContent('#failure-list');
  check(reasons.includes('not a PNG image: '), 'the reason is shown: ' + reasons);
  check(await page.locator('#result').isHidden(), 'no image is shown for a failure');
  await page.screenshot({ path: path.join(env.SCREENSHOTS, 'failure.png'), fullPage: true });

  check(pageErrors.length === 0, 'no script errors: ' + pageErrors.join('; '));

  // Without JavaScript the page is a plain form and the browser shows
  // the answer page itself.
  const plain = await browser.newPage({ javaScriptEnabled: false });
  plain.setDefaultTimeout(timeout);
  await plain.goto(base + '/');
  await plain.setInputFiles('#file', env.SAMPLE_PNG);
  releaseBackend();  // the backend keeps the go-ahead until the task comes
  await Promise.all([plain.waitForURL(base + '/upload'), plain.click('#submit')]);
  const answer = JSON.parse(await plain.textContent('pre'));
  check(answer.success === true && /^[A-Za-z0-9_-]{6}$/.test(answer.id), 'plain form upload: ' + JSON.stringify(answer));
  check((await plain.textContent('a')) === 'Uploaded Image', 'the answer page links the image');
  console.log('browser test passed: uploaded Id ' + id + ', screenshots in ' + env.SCREENSHOTS);
});
