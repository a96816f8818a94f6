// What both browser tests share: the check helper, the headless Chromium
// launch (Debian's chromium via executablePath, no network beyond
// loopback), and the exit status on failure.
'use strict';
const { chromium } = require('playwright-core');

const base = 'http://127.0.0.1:8080';
const timeout = 20000;

function check(condition, message) {
  if (!condition) throw new Error('check failed: ' + message);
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

module.exports = { base, timeout, check, runWithBrowser };
