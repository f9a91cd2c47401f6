// A cron job's page in a real browser: headless Chromium driven by playwright-core.
//   node cron.e2e.mjs --base http://localhost:PORT --artefacts DIR --admin user:pass
//     --appadmin user:pass [--chromium PATH]
// A super administrator opens a job from the dashboard's cron panel; an app administrator
// opens one from the app's page, starts it with "Exécuter maintenant" and sees its outcome
// once the run ends, and is refused another app's job. Both at 1280x800 and at 390x844.
import { check, credentials, option, runAll, shot as shoot, signIn } from './lib.mjs';

const base = option('base');
const artefacts = option('artefacts');
const [adminUser, adminPass] = credentials(option('admin'));
const [appUser, appPass] = credentials(option('appadmin'));
const shot = (page, size, name) => shoot(page, artefacts, size, name);

async function fromTheDashboard(page, size) {
  await signIn(page, base, adminUser, adminPass);
  const link = page.locator('#cron-panel a[href="/admin/cron/shop/office_hours_report"]');
  check((await link.textContent()) === 'Historique', 'the panel links each job to its history');
  await link.waitFor({ state: 'visible' });
  await Promise.all([page.waitForURL(`${base}/admin/cron/shop/office_hours_report`), link.click()]);
  check(
    await page.isVisible('text=toutes les 30 minutes, de 8 h à 18 h 59, du lundi au vendredi'),
    'schedule in words',
  );
  check(await page.isVisible('code >> text="*/30 8-18 * * 1-5"'), 'schedule expression');
  check(await page.isVisible('text=Prochaine exécution'), 'next run');
  await shot(page, size, 'cron-job');
}

async function runNowAsAppAdmin(page, size) {
  await signIn(page, base, appUser, appPass);
  await page.goto(`${base}/admin/apps/shop`);
  const link = page.locator('#app-cron-panel a[href="/admin/cron/shop/nightly_export"]');
  await link.waitFor({ state: 'visible' });
  await Promise.all([page.waitForURL(`${base}/admin/cron/shop/nightly_export`), link.click()]);
  await Promise.all([
    page.waitForURL(/\/admin\/cron\/shop\/nightly_export\?.*follow=1/),
    page.click('button >> text=Exécuter maintenant'),
  ]);
  // The page follows the run until its record appears, then shows how it went.
  const outcome = page.locator('#cron-runs >> text=/Exécution terminée/');
  await outcome.waitFor({ state: 'visible', timeout: 30000 });
  const text = await outcome.textContent();
  check(text.includes('succès'), `run outcome: ${text}`);
  check(await page.isVisible('#cron-runs td >> text=Succès'), 'run listed');
  await shot(page, size, 'cron-job-run');

  // Another app's job is not the app admin's (asked beside the page, whose console would
  // report the refusal as an error).
  const other = await page.request.get(`${base}/admin/cron/blog/anything`);
  check(other.status() === 403, `other app's job answered ${other.status()}`);
}

const ok = await runAll(base, [
  ['cron job from the dashboard', fromTheDashboard],
  ['cron run by an app admin', runNowAsAppAdmin],
]);
process.exit(ok ? 0 : 1);
