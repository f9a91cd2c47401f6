// User administration in a real browser: headless Chromium driven by playwright-core.
//   node users.e2e.mjs --base http://localhost:PORT --artefacts DIR --admin user:pass
//     [--chromium PATH]
// A super administrator creates a user from the users page and reads the one-time password,
// opens the user's page and changes the user's apps; the new user signs in with the one-time
// password, lands on "Changer le mot de passe" and chooses a password, then reaches the
// dashboard; the super administrator removes the user. Both at 1280x800 and at 390x844.
import { check, credentials, launch, option, shot as shoot, signIn, sizes } from './lib.mjs';

const base = option('base');
const artefacts = option('artefacts');
const [adminUser, adminPass] = credentials(option('admin'));
const shot = (page, size, name) => shoot(page, artefacts, size, name);

async function walk(browser, size) {
  const name = `nina_${size.name}`;
  const admin = await browser.newContext({ viewport: { width: size.width, height: size.height } });
  const page = await admin.newPage();
  page.setDefaultTimeout(15000);
  await signIn(page, base, adminUser, adminPass);
  await page.goto(`${base}/admin/users`);
  await shot(page, size, 'users-admin');
  await page.fill('#new-username', name);
  await page.fill('#new-email', `${name}@example.com`);
  await page.selectOption('#new-role', 'app_admin');
  await page.check('#create-user input[name=apps][value=shop]');
  await Promise.all([page.waitForURL(`${base}/admin/users/create`), page.click('#create-user button[type=submit]')]);
  const once = (await page.textContent('#one-time-password')).trim();
  check(/^[0-9a-f]{6}-[0-9a-f]{6}-[0-9a-f]{6}$/.test(once), `one-time password: ${once}`);
  await shot(page, size, 'users-created');

  await page.goto(`${base}/admin/users/${name}/edit`);
  check(await page.isChecked('input[name=apps][value=shop]'), 'the ticked app is shown');
  await shot(page, size, 'user-edit');
  await page.check('input[name=apps][value=blog]');
  await Promise.all([page.waitForURL(/\/admin\/users\?flash=success/), page.click('form[action$="/edit"] button[type=submit]')]);

  // The new user's first sign-in ends on the password page, whatever is asked for.
  const user = await browser.newContext({ viewport: { width: size.width, height: size.height } });
  const upage = await user.newPage();
  upage.setDefaultTimeout(15000);
  await upage.goto(`${base}/admin/login`);
  await upage.fill('input[name=username]', name);
  await upage.fill('input[name=password]', once);
  await Promise.all([upage.waitForURL(`${base}/admin/password`), upage.click('button[type=submit]')]);
  check(await upage.isVisible('text=Votre mot de passe est à usage unique'), 'forced change said');
  await shot(upage, size, 'password-required');
  await upage.fill('#current-password', once);
  await upage.fill('#new-password', 'a-password-of-her-own');
  await upage.fill('#confirm-password', 'a-password-of-her-own');
  await Promise.all([upage.waitForURL(/\/admin\/security/), upage.click('form[action="/admin/password"] button')]);
  await upage.goto(`${base}/admin/apps/blog`);
  check(await upage.isVisible('h1 >> text=blog'), 'the app given later is reachable');
  await user.close();

  await page.goto(`${base}/admin/users/${name}/edit`);
  page.once('dialog', (d) => d.accept());
  await Promise.all([page.waitForURL(/\/admin\/users\?flash=success/), page.click('form[action$="/delete"] button')]);
  check(!(await page.isVisible(`td >> text="${name}"`)), 'the removed user is gone');
  await admin.close();
}

const browser = await launch();
let ok = true;
try {
  for (const size of sizes) {
    try {
      await walk(browser, size);
      console.log(`ok   user administration at ${size.width}x${size.height}`);
    } catch (err) {
      ok = false;
      console.log(`FAIL user administration at ${size.width}x${size.height}: ${err.message}`);
    }
  }
} finally {
  await browser.close();
}
process.exit(ok ? 0 : 1);
