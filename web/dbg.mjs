import { chromium } from 'playwright-core';
import { serve } from './test/serve.mjs';
const server = await serve('/work/h-web/build-web/site');
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--headless','--disable-gpu','--autoplay-policy=no-user-gesture-required','--disable-background-networking','--disable-component-update','--disable-sync','--no-first-run','--disable-quic'] });
const page = await browser.newPage();
page.on('console', (m) => console.log('console', m.type(), m.text()));
page.on('pageerror', (e) => console.log('pageerror', e.message));
await page.goto(`http://127.0.0.1:${server.address().port}/`);
await page.evaluate(() => window.korvelTest.ready);
await page.click('#play');
for (let i = 0; i < 5; i++) {
  await new Promise(r => setTimeout(r, 1000));
  console.log(await page.evaluate(() => JSON.stringify(window.korvelTest.state())));
}
await browser.close(); server.close();
