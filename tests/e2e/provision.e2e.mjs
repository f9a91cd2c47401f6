// App provisioning in a real browser: headless Chromium driven by playwright-core.
//   node provision.e2e.mjs --base http://localhost:PORT --artefacts DIR --admin user:pass
//     [--chromium PATH]
// A super administrator scans the shop database from the app's page and sees the success
// toast and the new schema table, then creates an app from the form and lands on its page.
// Both run at 1280x800 and at 390x844. A console error, an uncaught exception, a failed request
// or a request to any other host fails the run.
import { check, credentials, option, runAll, shot as shoot, signIn as signInAs } from './lib.mjs';

const base = option('base');
const artefacts = option('artefacts');
const [adminUser, adminPass] = credentials(option('admin'));

const shot = (page, size, name) => shoot(page, artefacts, size, name);

async function scanFromTheAppPage(page, size) {
  await page.goto(`${base}/admin/apps/shop`);
  check((await page.getAttribute('nav a[href="/admin/apps"]', 'aria-current')) === 'true',
        'Applications marked as the section of an app page');
  // The scan replaces files that exist: the page and the question say which.
  check(await page.isVisible('text=Existe déjà et sera remplacé par le scan'), 'replaced files named');
  await shot(page, size, 'scan-before');
  let asked = '';
  page.once('dialog', (d) => {
    asked = d.message();
    d.accept();
  });
  await Promise.all([
    page.waitForURL(/\/admin\/apps\/shop\?flash=success&msg=/, { timeout: 60000 }),
    page.click('form[action="/admin/apps/shop/scan"] button'),
  ]);
  check(asked.includes('schema.yaml') && /\d+ routes?/.test(asked), `scan question: ${asked}`);
  const toast = page.locator('.toast.toast-success');
  await toast.waitFor({ state: 'visible' });
  const text = await toast.textContent();
  check(text.includes('Scan terminé : 3 tables détectées'), `scan toast: ${text}`);
  // The schema table now shows the live tables, and the owned table got its routes.
  check(await page.isVisible('text=Schema - Tables'), 'schema table');
  for (const table of ['customers', 'orders', 'notes']) {
    check(await page.isVisible(`td >> text="${table}"`), `schema row ${table}`);
  }
  check(await page.isVisible('text=Routes API'), 'routes table');
  check(await page.isVisible('td >> text="/notes/{id}"'), 'route of the owned table');
  await shot(page, size, 'scan-done');
}

async function createFromTheForm(page, size) {
  const name = `crm_${size.name}`;
  await page.goto(`${base}/admin/apps`);
  await Promise.all([page.waitForURL(`${base}/admin/apps/new`), page.click('text=+ Nouvelle App')]);
  check((await page.title()) === 'Nouvelle Application - TREVIK Admin', 'form title');
  check((await page.inputValue('input[name=version]')) === '1.0', 'version preset');
  check((await page.inputValue('input[name=base_path]')) === '/api', 'base path preset');
  check((await page.inputValue('input[name=db_port]')) === '3306', 'port preset');
  check((await page.inputValue('select[name=jwt_expiry]')) === '24h', 'lifetime preselected');
  await shot(page, size, 'new-app-form');
  // The browser itself refuses a name of the wrong form.
  await page.fill('input[name=app_name]', 'Bad Name');
  check(!(await page.locator('input[name=app_name]').evaluate((e) => e.checkValidity())),
        'name pattern checked in the browser');
  await page.fill('input[name=app_name]', name);
  await page.fill('textarea[name=hosts]', `${name}.example.com\nwww.${name}.example.com`);
  await page.fill('input[name=db_host]', '127.0.0.1');
  await page.fill('input[name=db_user]', name);
  await page.fill('input[name=db_name]', name);
  await page.fill('input[name=db_password]', 'a password: # with [signs]');
  await page.selectOption('select[name=jwt_expiry]', '168h');
  await Promise.all([
    page.waitForURL(`${base}/admin/apps/${name}`),
    page.click('button[type=submit]:has-text("Créer")'),
  ]);
  check(await page.isVisible(`text=${name}.example.com`), 'new app page shows its host');
  // What was written and what comes next, once.
  const notice = page.locator('article.next-steps');
  check(await notice.isVisible(), 'creation notice');
  const written = await notice.locator('li code').allTextContents();
  check(written.some((f) => f.endsWith(`/apps/${name}/app.yaml`)) &&
        written.some((f) => f.endsWith(`/${name}_db_pass`)), `files written: ${written}`);
  check((await notice.textContent()).includes('Scanner la base'), 'next step named');
  await shot(page, size, 'new-app-page');
  // A scan before the database service knows the app says so plainly.
  page.once('dialog', (d) => d.accept());
  await Promise.all([
    page.waitForURL((u) => u.pathname === `/admin/apps/${name}` && u.searchParams.has('flash'),
                    { timeout: 60000 }),
    page.click(`form[action="/admin/apps/${name}/scan"] button`),
  ]);
  const failed = await page.locator('.toast-error .message-text').textContent();
  check(failed.startsWith('Erreur scan: ') && !failed.includes('unknown app:'), `scan of the new app: ${failed}`);
  if (/ne connaît pas encore/.test(failed)) check(failed.includes('relancez le scan'), 'what to do');
  check((await page.locator('article.next-steps').count()) === 0, 'creation notice shown once');
  await shot(page, size, 'new-app-scan-refused');
  await page.goto(`${base}/admin/apps`);
  check(await page.isVisible(`a[href="/admin/apps/${name}"]`), 'new app in the apps list');
}

const passed = await runAll(base, [
  ['scan from the app page', async (page, size) => {
    await signInAs(page, base, adminUser, adminPass);
    await scanFromTheAppPage(page, size);
  }],
  ['create an app from the form', async (page, size) => {
    await signInAs(page, base, adminUser, adminPass);
    await createFromTheForm(page, size);
  }],
]);
process.exit(passed ? 0 : 1);
