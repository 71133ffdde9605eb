// Driver for bench/history_page_bench.sh: how long Debian's chromium, headless, takes to show a
// page of "talven html" against a static page of the same size (one <pre> of plain text), each
// loaded in a fresh tab, the two taking turns.
//
//   node page_load.js PAGE REPEAT
// Prints for each page the median and best milliseconds from the start of the navigation until
// two frames after its load event (what the reader sees), and its first contentful paint; and
// how long the page's table of big files takes to be drawn when the reader jumps to it.
'use strict';
const fs = require('fs');
const path = require('path');
const puppeteer = require('puppeteer-core');

const [pagePath, repeatText] = process.argv.slice(2);
const repeat = Number(repeatText || 5);
const size = fs.statSync(pagePath).size;
const staticPath = path.join(path.dirname(pagePath), 'static.html');
{
  const head = '<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8"><title>static</title></head><body><pre>\n';
  const tail = '</pre></body></html>\n';
  const line = 'f0012345.dat              2,123,456  2026-12-01 10:00 user17       /srv/audit/dept3\n';
  let body = '';
  while (head.length + body.length + line.length + tail.length <= size) body += line;
  body += 'x'.repeat(size - head.length - body.length - tail.length);
  fs.writeFileSync(staticPath, head + body + tail);
}

(async () => {
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-dev-shm-usage'],
  });
  const times = { page: [], static: [] }, paints = { page: [], static: [] }, scrolls = [];
  for (let i = 0; i < repeat + 1; i++) {
    for (const [kind, file] of [['page', pagePath], ['static', staticPath]]) {
      const tab = await browser.newPage();
      await tab.setViewport({ width: 1280, height: 800 });
      const t0 = Date.now();
      await tab.goto('file://' + path.resolve(file), { waitUntil: 'load', timeout: 120000 });
      await tab.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const ms = Date.now() - t0;
      const fcp = await tab.evaluate(() => (performance.getEntriesByName('first-contentful-paint')[0] || {}).startTime || 0);
      // The big files' table, drawn only as it comes into view: how long a reader waits for it.
      if (kind === 'page' && i > 0) {
        const t1 = Date.now();
        await tab.evaluate(() => new Promise((r) => {
          const t = document.getElementById('changes');
          if (t) t.scrollIntoView();
          requestAnimationFrame(() => requestAnimationFrame(r));
        }));
        scrolls.push(Date.now() - t1);
      }
      await tab.close();
      if (i === 0) continue;  // the first round warms the browser up
      times[kind].push(ms);
      paints[kind].push(fcp);
    }
  }
  await browser.close();
  const median = (a) => a.slice().sort((x, y) => x - y)[Math.floor(a.length / 2)];
  for (const kind of ['page', 'static'])
    console.log(`${kind.padEnd(6)} ${size} bytes: shown in median ${median(times[kind])} ms, best ${Math.min(...times[kind])} ms; first contentful paint median ${median(paints[kind]).toFixed(0)} ms`);
  if (scrolls.length) console.log(`page: its big files' table drawn ${median(scrolls)} ms (median) after a jump to it`);
  console.log(`page / static: ${(median(times.page) / median(times.static)).toFixed(2)} (goal: below 2)`);
})().catch((e) => { console.error(e); process.exit(1); });
