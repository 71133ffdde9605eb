// Opens a page of "talven html" in Debian's chromium, headless, and checks it as a reader meets
// it: the tables' rows against "talven changes --json" and "talven owners --json", the charts'
// points against "talven history --json", sorting on a click of a heading, no request leaving
// the page, hostile names staying text, the report's pages folded and printed one per sheet,
// and both colour schemes. Leaves a 1280 x 800 screenshot (light and dark), one of the whole
// page and the printout.
//
//   node page_check.js PAGE CHANGES.json OWNERS.json HISTORY.json OUTDIR HOSTILE_NAME_FILE
// Exit 0: every check held; 1: a check failed (said on standard error); 77: the browser cannot
// start here.
'use strict';
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const puppeteer = require('puppeteer-core');

const [pagePath, changesPath, ownersPath, historyPath, outDir, hostilePath] = process.argv.slice(2);
const hostileName = fs.readFileSync(hostilePath, 'utf8');
const changes = JSON.parse(fs.readFileSync(changesPath, 'utf8'));
const owners = JSON.parse(fs.readFileSync(ownersPath, 'utf8'));
const history = JSON.parse(fs.readFileSync(historyPath, 'utf8'));
const pageUrl = 'file://' + path.resolve(pagePath);

let failures = 0;
function check(ok, what, detail) {
  if (!ok) {
    failures++;
    console.error('FAILED: ' + what + (detail === undefined ? '' : ': ' + JSON.stringify(detail)));
  }
}
function same(actual, expected, what) {
  const a = JSON.stringify(actual), e = JSON.stringify(expected);
  check(a === e, what, a === e ? undefined : { actual, expected });
}
// "1,234" -> 1234, "+5" -> 5, "-2,500,000" -> -2500000
const number = (s) => Number(s.replace(/[,+]/g, ''));

(async () => {
  let browser;
  try {
    browser = await puppeteer.launch({
      executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-dev-shm-usage'],
    });
  } catch (e) {
    console.error('the browser cannot start: ' + e.message);
    process.exit(77);
  }
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1280, height: 800 });
    // Every request but the page itself is recorded and stopped.
    const requests = [];
    await page.setRequestInterception(true);
    page.on('request', (r) => {
      if (r.url() === pageUrl) return r.continue();
      requests.push(r.url());
      r.abort();
    });
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
    await page.evaluateOnNewDocument(() => {
      window.__alerts = [];
      window.alert = (m) => window.__alerts.push(String(m));
      window.__violations = [];
      document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));
    });
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
    await page.goto(pageUrl, { waitUntil: 'load' });

    const rows = (selector) => page.$$eval(selector + ' tbody tr', (trs) => trs.map((tr) => Array.from(tr.cells, (c) => c.textContent)));

    // The big files, in the order of "changes".
    const expectChanges = changes.changes.map((c) => [c.kind, c.kind === 'gone' ? '-' : c.size, c.before, c.change, c.owner, c.directory, c.name]);
    const asChange = (r) => [r[0], r[1] === '-' ? '-' : number(r[1]), number(r[2]), number(r[3]), r[4], r[5], r[6]];
    same((await rows('#changes')).map(asChange), expectChanges, 'the big files table is "talven changes --json"');

    // The owners, in the order of "owners"; New and Gone marks.
    const expectOwners = owners.owners.map((o) => [o.owner, o.files, o.bytes, o.files_change, o.bytes_change, o.new,
      !o.new && o.files === 0]);
    const asOwner = (r) => [r[0], number(r[1]), number(r[2]), number(r[4]), number(r[5]), r[6] === 'New', r[6] === 'Gone'];
    same((await rows('#owners')).map(asOwner), expectOwners, 'the owners table is "talven owners --json"');
    const bars = await page.$$eval('#owners tbody tr', (trs) => trs.map((tr) => tr.cells[3].querySelector('.bar').getBoundingClientRect().width));
    const most = Math.max(...owners.owners.map((o) => o.bytes));
    owners.owners.forEach((o, i) => {
      check(Math.abs(bars[i] / Math.max(...bars) - o.bytes / most) < 0.01, 'the bar of ' + o.owner + ' is its share', [bars[i], o.bytes]);
    });

    // The charts: a point per run, oldest left, values and heights as in "history".
    const oldestFirst = history.slice().reverse();
    for (const [cls, key] of [['bytes', 'bytes'], ['files', 'files']]) {
      const points = await page.$$eval('svg.chart .' + cls + ' circle', (cs) => cs.map((c) => ({
        run: Number(c.dataset.run), value: Number(c.dataset.value), x: c.cx.baseVal.value, y: c.cy.baseVal.value,
        title: c.querySelector('title').textContent })));
      same(points.map((p) => [p.run, p.value]), oldestFirst.map((r) => [r.run, r[key]]), 'the ' + cls + ' chart\'s points are "talven history --json"');
      points.forEach((p, i) => {
        check(p.title.includes(oldestFirst[i][key].toLocaleString('en-US') + ' ' + cls), 'the tooltip of run ' + p.run + ' tells its ' + cls, p.title);
        if (i > 0) check(p.x > points[i - 1].x, 'the ' + cls + ' chart runs left to right');
        for (const q of points) if (q.value > p.value) check(q.y < p.y, 'a larger value stands higher in the ' + cls + ' chart', [p, q]);
      });
      const label = await page.$eval('svg.chart .' + cls, (g) => {
        const svg = g.ownerSVGElement;
        return svg.getAttribute('role') + ' ' + svg.getAttribute('aria-labelledby').split(' ').map((id) => document.getElementById(id).textContent).join(' ');
      });
      check(label.startsWith('img ') && label.includes(String(oldestFirst.length) + ' runs'), 'the ' + cls + ' chart has a text alternative', label);
    }
    same((await rows('#runs')).map((r) => [number(r[0]), number(r[2]), number(r[3]), number(r[4])]),
      history.map((r) => [r.run, r.files, r.bytes, r.unusual]), 'the table of the runs is "talven history --json"');

    // Sorting on a click of a heading: by bytes up, then down; by name.
    const column = async (i) => (await rows('#changes')).map((r) => r[i]);
    const clickHead = (i) => page.click('#changes thead th:nth-child(' + (i + 1) + ') button');
    const sizeOf = (s) => (s === '-' ? 0 : number(s));
    await clickHead(1);
    let bytes = (await column(1)).map(sizeOf);
    same(bytes, bytes.slice().sort((a, b) => a - b), 'a click on Bytes sorts the big files by bytes, smallest first');
    same(await page.$eval('#changes thead th:nth-child(2)', (th) => th.getAttribute('aria-sort')), 'ascending', 'the heading tells the order');
    await clickHead(1);
    bytes = (await column(1)).map(sizeOf);
    same(bytes, bytes.slice().sort((a, b) => b - a), 'a second click sorts them largest first');
    await clickHead(6);
    const names = await column(6);
    same(names, names.slice().sort((a, b) => (a < b ? -1 : a > b ? 1 : 0)), 'a click on Name sorts them by name');
    check(new Set(names).size === expectChanges.length, 'sorting keeps every row');

    // A hostile name stays text.
    const hostile = await page.evaluate((name) => ({
      scripts: document.scripts.length,
      markup: document.querySelectorAll('main b, main i, header b, header i').length,
      cells: Array.from(document.querySelectorAll('#changes td')).filter((td) => td.textContent === name).length,
      alerts: window.__alerts,
      title: document.title,
    }), hostileName);
    same(hostile.scripts, 1, 'the page runs its own script only');
    same(hostile.markup, 0, 'no markup of a name reaches the page');
    same(hostile.cells, 1, 'the hostile name stands as text in its cell');
    same(hostile.alerts, [], 'no hostile script ran');
    check(hostile.title.startsWith(changes.query + ' '), 'the title names the query', hostile.title);

    // The report's pages, folded.
    const blocks = await page.$$eval('details.page', (ds) => ds.map((d) => ({ open: d.open, label: d.querySelector('summary').textContent,
      text: d.querySelector('pre').textContent })));
    check(blocks.length >= 3, 'the report is there, a block per page', blocks.length);
    check(blocks.every((b) => !b.open), 'every report page is folded');
    same(blocks[0].label, 'Title page', 'the first block is the title page');

    // Light and dark: the body's colours follow the scheme, and its text stays readable.
    const luminance = (rgb) => {
      const [r, g, b] = rgb.match(/\d+/g).map(Number).map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const colours = () => page.evaluate(() => { const s = getComputedStyle(document.body); return [s.color, s.backgroundColor]; });
    fs.mkdirSync(outDir, { recursive: true });
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: path.join(outDir, 'page-1280x800.png') });
    // (the long sections are drawn as they come into view: each brought into view first)
    for (const id of ['owners', 'changes', 'report-h']) {
      await page.evaluate((i) => { const e = document.getElementById(i); if (e) e.scrollIntoView(); }, id);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    }
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: path.join(outDir, 'page-whole.png'), fullPage: true });
    const [lightFg, lightBg] = (await colours()).map(luminance);
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
    await page.screenshot({ path: path.join(outDir, 'page-1280x800-dark.png') });
    const [darkFg, darkBg] = (await colours()).map(luminance);
    check(lightBg > 0.8 && darkBg < 0.05, 'light and dark backgrounds', [lightBg, darkBg]);
    check((lightBg + 0.05) / (lightFg + 0.05) > 7 && (darkFg + 0.05) / (darkBg + 0.05) > 7, 'text contrast in both schemes',
      [lightFg, lightBg, darkFg, darkBg]);
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);

    // Printed: every report page on a sheet of its own, after the page's other parts.
    const pdf = path.join(outDir, 'page.pdf');
    await page.pdf({ path: pdf, format: 'A4', printBackground: false });
    const sheets = execFileSync('pdftotext', ['-layout', pdf, '-'], { encoding: 'utf8' }).split('\f');
    if (sheets.length && sheets[sheets.length - 1].trim() === '') sheets.pop();
    const norm = (l) => l.replace(/\s+/g, ' ').trim();
    const linesOf = (t) => t.split('\n').map(norm).filter((l) => l !== '');
    const from = sheets.length - blocks.length;
    check(from >= 1 && sheets[from].includes('ZEL - LAN Disk Audit Report'), 'the title page starts its own sheet', from);
    blocks.forEach((b, i) => {
      const sheet = new Set(linesOf(sheets[from + i] || ''));
      const own = linesOf(b.text);
      check(own.every((l) => sheet.has(l)), b.label + ' prints whole on sheet ' + (from + i + 1), own.filter((l) => !sheet.has(l)));
      for (const other of blocks) {
        const last = linesOf(other.text).pop();
        if (other !== b && !own.includes(last)) check(!sheet.has(last), b.label + '\'s sheet holds no other report page', other.label);
      }
    });

    // Without script the tables read in the order of the commands, and the report is there.
    const plain = await browser.newPage();
    await plain.setJavaScriptEnabled(false);
    await plain.goto(pageUrl, { waitUntil: 'load' });
    const plainRows = (selector) => plain.$$eval(selector + ' tbody tr', (trs) => trs.map((tr) => Array.from(tr.cells, (c) => c.textContent)));
    same((await plainRows('#changes')).map(asChange), expectChanges, 'without script the big files are in the order of "changes"');
    same((await plainRows('#owners')).map(asOwner), expectOwners, 'without script the owners are in the order of "owners"');
    same(await plain.$$eval('details.page', (ds) => ds.length), blocks.length, 'without script the report is there');
    await plain.close();

    const violations = await page.evaluate(() => window.__violations);
    same(requests, [], 'no request leaves the page');
    same(violations, [], 'nothing on the page breaks its policy');
    same(errors, [], 'no error on the console');
  } finally {
    await browser.close();
  }
  process.exit(failures ? 1 : 0);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
