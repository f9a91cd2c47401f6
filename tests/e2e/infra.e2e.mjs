// The Infra section in a real browser, against a real sshd whose account runs the stand-in
// incus and systemctl and a real nginx -t on a private configuration:
//   node infra.e2e.mjs --base http://localhost:PORT --artefacts DIR --admin user:pass
//     --ssh user@127.0.0.1:PORT --key FILE --relay-port PORT --remote DIR [--chromium PATH]
// A super administrator adds a server whose port is closed at first (the test says offline),
// then opens it (a relay to the sshd: online), synchronises the containers twice, starts,
// stops and restarts them, imports the nginx sites, reloads nginx with a broken and then a
// sound configuration, watches the counters panel refresh and deletes the server. Both window
// sizes; every page is screenshotted into the artefacts folder.
import {
  chownSync,
  existsSync,
  lchownSync,
  mkdirSync,
  readFileSync,
  readdirSync,
  rmSync,
  statSync,
  symlinkSync,
  writeFileSync,
} from 'node:fs';
import { createConnection, createServer } from 'node:net';
import { join } from 'node:path';
import { check, credentials, option, runAll, shot as shoot, signIn } from './lib.mjs';

const base = option('base');
const artefacts = option('artefacts');
const [adminUser, adminPass] = credentials(option('admin'));
const ssh = /^(.+)@([^@]+):(\d+)$/.exec(option('ssh'));
check(ssh, '--ssh must be user@host:port');
const [, sshUser, sshHost, sshPort] = ssh;
const keyFile = option('key');
const relayPort = Number(option('relay-port'));
const remote = option('remote');

const shot = (page, size, name) => shoot(page, artefacts, size, name);

// --- the remote side: the stand-ins' state, written as the sshd account would own it ---

const owner = statSync(remote);

function writeRemote(rel, text) {
  const path = join(remote, rel);
  writeFileSync(path, text);
  chownSync(path, owner.uid, owner.gid);
}

function linkRemote(target, rel) {
  const path = join(remote, rel);
  symlinkSync(join(remote, target), path);
  lchownSync(path, owner.uid, owner.gid);
}

function remoteLines(rel) {
  const path = join(remote, rel);
  return existsSync(path) ? readFileSync(path, 'utf8').split('\n').filter((l) => l !== '') : [];
}

// Back to the canned Incus states and empty site directories (the call logs are kept: the
// stand-ins append to them).
function resetRemote() {
  for (const name of readdirSync(remote)) {
    if (name.startsWith('incus-state.') || name.endsWith('.fail') || name === 'systemctl-fail') {
      rmSync(join(remote, name));
    }
  }
  for (const dir of ['nginx/sites-available', 'nginx/sites-enabled']) {
    rmSync(join(remote, dir), { recursive: true, force: true });
    mkdirSync(join(remote, dir), { mode: 0o755 });
    chownSync(join(remote, dir), owner.uid, owner.gid);
  }
}

// The server's port: closed until open() starts relaying it to the sshd, as a host that
// comes up. The console's known-hosts file holds the sshd's key for this port too.
function relay() {
  const sockets = new Set();
  const server = createServer((client) => {
    const upstream = createConnection({ host: sshHost, port: Number(sshPort) });
    for (const s of [client, upstream]) {
      sockets.add(s);
      s.on('error', () => {});
      s.on('close', () => sockets.delete(s));
    }
    client.pipe(upstream);
    upstream.pipe(client);
  });
  return {
    open: () =>
      new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(relayPort, '127.0.0.1', resolve);
      }),
    close: () =>
      new Promise((resolve) => {
        for (const s of sockets) s.destroy();
        if (!server.listening) return resolve();
        server.close(() => resolve());
      }),
  };
}

// --- the page ---

// The outcome of an action: one message (the box under the heading, no toast), announced,
// in the page's flow under the navigation; an error keeps a close button.
async function flash(page, kind) {
  const box = page.locator(`.flash-box-${kind}`);
  await box.waitFor({ state: 'visible' });
  check((await page.locator('.flash-box, .toast').count()) === 1, 'one message for one action');
  check((await box.getAttribute('role')) === (kind === 'error' ? 'alert' : 'status'), `${kind} role`);
  check((await box.locator('.message-close').count()) === (kind === 'error' ? 1 : 0),
        `${kind} close button`);
  await clearOfNavigation(page, box);
  return (await box.locator('.message-text').textContent()).trim();
}

async function clearOfNavigation(page, box) {
  const nav = await page.locator('nav.top').boundingBox();
  const b = await box.boundingBox();
  check(b.y >= nav.y + nav.height || b.y + b.height <= nav.y, 'message clear of the navigation');
}

// Presses a button whose form posts to `action` and waits for the redirect back to `landing`.
// Actions are sent in the background and then open the answer's page: wait for that new
// page, not for the address the current one may already have.
async function landOn(page, landing, click, timeout = 15000) {
  const opened = page.waitForEvent('framenavigated', {
    predicate: (f) => f === page.mainFrame() && new URL(f.url()).pathname === landing &&
      new URL(f.url()).searchParams.has('flash'),
    timeout,
  });
  await click();
  await opened;
  await page.waitForLoadState('load');
}

async function press(page, action, landing, button = 'button') {
  await landOn(page, landing, () => page.click(`form[action="${action}"] ${button}`));
}

function containerRow(page, name) {
  return page
    .locator('article.containers tbody tr')
    .filter({ has: page.locator('td:first-child', { hasText: new RegExp(`^${name}$`) }) });
}

async function containerState(page, name) {
  const row = containerRow(page, name);
  const badge = (await row.locator('td:nth-child(4)').textContent()).trim();
  const buttons = (await row.locator('td:nth-child(5) button').allTextContents()).map((t) => t.trim());
  return `${badge} [${buttons.join(' ')}]`;
}

// Presses a container's button; stop and restart ask first (returns the question).
async function containerAction(page, detail, name, word) {
  const row = containerRow(page, name);
  let asked = '';
  const answer = (d) => {
    asked = d.message();
    d.accept();
  };
  page.once('dialog', answer);
  await landOn(page, detail, () => row.locator(`form:has(input[name=action][value=${word}]) button`).click());
  page.off('dialog', answer);
  return asked;
}

// A port that accepts connections and never says a word: an SSH dial to it waits for the
// server's greeting until the console's 30 s time-out.
function silentPort(port) {
  const sockets = new Set();
  const server = createServer((c) => {
    sockets.add(c);
    c.on('error', () => {});
    c.on('close', () => sockets.delete(c));
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve({
      close: () => new Promise((done) => {
        for (const c of sockets) c.destroy();
        server.close(() => done());
      }),
    }));
  });
}

async function cardCount(page) {
  return page.locator('article.server-card').count();
}

async function infraSection(page, size) {
  resetRemote();
  const host = relay();
  try {
    await walkThrough(page, size, host);
  } finally {
    await host.close();
  }
}

async function walkThrough(page, size, host) {
  const name = `loopback-${size.name}`;
  await signIn(page, base, adminUser, adminPass);
  if (size.name === 'desktop') {
    await Promise.all([page.waitForURL(`${base}/admin/infra`), page.click('nav a[href="/admin/infra"]')]);
  } else {
    await page.goto(`${base}/admin/infra`);
  }
  check((await page.title()) === 'Infrastructure - TREVIK Admin', 'list page title');
  check((await page.getAttribute('nav a[href="/admin/infra"]', 'aria-current')) === 'page', 'Infra marked current');
  const cardsBefore = await cardCount(page);
  await shot(page, size, 'infra-list-empty');

  // Add the server through the form.
  await Promise.all([
    page.waitForURL(`${base}/admin/infra/servers/new`),
    page.click('text=+ Nouveau Serveur'),
  ]);
  check((await page.inputValue('input[name=ssh_port]')) === '22', 'port preset');
  check((await page.inputValue('input[name=ssh_user]')) === 'root', 'user preset');
  await page.fill('input[name=name]', name);
  await page.fill('input[name=host]', sshHost);
  await page.fill('input[name=ssh_port]', String(relayPort));
  await page.fill('input[name=ssh_user]', sshUser);
  await page.fill('input[name=ssh_key_file]', keyFile);
  await page.check('input[name=has_incus]');
  await page.check('input[name=has_nginx]');
  await shot(page, size, 'infra-new-server');
  await press(page, '/admin/infra/servers/new', '/admin/infra', 'button[type=submit]');
  check((await flash(page, 'success')) === 'Serveur créé', 'created message');
  check((await cardCount(page)) === cardsBefore + 1, 'one card more');
  const card = page.locator('article.server-card', { hasText: name });
  const cardText = await card.textContent();
  for (const want of ['?', 'Incus', 'Nginx', `Host\u00a0: ${sshHost}`,
                      `SSH\u00a0: ${sshUser}:${relayPort}`, 'Containers\u00a0: 0', 'Sites Nginx\u00a0: 0']) {
    check(cardText.includes(want), `new card shows ${want}: ${cardText}`);
  }
  check(!cardText.includes('VPN IP'), 'no VPN IP entry without an address');
  await shot(page, size, 'infra-list-created');

  // Its page: the three cards, nothing imported yet.
  await Promise.all([
    page.waitForURL(/\/admin\/infra\/servers\/\d+$/),
    card.locator('a:has-text("Détails")').click(),
  ]);
  const detail = new URL(page.url()).pathname;
  check((await page.title()) === `${name} - TREVIK Admin`, 'detail page title');
  check(await page.isVisible('text=Containers Incus (0)'), 'containers card');
  check(await page.isVisible('text=Sites Nginx (0)'), 'sites card');
  check(await page.isVisible('text=Aucun container.'), 'no containers yet');
  check(await page.isVisible('text=Aucun site.'), 'no sites yet');
  check(await page.isVisible(`text=Clé SSH\u00a0: ${keyFile}`), 'key file shown');
  await shot(page, size, 'infra-detail-new');

  // Test SSH while nothing listens on the port, then once the host is up.
  await press(page, `${detail}/test-ssh`, detail);
  const refused = await flash(page, 'error');
  check(refused.startsWith(`Erreur SSH: ssh dial ${sshHost}:${relayPort}: `), `offline: ${refused}`);
  check(await page.isVisible('h1 >> .badge:has-text("Offline")'), 'offline badge');
  await shot(page, size, 'infra-ssh-offline');
  check((await page.getAttribute('nav a[href="/admin/infra"]', 'aria-current')) === 'true',
        'Infra marked as the section of a server page');

  // The other actions name the cause of a failed connection too, cut to a readable length.
  for (const action of ['sync-containers', 'nginx-reload']) {
    await press(page, `${detail}/${action}`, detail);
    const cause = await flash(page, 'error');
    check(cause.startsWith(`Erreur SSH: ssh dial ${sshHost}:${relayPort}: `) && cause.length <= 212,
          `${action} while offline: ${cause}`);
  }

  // A dial that hangs: the button shows that it runs, with the seconds spent, for the whole
  // 30 s, and a second press sends nothing.
  await page.goto(`${base}${detail}`);
  const mute = await silentPort(relayPort);
  try {
    let posts = 0;
    const count = (req) => {
      if (req.method() === 'POST' && req.url().endsWith(`${detail}/test-ssh`)) posts++;
    };
    page.on('request', count);
    const button = page.locator(`form[action="${detail}/test-ssh"] button`);
    const landed = landOn(page, detail, () => button.click({ noWaitAfter: true }), 90000);
    await page.waitForFunction((sel) => {
      const b = document.querySelector(sel);
      return b && b.getAttribute('aria-busy') === 'true' && /Connexion SSH en cours… [2-9]\u00a0s$/.test(b.textContent);
    }, `form[action="${detail}/test-ssh"] button`, { timeout: 20000 });
    await button.click({ force: true, noWaitAfter: true });
    await shot(page, size, 'infra-ssh-dialing');
    await page.waitForFunction((sel) => /en cours… (1[2-9]|2\d)\u00a0s$/.test(document.querySelector(sel)?.textContent || ''),
                               `form[action="${detail}/test-ssh"] button`, { timeout: 40000 });
    await landed;
    page.off('request', count);
    check(posts === 1, `one request for two presses (got ${posts})`);
    const hung = await flash(page, 'error');
    check(hung.startsWith(`Erreur SSH: `) && /timed out|time-?out/i.test(hung), `hung dial: ${hung}`);
  } finally {
    await mute.close();
  }
  await host.open();
  await press(page, `${detail}/test-ssh`, detail);
  const ok = await flash(page, 'success');
  check(/^Connexion OK: \S+\s.*load average/s.test(ok), `online: ${ok}`);
  check(await page.isVisible('h1 >> .badge:has-text("Online")'), 'online badge');
  await shot(page, size, 'infra-ssh-online');

  // Containers: imported by the first synchronisation, only their states refreshed by the
  // second (vm1 was frozen and is now running).
  await press(page, `${detail}/sync-containers`, detail);
  check((await flash(page, 'success')) === 'Sync OK: 3 nouveaux containers', 'first sync');
  check(await page.isVisible('text=Containers Incus (3)'), 'three containers');
  const web = containerRow(page, 'web');
  check((await web.locator('td:nth-child(2)').textContent()) === '10.10.0.5', 'web address');
  check((await web.locator('td:nth-child(3)').textContent()).startsWith('Debian bookworm'), 'web image');
  check((await containerRow(page, 'db').locator('td:nth-child(2)').textContent()) === '-', 'db without address');
  const states = async () => [
    await containerState(page, 'web'),
    await containerState(page, 'db'),
    await containerState(page, 'vm1'),
  ].join(', ');
  check((await states()) === 'Running [Stop Restart], Stopped [Start], ? []', `after first sync: ${await states()}`);
  await shot(page, size, 'infra-containers-synced');
  // Stopping is destructive: it asks first, and a refusal sends nothing.
  let question = '';
  const before = page.url();
  page.once('dialog', (d) => {
    question = d.message();
    d.dismiss();
  });
  await containerRow(page, 'web').locator('form:has(input[name=action][value=stop]) button').click();
  check(question.includes('web') && question.includes(name), `stop question: ${question}`);
  await page.waitForTimeout(300);  // a submission, had one started, would be navigating now
  check(page.url() === before, 'still on the page after a refusal');
  check((await containerState(page, 'web')) === 'Running [Stop Restart]', 'nothing stopped on refusal');
  check(remoteLines('incus-state.web').length === 0, 'incus untouched on refusal');
  // Destructive buttons look destructive; on a phone every action button is at least 44 px
  // high and stands on its own line.
  for (const b of await page.locator('main form:has(input[value=stop]) button, main form:has(input[value=restart]) button, main form[action$="/delete"] button').all()) {
    check(await b.evaluate((e) => e.classList.contains('danger')), 'destructive button styled');
  }
  if (size.name === 'mobile') {
    for (const b of await page.locator('main button:visible, main [role=button]:visible').all()) {
      const box = await b.boundingBox();
      check(box.height >= 44, `button ${await b.textContent()} ${box.height}px high`);
    }
    const tops = await containerRow(page, 'web').locator('td:nth-child(5) button').evaluateAll(
      (bs) => bs.map((b) => Math.round(b.getBoundingClientRect().top)));
    check(new Set(tops).size === tops.length, `row buttons side by side: ${tops}`);
  }
  writeRemote('incus-state.vm1', 'Running\n');
  await press(page, `${detail}/sync-containers`, detail);
  check((await flash(page, 'success')) === 'Sync OK: 0 nouveaux containers', 'second sync');
  check(await page.isVisible('text=Containers Incus (3)'), 'still three containers');
  check((await states()) === 'Running [Stop Restart], Stopped [Start], Running [Stop Restart]',
        `after second sync: ${await states()}`);

  // Stop web, start db, restart vm1 from their rows: the page and Incus agree after each.
  const actions = [
    ['web', 'stop', 'Stopped [Start]', 'Stopped'],
    ['db', 'start', 'Running [Stop Restart]', 'Running'],
    ['vm1', 'restart', 'Running [Stop Restart]', 'Running'],
  ];
  for (const [container, word, shown, incus] of actions) {
    const asked = await containerAction(page, detail, container, word);
    check(word === 'start' ? asked === '' : asked.includes(container) && asked.includes(name),
          `${word} ${container} asked: ${asked}`);
    check((await flash(page, 'success')) === `Container ${container}: ${word} OK`, `${word} ${container}`);
    check((await containerState(page, container)) === shown, `${container} after ${word}`);
    check(remoteLines(`incus-state.${container}`)[0] === incus, `incus state of ${container}`);
  }
  await shot(page, size, 'infra-containers-driven');

  // Sites: shop enabled, blog only available.
  const site = 'server {\n    listen 127.0.0.1:18096;\n    return 204;\n}\n';
  writeRemote('nginx/sites-available/shop', site);
  writeRemote('nginx/sites-available/blog', site);
  linkRemote('nginx/sites-available/shop', 'nginx/sites-enabled/shop');
  await press(page, `${detail}/sync-nginx`, detail);
  check((await flash(page, 'success')) === 'Sync OK: 2 nouveaux sites', 'sites sync');
  check(await page.isVisible('text=Sites Nginx (2)'), 'two sites');
  const sites = [];
  for (const row of await page.locator('article.sites tbody tr').all()) {
    sites.push((await row.locator('td').allTextContents()).map((t) => t.trim()).join(' '));
  }
  check(sites.join(', ') === 'blog proxy Non Inactif, shop proxy Non Actif', `sites: ${sites.join(', ')}`);
  await shot(page, size, 'infra-sites-synced');

  // Reload: refused while a broken site is enabled (nothing reloaded), then done.
  const reloads = () => remoteLines('systemctl.log').length;
  const reloadsBefore = reloads();
  writeRemote('nginx/sites-available/broken', 'server {\n    oops on;\n}\n');
  linkRemote('nginx/sites-available/broken', 'nginx/sites-enabled/broken');
  await press(page, `${detail}/nginx-reload`, detail);
  const broken = await flash(page, 'error');
  check(broken.startsWith('Erreur reload: nginx config invalid: ') && broken.includes('oops'),
        `broken reload: ${broken}`);
  check(reloads() === reloadsBefore, 'nothing reloaded after a failed test');
  await shot(page, size, 'infra-reload-refused');
  rmSync(join(remote, 'nginx/sites-enabled/broken'));
  await press(page, `${detail}/nginx-reload`, detail);
  check((await flash(page, 'success')) === 'Nginx rechargé', 'reload');
  check(reloads() === reloadsBefore + 1, 'one reload');
  await shot(page, size, 'infra-reload-done');

  // The list's counters: the totals as the page was made, then the fragment every 30 seconds.
  await page.goto(`${base}/admin/infra`);
  const counters = async () => {
    const cards = [];
    for (const card of await page.locator('#infra-status article').all()) {
      cards.push(`${(await card.locator('h2').textContent()).trim()} ${(await card.locator('p').textContent()).trim()}`);
    }
    return cards;
  };
  const made = await counters();
  const servers = await cardCount(page);
  check(made.join(', ') === `${servers} Serveurs, 3 Containers, 2 Sites Nginx`, `counters: ${made}`);
  await shot(page, size, 'infra-list-counters');
  if (size.name === 'desktop') {
    await page.locator('#infra-status >> text=running').waitFor({ timeout: 45000 });
    const online = await page.locator('article.server-card .badge:has-text("Online")').count();
    const fresh = await counters();
    check(fresh.join(', ') === `${servers} Serveurs (${online} online), 3 Containers (2 running), 2 Sites Nginx`,
          `refreshed counters: ${fresh}`);
    await shot(page, size, 'infra-counters-refreshed');
  }

  // Delete after the browser's confirmation: the server, its containers and sites are gone.
  await page.goto(`${base}${detail}`);
  const webID = /\/admin\/infra\/containers\/(\d+)\//.exec(
    await containerRow(page, 'web').locator('form').first().getAttribute('action'))[1];
  let asked = '';
  page.once('dialog', (d) => {
    asked = d.message();
    d.accept();
  });
  await press(page, `${detail}/delete`, '/admin/infra');
  check(asked.startsWith('Supprimer ce serveur ?') && asked.includes(name) &&
        asked.includes('3 container(s) et 2 site(s) Nginx'), `confirmation: ${asked}`);
  check((await flash(page, 'success')) === 'Serveur supprimé', 'deleted message');
  check((await cardCount(page)) === cardsBefore, 'one card fewer');
  check((await page.locator('article.server-card', { hasText: name }).count()) === 0, 'card gone');
  await shot(page, size, 'infra-list-deleted');
  const gone = await page.request.get(`${base}${detail}`);
  check(gone.status() === 404 && (await gone.text()) === 'Server not found\n', `page of a deleted server: ${gone.status()}`);
  const csrf = await page.inputValue('form[action="/admin/logout"] input[name=csrf_token]');
  const orphan = await page.request.post(`${base}/admin/infra/containers/${webID}/action`, {
    form: { csrf_token: csrf, action: 'start' },
    maxRedirects: 0,
  });
  check(orphan.status() === 404 && (await orphan.text()) === 'Container not found\n',
        `container of a deleted server: ${orphan.status()} ${await orphan.text()}`);
  const status = await (await page.request.get(`${base}/admin/api/infra/status`)).text();
  check(/<h2>0<\/h2><p>Containers \(0 running\)/.test(status), `counters after delete: ${status}`);
}

const passed = await runAll(base, [['infra section', infraSection]]);
process.exit(passed ? 0 : 1);
