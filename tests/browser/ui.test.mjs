// The plugin's page as a person sees it: the plugin runs behind the host
// stand-in, which adds its token and serves the host scripts, and Chromium
// loads the page through it.
//
//   VIMBRA_WAF=build/release/vimbra-waf node --test tests/browser/ui.test.mjs
//   node tests/browser/ui.test.mjs build/release/vimbra-waf
//
// Chromium comes from CHROMIUM_PATH or from PATH; the screenshot goes to
// VIMBRA_ARTIFACTS_DIR, by default the artifacts/ folder beside the executable.
// The npm packages it needs (playwright-core, and jquery for the host) are
// pinned in package.json and package-lock.json beside it: `npm ci` here.

import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, existsSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import process from 'node:process';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const hostScript = path.resolve(here, '../../tools/host/host.mjs');
const StartTimeoutMs = 30_000;
const ExitTimeoutMs = 10_000;
const PageTimeoutMs = 15_000;

function pluginExecutable() {
  const candidate = process.env.VIMBRA_WAF || process.argv[2];
  assert.ok(candidate, 'set VIMBRA_WAF (or pass the path) to the built vimbra-waf executable');
  const resolved = path.resolve(candidate);
  assert.ok(existsSync(resolved), `no executable at ${resolved}`);
  return resolved;
}

function chromiumExecutable() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch {
      // Not this name.
    }
  }
  assert.fail('no chromium on PATH; set CHROMIUM_PATH');
}

function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no result within ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

function isAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (err) {
    return err.code === 'EPERM';
  }
}

// Starts the host stand-in on a system-chosen port and waits for its three
// announcement lines.
async function startHost(executable) {
  const child = spawn(process.execPath, [hostScript, '--port', '0', executable], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const host = { child, stdout: '', stderr: '', exit: null };
  host.exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      host.exit = { code, signal };
      resolve(host.exit);
    });
  });
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => { host.stderr += chunk; });
  child.stdout.setEncoding('utf8');
  const announced = new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => {
      host.stdout += chunk;
      const plugin = host.stdout.match(/^plugin (\S+) pid (\d+) at (http:\/\/127\.0\.0\.1:\d+)$/m);
      const token = host.stdout.match(/^csrf token (\S+)$/m);
      const open = host.stdout.match(/^open (http:\/\/127\.0\.0\.1:\d+\/\S*)$/m);
      if (plugin && token && open) {
        Object.assign(host, {
          pluginId: plugin[1], pluginPid: Number(plugin[2]), pluginUrl: plugin[3], token: token[1], url: open[1],
        });
        resolve(host);
      }
    });
    host.exited.then(({ code, signal }) =>
      reject(new Error(`host ended before it was ready (${signal ?? code}):\n${host.stderr}`)));
  });
  try {
    return await withTimeout(announced, StartTimeoutMs, 'host start-up');
  } catch (err) {
    await stopHost(host);
    throw err;
  }
}

// Ends what startHost started, by PID, if it is still running.
async function stopHost(host) {
  if (!host) return;
  if (host.exit === null) {
    host.child.kill('SIGTERM');
    try {
      await withTimeout(host.exited, ExitTimeoutMs, 'host exit after SIGTERM');
    } catch {
      host.child.kill('SIGKILL');
      await host.exited;
    }
  }
  if (host.pluginPid && isAlive(host.pluginPid)) process.kill(host.pluginPid, 'SIGKILL');
}

async function launchBrowser(userDataDir) {
  const args = [
    '--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync',
  ];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return chromium.launchPersistentContext(userDataDir, {
    executablePath: chromiumExecutable(),
    headless: true,
    args,
    viewport: { width: 1024, height: 640 },
    timeout: PageTimeoutMs,
  });
}

describe('plugin page through the host', { timeout: 120_000 }, () => {
  const executable = pluginExecutable();
  let host;
  let context;
  let userDataDir;
  let page;
  let mainResponse;
  const consoleLines = [];
  const failedRequests = [];
  const badResponses = [];
  const requested = [];

  before(async () => {
    host = await startHost(executable);
    userDataDir = mkdtempSync(path.join(os.tmpdir(), 'vimbra-waf-chromium-'));
    context = await launchBrowser(userDataDir);
    page = context.pages()[0] ?? (await context.newPage());
    page.on('console', (msg) => consoleLines.push(msg.text()));
    page.on('requestfailed', (req) => failedRequests.push(`${req.url()}: ${req.failure()?.errorText}`));
    page.on('request', (req) => requested.push(new URL(req.url()).pathname));
    page.on('response', (res) => {
      if (res.status() >= 400) badResponses.push(`${res.url()}: ${res.status()}`);
    });
    const loaded = page.waitForEvent('console', {
      predicate: (msg) => msg.text() === 'Vimbra WAF plugin loaded',
      timeout: PageTimeoutMs,
    });
    mainResponse = await page.goto(host.url, { waitUntil: 'load', timeout: PageTimeoutMs });
    await loaded;
    await page.waitForLoadState('networkidle', { timeout: PageTimeoutMs });
  });

  after(async () => {
    await context?.close().catch(() => {});
    if (userDataDir) rmSync(userDataDir, { recursive: true, force: true });
    await stopHost(host);
  });

  test('the script ran once, after jQuery and the host helper', async () => {
    assert.deepEqual(consoleLines.filter((line) => line === 'Vimbra WAF plugin loaded'), ['Vimbra WAF plugin loaded']);
    const scripts = await page.$$eval('script', (elements) => elements.map((e) => e.getAttribute('src')));
    assert.deepEqual(scripts, ['/script/jquery-3.6.0.min.js', '/script/utils.js', './app.js']);
    assert.equal(await page.evaluate(() => window.jQuery?.fn.jquery), '3.6.0');
  });

  test('the page carries the host token exactly once and no placeholder', async () => {
    assert.equal(mainResponse.status(), 200);
    assert.match(mainResponse.headers()['content-type'], /^text\/html/);
    const html = await mainResponse.text();
    assert.equal(html.split(host.token).length - 1, 1, 'token occurrences in the served HTML');
    assert.ok(!html.includes('{{.csrfToken}}'), 'placeholder left in the served HTML');
    assert.ok(!html.includes('missing-csrf-token'), 'the host token did not reach the plugin');
    const meta = await page.$eval('meta[name="vimbra.csrf.Token"]', (e) => e.getAttribute('content'));
    assert.equal(meta, host.token);
    // The host helper reads the same element, as later page scripts will.
    assert.equal(await page.evaluate(() => window.vimbra.csrfToken()), host.token);
  });

  test('the texts are those of the placeholder page', async () => {
    const texts = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      charset: document.characterSet,
      viewport: document.querySelector('meta[name="viewport"]')?.getAttribute('content'),
      title: document.title,
      heading: document.querySelector('header h1')?.textContent,
      headerLines: [...document.querySelectorAll('header p')].map((e) => e.textContent),
      mainParagraphs: [...document.querySelectorAll('main p')].map((e) => e.textContent),
    }));
    assert.deepEqual(texts, {
      lang: 'en',
      charset: 'UTF-8',
      viewport: 'width=device-width, initial-scale=1.0',
      title: 'Vimbra WAF',
      heading: 'Vimbra WAF',
      headerLines: ['Web Application Firewall \u2014 coming soon.'],
      mainParagraphs: ['Configure firewall rules, rate limits, and IP blocking from this panel.'],
    });
  });

  test('the style sheet is applied', async () => {
    const styles = await page.evaluate(() => {
      const css = (selector) => getComputedStyle(document.querySelector(selector));
      const body = css('body');
      const h1 = css('h1');
      return {
        bodyColor: body.color,
        bodyBackground: body.backgroundColor,
        bodyFontSize: body.fontSize,
        bodyPadding: body.padding,
        bodyMaxWidth: body.maxWidth,
        bodyBoxSizing: body.boxSizing,
        h1FontSize: h1.fontSize,
        h1MarginBottom: h1.marginBottom,
        paragraphColor: css('main p').color,
        paragraphMargin: css('main p').margin,
      };
    });
    assert.deepEqual(styles, {
      bodyColor: 'rgb(26, 26, 46)',
      bodyBackground: 'rgb(245, 246, 250)',
      bodyFontSize: '14px',
      bodyPadding: '20px',
      bodyMaxWidth: '960px',
      bodyBoxSizing: 'border-box',
      h1FontSize: '20px',
      h1MarginBottom: '8px',
      paragraphColor: 'rgb(99, 110, 114)',
      paragraphMargin: '0px',
    });
  });

  test('every sub-resource loaded', async () => {
    for (const resource of ['/ui/style.css', '/ui/app.js', '/script/jquery-3.6.0.min.js', '/script/utils.js']) {
      assert.ok(requested.includes(resource), `${resource} was not requested: ${requested.join(', ')}`);
    }
    assert.deepEqual(failedRequests, []);
    assert.deepEqual(badResponses, []);
  });

  test('screenshot', async () => {
    const dir = process.env.VIMBRA_ARTIFACTS_DIR || path.join(path.dirname(executable), 'artifacts');
    mkdirSync(dir, { recursive: true });
    const file = path.join(dir, 'ui.png');
    const png = await page.screenshot({ path: file, fullPage: true, timeout: PageTimeoutMs });
    assert.deepEqual([...png.subarray(0, 4)], [0x89, 0x50, 0x4e, 0x47], 'not a PNG');
  });

  test('/ui/term ends the plugin with status 0, and the host with it', async () => {
    const answer = await withTimeout(fetch(new URL('/ui/term', host.url)), ExitTimeoutMs, 'GET /ui/term');
    assert.equal(answer.status, 200);
    assert.equal(await answer.text(), '');
    const exit = await withTimeout(host.exited, ExitTimeoutMs, 'host exit after /ui/term');
    assert.deepEqual(exit, { code: 0, signal: null }, host.stderr);
    assert.match(host.stderr, /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} vimbra-waf shutting down$/m);
    assert.match(host.stderr, /^host: plugin exited with status 0$/m);
    assert.doesNotMatch(host.stderr, /plugin wrote to standard output/);
    assert.equal(isAlive(host.pluginPid), false, 'plugin process still running');
  });
});

describe('the host on Ctrl-C', { timeout: 60_000 }, () => {
  let host;
  after(() => stopHost(host));

  test('ends the plugin through its terminate endpoint, then itself', async () => {
    host = await startHost(pluginExecutable());
    host.child.kill('SIGINT');
    const exit = await withTimeout(host.exited, ExitTimeoutMs, 'host exit after SIGINT');
    assert.deepEqual(exit, { code: 0, signal: null }, host.stderr);
    assert.match(host.stderr, /vimbra-waf shutting down\n/);
    assert.match(host.stderr, /^host: plugin exited with status 0$/m);
    assert.equal(isAlive(host.pluginPid), false, 'plugin process still running');
  });
});
