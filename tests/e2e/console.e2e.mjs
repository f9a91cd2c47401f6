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
const origin = new URL(base).origin;

const shot = (page, size, name) => shoot(page, artefacts, size, name);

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
  try {
    await steps(page);
  } finally {
    await context.close();
  }
  check(problems.length === 0, `${size.name}:\n  ${problems.join('\n  ')}`);
}

async function superAdmin(page, size) {
  // Sign-in page, then the dashboard.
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
  await shot(page, size, 'flash');
  await toast.waitFor({ state: 'detached', timeout: 10000 });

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

  // A super admin removes it again from the users page, after the browser's confirmation.
  await page.goto(`${base}/admin/users`);
  const reset = page.locator('form[action="/admin/users/reset-2fa"] button');
  check(await reset.isVisible(), 'reset button for the enrolled user');
  await noRawMarkers(page, 'users');
  await shot(page, size, 'users');
  page.once('dialog', (d) => d.accept());
  await Promise.all([page.waitForURL(/\/admin\/users\?flash=success/), reset.click()]);
  // The outcome stays in sight under the heading once the toast has gone.
  await page.locator('.toast').waitFor({ state: 'detached', timeout: 10000 });
  const box = page.locator('.flash-box-success');
  check((await box.textContent()) === `2FA réinitialisé pour ${adminUser}`, 'reset message box');
  check((await reset.count()) === 0, 'no reset button once reset');
  await shot(page, size, 'users-reset');
  await signOut(page);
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
  const refused = await page.request.get(`${base}/admin/apps/blog`);
  check(refused.status() === 403, `blog refused to the app admin (got ${refused.status()})`);
  await signOut(page);
}

const browser = await launch();
let failed = false;
try {
  for (const size of sizes) {
    for (const [name, steps] of [
      ['super admin', superAdmin],
      ['app admin', appAdmin],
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
