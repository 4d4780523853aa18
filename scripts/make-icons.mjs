// Renders the PNG icons of the installable app from web/icon.svg in headless
// Chromium. The PNGs are committed; run this again only when the icon changes:
//   node scripts/make-icons.mjs
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const rootDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(path.join(rootDir, 'tests/e2e/package.json'));
const { chromium } = require('playwright-core');

const svg = fs.readFileSync(path.join(rootDir, 'web/icon.svg'), 'utf8');
const inner = svg.replace(/^<svg[^>]*>/, '').replace(/<\/svg>\s*$/, '');
// The maskable icon fills its square (launchers cut their own shape out of it) and
// keeps the letter well inside the circle of 80 % that every mask leaves whole.
const letter = inner.replace(/<rect[^>]*\/>/, '');
const maskable = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32"><rect width="32" height="32" fill="#2f5bd3"/><g transform="translate(16 16) scale(0.8) translate(-16 -16)">${letter}</g></svg>`;
const opaque = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32"><rect width="32" height="32" fill="#2f5bd3"/>${letter}</svg>`;

const wanted = [
  ['icon-192.png', svg, 192],
  ['icon-512.png', svg, 512],
  ['icon-maskable-512.png', maskable, 512],
  // Apple draws its own rounded corners over an opaque square.
  ['apple-touch-icon.png', opaque, 180],
];

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--headless', '--no-sandbox', '--disable-gpu'] });
const page = await browser.newPage({ deviceScaleFactor: 1 });
for (const [name, source, size] of wanted) {
  await page.setViewportSize({ width: size, height: size });
  const body = source.replace('<svg ', `<svg width="${size}" height="${size}" `);
  await page.setContent(`<!doctype html><style>html,body{margin:0;background:transparent}svg{display:block}</style>${body}`);
  await page.screenshot({ path: path.join(rootDir, 'web/icons', name), omitBackground: true });
}
await browser.close();
