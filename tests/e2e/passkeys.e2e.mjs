// Passkeys in a real browser: Chromium's virtual authenticator (the DevTools protocol's
// WebAuthn domain) stands in for a security key.
//   node passkeys.e2e.mjs --base http://localhost:PORT --artefacts DIR --user user:pass
// At each size, for one user without a second factor: TOTP set up (for its backup codes), a
// key enrolled on the security page, signed out, signed in with the key, signed out, signed in
// with a backup code instead, the key removed and the second factor switched off again, so the
// next size starts from the same state. Every page is screenshotted and checked.
import { check, credentials, option, runAll, shot as shoot, signIn, totp } from './lib.mjs';

const base = option('base');
const artefacts = option('artefacts');
const [user, pass] = credentials(option('user'));

const shot = (page, size, name) => shoot(page, artefacts, size, name);

async function signOut(page) {
  await Promise.all([
    page.waitForURL(`${base}/admin/login`),
    page.click('form[action="/admin/logout"] button'),
  ]);
}

async function passwordStep(page) {
  await page.goto(`${base}/admin/login`);
  await page.fill('input[name=username]', user);
  await page.fill('input[name=password]', pass);
  await Promise.all([
    page.waitForURL(`${base}/admin/2fa/verify`),
    page.click('button[type=submit]'),
  ]);
}

async function passkeys(page, size) {
  // The browser's own authenticator: a platform key that holds resident credentials, verifies
  // its user and confirms presence by itself.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('WebAuthn.enable');
  const { authenticatorId } = await cdp.send('WebAuthn.addVirtualAuthenticator', {
    options: {
      protocol: 'ctap2',
      transport: 'internal',
      hasResidentKey: true,
      hasUserVerification: true,
      isUserVerified: true,
      automaticPresenceSimulation: true,
    },
  });
  // Removal and disabling ask for confirmation first.
  page.on('dialog', (d) => d.accept());

  // TOTP first: its backup codes are the way in without the key.
  await signIn(page, base, user, pass);
  await page.goto(`${base}/admin/2fa/setup`);
  const secret = await page.inputValue('input[name=temp_secret]');
  const codes = (await page.inputValue('input[name=backup_codes]')).split(',');
  await page.fill('input[name=verify_code]', totp(secret));
  await Promise.all([
    page.waitForURL(/flash=success/),
    page.click('form[action="/admin/2fa/setup"] button[type=submit]'),
  ]);
  // The dashboard's panels load once: leaving before they arrive would abort their requests.
  await page.waitForLoadState('networkidle');

  // Enrolment on the security page.
  await page.goto(`${base}/admin/security`);
  check(await page.isVisible('text=Aucune clé d\'accès enregistrée.'), 'no key listed yet');
  await shot(page, size, 'security-passkeys-empty');
  await page.fill('#passkey-name', 'Clé du navigateur');
  await Promise.all([
    page.waitForURL(/\/admin\/security\?info=/),
    page.click('button:has-text("Ajouter une clé d\'accès")'),
  ]);
  const row = page.locator('table.passkeys tbody tr');
  check((await row.count()) === 1, 'one key listed');
  check((await row.first().textContent()).includes('Clé du navigateur'), 'the key by its name');
  check((await row.first().textContent()).includes('Jamais'), 'never used yet');
  const { credentials: held } = await cdp.send('WebAuthn.getCredentials', { authenticatorId });
  check(held.length === 1, `the authenticator holds ${held.length} credentials`);
  await shot(page, size, 'security-passkey-added');

  // Signed out, then in with the key.
  await signOut(page);
  await passwordStep(page);
  check(await page.isVisible('button:has-text("Utiliser une clé d\'accès")'), 'key offered');
  await shot(page, size, '2fa-verify-passkey');
  await Promise.all([
    page.waitForURL(`${base}/admin/`),
    page.click('button:has-text("Utiliser une clé d\'accès")'),
  ]);
  await page.waitForLoadState('networkidle');
  await page.goto(`${base}/admin/security`);
  check(!(await row.first().textContent()).includes('Jamais'), 'last use shown after sign-in');
  const [{ signCount }] = (await cdp.send('WebAuthn.getCredentials', { authenticatorId }))
    .credentials;
  check(signCount >= 1, `the key signed (counter ${signCount})`);

  // Signed out, then in with a backup code instead of the key.
  await signOut(page);
  await passwordStep(page);
  await page.click('summary:has-text("Utiliser un code de secours")');
  await page.fill('input[name=backup_code]', codes[0]);
  await Promise.all([
    page.waitForURL(`${base}/admin/`),
    page.click('button:has-text("Utiliser le code")'),
  ]);
  await page.waitForLoadState('networkidle');

  // The key removed, with the password.
  await page.goto(`${base}/admin/security`);
  await page.click('table.passkeys summary:has-text("Supprimer")');
  await page.fill('table.passkeys input[name=password]', pass);
  await shot(page, size, 'security-passkey-remove');
  await Promise.all([
    page.waitForURL(/\/admin\/security\?info=/),
    page.click('button:has-text("Supprimer la clé")'),
  ]);
  check(await page.isVisible('text=Aucune clé d\'accès enregistrée.'), 'the key is gone');
  await shot(page, size, 'security-passkey-removed');

  // Back to no second factor for the next size.
  await page.fill('form[action="/admin/2fa/disable"] input[name=password]', pass);
  await Promise.all([
    page.waitForURL(/flash=success/),
    page.click('form[action="/admin/2fa/disable"] button[type=submit]'),
  ]);
  await page.waitForLoadState('networkidle');
  await cdp.send('WebAuthn.removeVirtualAuthenticator', { authenticatorId });
}

const passed = await runAll(base, [['passkeys', passkeys]]);
process.exit(passed ? 0 : 1);
