// Shared by the browser scenarios: command-line options, the browser, the two window sizes,
// the watch for what must never happen on a page, and screenshots.
import { createHmac } from 'node:crypto';
import { accessSync, constants, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { delimiter, join } from 'node:path';
import { chromium } from 'playwright-core';

export function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  if (i >= 0 && i + 1 < process.argv.length) return process.argv[i + 1];
  if (fallback !== undefined) return fallback;
  throw new Error(`missing --${name}`);
}

// "user:pass" split at the first colon (a password may hold colons).
export function credentials(text) {
  return text.split(/:(.*)/s).slice(0, 2);
}

function findOnPath(names) {
  for (const dir of (process.env.PATH || '').split(delimiter)) {
    for (const name of names) {
      const candidate = join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {}
    }
  }
  throw new Error(`none of ${names.join(', ')} found on PATH (pass --chromium)`);
}

export const sizes = [
  { name: 'desktop', width: 1280, height: 800 },
  { name: 'mobile', width: 390, height: 844 },
];

// The six-digit code an authenticator shows now for a base32 secret (RFC 6238: SHA-1, 30 s).
export function totp(secret) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const c of secret.replace(/=+$/, '').toUpperCase()) {
    bits += alphabet.indexOf(c).toString(2).padStart(5, '0');
  }
  const key = Buffer.from(bits.match(/.{8}/g).map((b) => parseInt(b, 2)));
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(Date.now() / 30000)));
  const h = createHmac('sha1', key).update(counter).digest();
  const o = h[h.length - 1] & 15;
  return String((h.readUInt32BE(o) & 0x7fffffff) % 1000000).padStart(6, '0');
}

export function check(cond, message) {
  if (!cond) throw new Error(message);
}

export async function launch() {
  return chromium.launch({
    executablePath: option('chromium', null) || findOnPath(['chromium', 'chromium-browser']),
    headless: true,
    // Chromium's sandbox cannot start as root; only then is it switched off.
    args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
  });
}

// axe-core's browser build, pinned by this folder's lock file, evaluated into pages by audit().
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// Waits until no htmx request is under way and no finite CSS transition or animation is
// running. axe judges colours as they are drawn, and an indicator fading in or out (a panel
// refreshing) is drawn half-transparent: on a slow machine a fixed pause can land mid-fade.
async function settle(page, where) {
  try {
    await page.waitForFunction(() => document.querySelector('.htmx-request') === null
      && document.getAnimations().every((a) => a.playState !== 'running'
        || a.effect?.getComputedTiming().iterations === Infinity), null, { timeout: 15000 });
  } catch (e) {
    throw new Error(`${where}: the page did not settle within 15 s (an htmx request or a `
      + 'transition still running)');
  }
}

// Runs axe-core on the page once it has settled (every rule axe runs by default: WCAG 2 A and
// AA, best practices) and fails on any violation, naming the rule and the elements. Evaluated
// through the browser's debugging protocol, so the page's content security policy (which
// allows no inline script) does not stop it and reports nothing for it.
export async function audit(page, where) {
  await settle(page, where);
  const loaded = await page.evaluate(() => typeof window.axe !== 'undefined');
  if (!loaded) await page.evaluate(axeSource);
  const result = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.map((v) => `${v.id} (${v.impact}): ${v.help} at ${v.nodes
      .slice(0, 4).map((n) => n.target.join(' ')).join(', ')}`);
  });
  check(result.length === 0, `${where}: accessibility violations:\n    ${result.join('\n    ')}`);
}

// Watches one page for everything that must not happen: a console error, an uncaught
// exception, a failed request, an error answer to a page resource, a request to another host,
// a content security policy violation. Expected failures (a panel whose service is stopped on
// purpose) are named by pushing a pattern onto problems.allowed.
export function guard(page, origin, problems) {
  problems.allowed = [];
  const push = problems.push.bind(problems);
  problems.push = (text) => {
    if (problems.allowed.some((re) => re.test(text))) return problems.length;
    return push(text);
  };
  // Chromium also logs a refusal as a console error; this names the directive.
  page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`content security policy violation: ${e.violatedDirective} ${e.blockedURI} ${e.sourceFile}:${e.lineNumber}`);
    });
  });
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push(`console error: ${msg.text()}`);
  });
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('requestfailed', (req) => {
    problems.push(`request failed: ${req.method()} ${req.url()} (${req.failure()?.errorText})`);
  });
  page.on('request', (req) => {
    const url = req.url();
    if (url.startsWith('data:')) return;
    if (new URL(url).origin !== origin) problems.push(`request to another host: ${url}`);
  });
  page.on('response', (res) => {
    const type = res.request().resourceType();
    if (res.status() >= 400 && type !== 'document' && type !== 'xhr' && type !== 'fetch') {
      problems.push(`error answer ${res.status()} for ${type} ${res.url()}`);
    }
  });
}

// A full-page picture of the settled page as <artefacts>/<name>-<size>.png, after checking
// that nothing pushes the page wider than the window (wide tables scroll inside their box) and
// that axe-core finds no violation in that state.
export async function shot(page, artefacts, size, name) {
  await page.waitForTimeout(400);
  await audit(page, `${name} at ${size.name}`);
  const [scroll, inner] = await page.evaluate(() => [
    document.documentElement.scrollWidth,
    window.innerWidth,
  ]);
  check(scroll <= inner, `${name}: page ${scroll}px wide in a ${inner}px window`);
  await page.screenshot({ path: join(artefacts, `${name}-${size.name}.png`), fullPage: true });
}

export async function signIn(page, base, user, pass) {
  await page.goto(`${base}/admin/login`);
  await page.fill('input[name=username]', user);
  await page.fill('input[name=password]', pass);
  await Promise.all([page.waitForURL(`${base}/admin/`), page.click('button[type=submit]')]);
  // The dashboard's panels load once: leaving before they arrive would abort their requests.
  await page.waitForLoadState('networkidle');
}

// Runs each named scenario at each size in a fresh browser context, printing ok or FAIL per
// run with its duration; resolves to true when all passed.
export async function runAll(base, scenarios, before = async () => {}) {
  const origin = new URL(base).origin;
  const browser = await launch();
  let passed = true;
  try {
    for (const size of sizes) {
      for (const [name, steps] of scenarios) {
        const context = await browser.newContext({
          viewport: { width: size.width, height: size.height },
        });
        const page = await context.newPage();
        page.setDefaultTimeout(15000);
        const problems = [];
        guard(page, origin, problems);
        page.problems = problems;
        const started = Date.now();
        const took = () => `(${((Date.now() - started) / 1000).toFixed(1)} s)`;
        try {
          await before(size);
          await steps(page, size);
          check(problems.length === 0, `${size.name}:\n  ${problems.join('\n  ')}`);
          console.log(`ok   ${name} at ${size.width}x${size.height} ${took()}`);
        } catch (err) {
          passed = false;
          // Where in the scenario: the stack's lines in scenario files.
          const at = (err.stack || '').split('\n').filter((l) => /\.e2e\.mjs:\d+/.test(l))
            .map((l) => l.trim()).join(' < ');
          console.log(`FAIL ${name} at ${size.width}x${size.height} ${took()}: ${err.message}${at ? `\n  ${at.trim()}` : ''}`);
        } finally {
          await context.close();
        }
      }
    }
  } finally {
    await browser.close();
  }
  return passed;
}
