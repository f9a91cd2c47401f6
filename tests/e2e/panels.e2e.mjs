// The dashboard's panels when a service does not answer, in a real browser:
//   node panels.e2e.mjs --base http://localhost:PORT --artefacts DIR --admin user:pass
//     --cron-pid PID [--chromium PATH]
// trevik-cron is stopped (SIGSTOP), so the cron panel's request fails with its 500: the panel
// says "Service indisponible" with the status and offers "Réessayer", which brings the jobs
// back once the service is continued (SIGCONT). Run alone, after the scenarios that share
// the services, at 1280x800 and at 390x844.
import { check, credentials, option, runAll, shot as shoot, signIn } from './lib.mjs';

const base = option('base');
const artefacts = option('artefacts');
const [adminUser, adminPass] = credentials(option('admin'));
const cronPid = Number(option('cron-pid'));
const shot = (page, size, name) => shoot(page, artefacts, size, name);

async function failedPanel(page, size) {
  await signIn(page, base, adminUser, adminPass);
  await page.waitForSelector('#cron-panel >> text=nightly_export');
  // The refused request and htmx's report of it are what this scenario is about.
  page.problems.allowed.push(/status of 500/, /htmx:responseError/, /Response Status Error Code 500/);
  process.kill(cronPid, 'SIGSTOP');
  try {
    await page.goto(`${base}/admin/`);
    const failed = page.locator('#cron-panel .panel-error');
    await failed.waitFor({ timeout: 30000 });
    const text = await failed.textContent();
    check(text.includes('Service indisponible (HTTP 500)'), `failed panel: ${text}`);
    check((await failed.getAttribute('role')) === 'alert', 'failure announced');
    check(!(await page.textContent('#cron-panel')).includes('Chargement'), 'no endless loading');
    await page.waitForSelector('#services-panel >> text=trevik-cron', { timeout: 30000 });
    await shot(page, size, 'dashboard-panel-failed');
  } finally {
    process.kill(cronPid, 'SIGCONT');
  }
  await page.click('#cron-panel >> text=Réessayer');
  await page.waitForSelector('#cron-panel >> text=nightly_export', { timeout: 30000 });
  page.problems.allowed.length = 0;
  await shot(page, size, 'dashboard-panel-retried');
}

const ok = await runAll(base, [['a panel whose service is stopped', failedPanel]]);
process.exit(ok ? 0 : 1);
