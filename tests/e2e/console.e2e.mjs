// The console in a real browser: headless Chromium driven by playwright-core.
//   node console.e2e.mjs --base http://localhost:PORT --artefacts DIR \
//     --admin user:pass --appadmin user:pass [--chromium PATH]
// Every scenario runs at 1280x800 and at 390x844; each page visited is screenshotted into the
// artefacts folder. A console error, an uncaught exception, a failed request, an error answer
// to a page resource, or a request to any other host fails the run.
import { check, credentials, guard, launch, option, shot as shoot, sizes, totp } from './lib.mjs';

const base = option('base');
const artefacts = option('artefacts');
const [adminUser, adminPass] = credentials(option('admin'));
const [appUser, appPass] = credentials(option('appadmin'));
// A user whose role ("operator") must use two-factor, not yet set up.
const [requiredUser, requiredPass] = credentials(option('required'));
const origin = new URL(base).origin;

const shot = (page, size, name) => shoot(page, artefacts, size, name);

async function clearOfNavigation(page, box) {
  const nav = await page.locator('nav.top').boundingBox();
  const b = await box.boundingBox();
  check(b.y >= nav.y + nav.height || b.y + b.height <= nav.y, 'message clear of the navigation');
}

async function noRawMarkers(page, where) {
  const html = await page.content();
  check(!/\{\{[#/>^%!]?[A-Za-z_]/.test(html), `${where}: raw template markers in the page`);
}

async function signIn(page, user, pass) {
  await page.goto(`${base}/admin/login`);
  await page.fill('input[name=username]', user);
  await page.fill('input[name=password]', pass);
  await Promise.all([page.waitForURL(`${base}/admin/`), page.click('button[type=submit]')]);
}

async function signOut(page) {
  await Promise.all([
    page.waitForURL(`${base}/admin/login`),
    page.click('form[action="/admin/logout"] button'),
  ]);
}

async function scenario(browser, size, steps) {
  const context = await browser.newContext({ viewport: { width: size.width, height: size.height } });
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  const problems = [];
  guard(page, origin, problems);
  page.problems = problems;
  try {
    await steps(page);
  } finally {
    await context.close();
  }
  check(problems.length === 0, `${size.name}:\n  ${problems.join('\n  ')}`);
}

// The browser-side defences on every answer: pages, panels, static files, refusals.
async function securityHeaders(page) {
  for (const path of ['/admin/login', '/admin/static/console.js', '/admin/nowhere', '/admin/']) {
    const res = await page.request.get(`${base}${path}`, { maxRedirects: 0 });
    const h = res.headers();
    const csp = h['content-security-policy'] || '';
    for (const want of ["default-src 'self'", "script-src 'self'", "style-src 'self'",
                        "frame-ancestors 'none'", "base-uri 'none'", "object-src 'none'"]) {
      check(csp.includes(want), `${path}: policy without ${want}: ${csp}`);
    }
    check(!/unsafe-inline|unsafe-eval/.test(csp), `${path}: policy allows inline code: ${csp}`);
    check(h['x-frame-options'] === 'DENY', `${path}: X-Frame-Options ${h['x-frame-options']}`);
    check(h['referrer-policy'] === 'same-origin', `${path}: Referrer-Policy ${h['referrer-policy']}`);
    check(!('strict-transport-security' in h), `${path}: HSTS over plain HTTP`);
  }
  // The scenarios reach the console over loopback, a trusted proxy by default: a request it
  // says came over TLS gets HSTS.
  const tls = await page.request.get(`${base}/admin/login`, { headers: { 'X-Forwarded-Proto': 'https' } });
  check(/max-age=\d+/.test(tls.headers()['strict-transport-security'] || ''), 'HSTS behind a TLS proxy');
}

async function superAdmin(page, size) {
  await securityHeaders(page);
  // Sign-in page, then the dashboard.
  await page.goto(`${base}/admin/login`);
  // Refused for too many attempts, the page says how long to wait (this address has made
  // fewer attempts than the scenarios' limit, so it may try again at once).
  await page.goto(`${base}/admin/login?error=Trop+de+tentatives`);
  const hint = (await page.locator('[data-message] .retry-hint').textContent()).trim();
  check(/^(Réessayez dans \d+ secondes?\.|Vous pouvez réessayer maintenant\.)$/.test(hint), `wait hint: ${hint}`);
  await shot(page, size, 'login-rate-limited');
  await page.goto(`${base}/admin/login`);
  check((await page.title()) === 'Connexion - TREVIK Admin', 'login page title');
  await noRawMarkers(page, 'login');
  await shot(page, size, 'login');
  await page.fill('input[name=username]', adminUser);
  await page.fill('input[name=password]', 'not-the-password');
  await Promise.all([page.waitForURL(/error=Identifiants/), page.click('button[type=submit]')]);
  check(await page.isVisible('text=Identifiants incorrects'), 'login error box');
  await shot(page, size, 'login-error');
  await signIn(page, adminUser, adminPass);

  // The panels arrive in place of "Chargement...": the page as served holds the placeholder.
  const served = await (await page.request.get(`${base}/admin/`)).text();
  check((served.match(/Chargement\.\.\./g) || []).length === 3, 'three panels start loading');
  await page.waitForSelector('#services-panel >> text=trevik-db');
  await page.waitForSelector('#services-panel >> text=trevik-cron');
  await page.waitForSelector('#apps-panel >> text=shop');
  await page.waitForSelector('#cron-panel >> text=nightly_export');
  for (const panel of ['#services-panel', '#apps-panel', '#cron-panel']) {
    check(!(await page.textContent(panel)).includes('Chargement...'), `${panel} still loading`);
  }
  check((await page.locator('#services-panel .badge-ok').count()) === 3, 'three services OK');
  check(await page.isVisible('#cron-panel >> text=Inactif'), 'disabled job shown Inactif');
  // A schedule reads as one expression: the table scrolls rather than break it over lines.
  for (const schedule of await page.locator('#cron-panel td code').all()) {
    const rects = await schedule.evaluate((e) => {
      const text = document.createRange();
      text.selectNodeContents(e);
      return new Set([...text.getClientRects()].map((r) => Math.round(r.top))).size;
    });
    check(rects === 1, `schedule ${await schedule.textContent()} over ${rects} lines`);
  }
  check(await page.isVisible('text=(Super Admin)'), 'role line');
  await noRawMarkers(page, 'dashboard');
  await shot(page, size, 'dashboard');
  await page.focus('body');
  await page.keyboard.press('Tab');
  check((await page.evaluate(() => document.activeElement.textContent)) === 'Aller au contenu',
        'skip link first');
  await page.keyboard.press('Enter');
  check((await page.evaluate(() => document.activeElement.id)) === 'main', 'skip link leads to main');

  await errorPage(page, size, '/admin/nowhere', 404, '404 page not found', 'error-404');
  await page.goto(`${base}/admin/`);
  await page.waitForLoadState('networkidle');

  if (size.name === 'mobile') {
    // On a phone the jobs are labelled rows, not a table that scrolls sideways.
    const label = await page.locator('#cron-panel td[data-label=Schedule]').first().evaluate(
      (td) => getComputedStyle(td, '::before').content);
    check(label.includes('Schedule'), `cron job rows labelled: ${label}`);
  }

  // The services panel reloads itself every 30 seconds.
  if (size.name === 'desktop') {
    const again = await page.waitForRequest(`${base}/admin/api/services/health`, { timeout: 45000 });
    await again.response();
    await page.waitForSelector('#services-panel >> text=trevik-db');
  }

  // Apps list and one app's page.
  if (size.name === 'desktop') {
    await Promise.all([page.waitForURL(`${base}/admin/apps`), page.click('nav >> text=Applications')]);
  } else {
    await page.goto(`${base}/admin/apps`);
  }
  check(await page.isVisible('text=+ Nouvelle App'), 'new-app button');
  check(await page.isVisible('article >> text=blog'), 'blog card');
  await noRawMarkers(page, 'apps');
  await shot(page, size, 'apps');
  await Promise.all([
    page.waitForURL(`${base}/admin/apps/shop`),
    page.click('a[href="/admin/apps/shop"]:has-text("Détails")'),
  ]);
  check(await page.isVisible('text=Schema - Tables'), 'schema table');
  check(await page.isVisible('text=customer_id → customers'), 'foreign key entry');
  check(await page.isVisible('text=Routes API'), 'routes table');
  await noRawMarkers(page, 'app detail');
  await shot(page, size, 'app-detail');
  await page.goto(`${base}/admin/apps/blog`);
  check(await page.isVisible('text=Non définie'), 'blog without version');
  await shot(page, size, 'app-detail-blog');

  // A flash message shows as a toast, then fades and leaves the page.
  await page.goto(`${base}/admin/?flash=success&msg=${encodeURIComponent('Application créée')}`);
  const toast = page.locator('.toast.toast-success');
  await toast.waitFor({ state: 'visible' });
  check((await toast.textContent()).includes('Application créée'), 'toast text');
  check((await toast.getAttribute('role')) === 'status', 'success announced');
  await clearOfNavigation(page, toast);
  await shot(page, size, 'flash');
  await toast.waitFor({ state: 'detached', timeout: 10000 });
  await page.goto(`${base}/admin/?flash=error&msg=${encodeURIComponent('Oups, rien n\'a marché')}`);
  const error = page.locator('.toast.toast-error');
  await error.waitFor({ state: 'visible' });
  check((await error.getAttribute('role')) === 'alert', 'error announced');
  check((await error.getAttribute('data-fade')) === null, 'an error does not fade');
  await clearOfNavigation(page, error);
  await shot(page, size, 'flash-error');
  await page.waitForTimeout(5500);  // past the time a success has gone
  check(await error.isVisible(), 'error still shown');
  await error.locator('.message-close').click();
  await error.waitFor({ state: 'detached' });

  await signOut(page);
  const after = await page.goto(`${base}/admin/`);
  check(page.url() === `${base}/admin/login`, 'signed out: back to the login page');
  check(after.ok(), 'login page after sign-out');
}

// Enrolment from the security page, the users page with its reset button, and the reset.
async function secondFactor(page, size) {
  await signIn(page, adminUser, adminPass);
  // The dashboard's panels load once: leaving before they arrive would abort their requests.
  await page.waitForLoadState('networkidle');
  await page.goto(`${base}/admin/security`);
  check(await page.isVisible('text=Désactivée'), 'security page: second factor off');
  await shot(page, size, 'security');
  await Promise.all([page.waitForURL(`${base}/admin/2fa/setup`), page.click('text=Activer la 2FA')]);
  check((await page.title()) === 'Activer 2FA - TREVIK Admin', 'setup page title');
  // The ten codes to write down stand two per line.
  const codes = (await page.inputValue('input[name=backup_codes]')).split(',');
  check(codes.length === 10, `ten backup codes (got ${codes.length})`);
  const lines = (await page.innerText('pre.codes')).split('\n').filter((l) => l.trim() !== '');
  check(lines.length === 5, `backup codes on five lines (got ${lines.length}: ${lines[0]})`);
  check(lines.every((l, i) => l.includes(codes[2 * i]) && l.includes(codes[2 * i + 1])),
        'backup codes two per line in order');
  await page.click('summary:has-text("Saisie manuelle de la clé")');
  const secret = await page.inputValue('input[name=temp_secret]');
  check((await page.textContent('code.secret')).trim() === secret, 'manual key shown');
  await noRawMarkers(page, '2fa setup');
  await shot(page, size, '2fa-setup');
  await page.fill('input[name=verify_code]', totp(secret));
  await Promise.all([
    page.waitForURL(/\/admin\/\?flash=success/),
    page.click('form[action="/admin/2fa/setup"] button[type=submit]'),
  ]);
  await page.waitForLoadState('networkidle');
  await page.goto(`${base}/admin/security`);
  check(await page.isVisible('text=Codes de secours restants : 10'), 'ten codes left');

  // Signing in again stops at the code page; "Annuler et se reconnecter" ends that pending
  // session on the server and shows the sign-in form, not the code page again.
  await signOut(page);
  await page.fill('input[name=username]', adminUser);
  await page.fill('input[name=password]', adminPass);
  await Promise.all([page.waitForURL(`${base}/admin/2fa/verify`), page.click('button[type=submit]')]);
  check(await page.isVisible('label[for=code]'), 'code field labelled');
  await page.click('summary:has-text("Utiliser un code de secours")');
  check(await page.isVisible('label[for=backup_code]'), 'backup code field labelled');
  await shot(page, size, '2fa-verify');
  await Promise.all([page.waitForURL(`${base}/admin/login`), page.click('text=Annuler et se reconnecter')]);
  check(await page.isVisible('input[name=username]'), 'sign-in form after cancelling');
  await page.goto(`${base}/admin/2fa/verify`);
  check(page.url() === `${base}/admin/login`, 'pending session gone');
  await page.fill('input[name=username]', adminUser);
  await page.fill('input[name=password]', adminPass);
  await Promise.all([page.waitForURL(`${base}/admin/2fa/verify`), page.click('button[type=submit]')]);
  await page.click('summary:has-text("Utiliser un code de secours")');
  await page.fill('input[name=backup_code]', codes[0]);
  await Promise.all([page.waitForURL(`${base}/admin/`), page.click('text=Utiliser le code')]);
  await page.waitForLoadState('networkidle');

  // A super admin removes it again from the users page, after the browser's confirmation.
  await page.goto(`${base}/admin/users`);
  const reset = page.locator('form[action="/admin/users/reset-2fa"] button');
  check(await reset.isVisible(), 'reset button for the enrolled user');
  await noRawMarkers(page, 'users');
  await shot(page, size, 'users');
  let asked = '';
  page.once('dialog', (d) => {
    asked = d.message();
    d.accept();
  });
  if (size.name === 'mobile') {
    const label = await page.locator('td[data-label=Email]').first().evaluate(
      (td) => getComputedStyle(td, '::before').content);
    check(label.includes('Email'), `user rows labelled: ${label}`);
  }
  await Promise.all([page.waitForURL(/\/admin\/users\?flash=success/), reset.click()]);
  check(asked.includes(adminUser) && asked.includes('codes de secours'), `reset question: ${asked}`);
  // The outcome stays in sight under the heading once the toast has gone.
  await page.locator('.toast').waitFor({ state: 'detached', timeout: 10000 });
  const box = page.locator('.flash-box-success');
  check((await box.textContent()) === `2FA réinitialisé pour ${adminUser}`, 'reset message box');
  check((await page.locator('.toast').count()) === 0, 'one message for one action');
  check((await reset.count()) === 0, 'no reset button once reset');
  await shot(page, size, 'users-reset');
  await signOut(page);
}

// A navigation that fails shows the refusal's own text in the layout, with a French
// explanation and a way back; other requests keep the plain text.
async function errorPage(page, size, path, status, text, name) {
  page.problems.allowed.push(new RegExp(`status of ${status}`));
  const res = await page.goto(`${base}${path}`);
  check(res.status() === status, `${path}: status ${res.status()}`);
  check((await page.locator('main strong', { hasText: text }).count()) === 1, `${path}: ${text} shown`);
  check((await page.locator('main a[role=button]').count()) >= 1, `${path}: a way back`);
  await shot(page, size, name);
  page.problems.allowed.pop();
  const plain = await page.request.get(`${base}${path}`, { headers: { Accept: '*/*' } });
  check(plain.status() === status && (await plain.text()) === `${text}\n`, `${path}: plain answer`);
}

// Two-factor is required of operators here: until mona has set it up, her session opens only
// the setup page (pages lead there, panels answer 401), and cancelling signs her out. Each
// size enrols her; then a super admin resets her, so the next size sees it again.
async function mandatorySecondFactor(page, size) {
  const required = `${base}/admin/2fa/setup?required=true`;
  const signInToSetup = async () => {
    await page.goto(`${base}/admin/login`);
    await page.fill('input[name=username]', requiredUser);
    await page.fill('input[name=password]', requiredPass);
    await Promise.all([page.waitForURL(required), page.click('button[type=submit]')]);
  };
  await signInToSetup();
  check(await page.isVisible('text=La 2FA est obligatoire pour votre rôle'), 'setup says it is required');
  await shot(page, size, '2fa-setup-required');
  await page.goto(`${base}/admin/`);
  check(page.url() === required, `dashboard leads to the setup: ${page.url()}`);
  const panel = await page.request.get(`${base}/admin/api/apps`, { maxRedirects: 0 });
  check(panel.status() === 401, `panel before set-up: ${panel.status()}`);
  await Promise.all([page.waitForURL(`${base}/admin/login`), page.click('text=Annuler et se déconnecter')]);
  await page.goto(`${base}/admin/`);
  check(page.url() === `${base}/admin/login`, 'cancelling signed out');
  await signInToSetup();
  const secret = await page.inputValue('input[name=temp_secret]');
  await page.fill('input[name=verify_code]', totp(secret));
  await Promise.all([
    page.waitForURL(/\/admin\/\?flash=success/),
    page.click('form[action="/admin/2fa/setup"] button[type=submit]'),
  ]);
  await page.waitForLoadState('networkidle');
  await page.waitForSelector('#apps-panel >> text=shop');
  await shot(page, size, 'dashboard-after-required-setup');
  await signOut(page);
  await resetSecondFactor(page.context().browser(), requiredUser);
}

// A super admin takes a user's second factor away again, in a browser of their own.
async function resetSecondFactor(browser, user) {
  const context = await browser.newContext();
  const page = await context.newPage();
  try {
    await signIn(page, adminUser, adminPass);
    await page.waitForLoadState('networkidle');
    await page.goto(`${base}/admin/users`);
    page.once('dialog', (d) => d.accept());
    await Promise.all([
      page.waitForURL(/\/admin\/users\?flash=success/),
      page.click(`form:has(input[name=username][value="${user}"]) button`),
    ]);
  } finally {
    await context.close();
  }
}

async function appAdmin(page, size) {
  await signIn(page, appUser, appPass);
  await page.waitForSelector('#apps-panel >> text=shop');
  check(!(await page.textContent('#apps-panel')).includes('blog'), 'app admin sees only shop');
  check(await page.isVisible('text=(App Admin)'), 'role line');
  check(await page.isVisible('text=Vos permissions'), 'permissions card');
  check((await page.locator('#services-panel').count()) === 0, 'no services panel');
  check((await page.locator('nav a[href="/admin/infra"]').count()) === 0, 'no infra link');
  await noRawMarkers(page, 'app admin dashboard');
  await shot(page, size, 'dashboard-app-admin');
  await page.goto(`${base}/admin/apps`);
  check(!(await page.content()).includes('/admin/apps/blog'), 'apps page lists only shop');
  await shot(page, size, 'apps-app-admin');
  // The scan is the super admins': an app admin is not offered it.
  await page.goto(`${base}/admin/apps/shop`);
  check((await page.locator('form[action$="/scan"]').count()) === 0, 'no scan button for an app admin');
  await shot(page, size, 'app-detail-app-admin');
  await errorPage(page, size, '/admin/apps/blog', 403, 'Forbidden', 'error-403-app-admin');
  await page.goto(`${base}/admin/`);
  await page.waitForLoadState('networkidle');
  await signOut(page);
}

const browser = await launch();
let failed = false;
try {
  for (const size of sizes) {
    for (const [name, steps] of [
      ['super admin', superAdmin],
      ['app admin', appAdmin],
      ['second factor required', mandatorySecondFactor],
      ['second factor', secondFactor],
    ]) {
      try {
        await scenario(browser, size, (page) => steps(page, size));
        console.log(`ok   ${name} at ${size.width}x${size.height}`);
      } catch (err) {
        failed = true;
        console.log(`FAIL ${name} at ${size.width}x${size.height}: ${err.message}`);
      }
    }
  }
} finally {
  await browser.close();
}
process.exit(failed ? 1 : 0);
