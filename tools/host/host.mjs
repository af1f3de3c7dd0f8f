#!/usr/bin/env node
// A stand-in for the Vimbra host, enough to run one plugin and open its page:
// it asks the plugin to describe itself, starts it on a free loopback port,
// serves the host scripts the page loads from /script/, forwards the plugin's
// UI path with a CSRF token added, and ends the plugin through its terminate
// endpoint on Ctrl-C (SIGINT, SIGTERM or SIGHUP).
//
//   node tools/host/host.mjs [--port N] [--jquery FILE] PLUGIN_EXECUTABLE
//   node <sdk prefix>/share/vimbra_plugin/host.mjs ... (as the SDK installs it)
//
// --port is the host's own port (default: env PORT, else 8080; 0 lets the
// system choose). --jquery is the minified jQuery 3.6 to serve at
// /script/jquery-3.6.0.min.js (default: the copy installed under
// tests/browser/node_modules in a source checkout, else Debian's libjs-jquery;
// without either that path answers 404).
//
// Standard output carries three lines a caller may parse, in this order:
//   plugin <id> pid <pid> at http://127.0.0.1:<port>
//   csrf token <token>
//   open http://127.0.0.1:<port><ui_path>/
// The plugin's standard error passes through unchanged; the host's own notes
// go to standard error prefixed with "host: ". The host exits with the
// plugin's exit status once the plugin has ended, whoever ended it.

import { spawn } from 'node:child_process';
import { randomBytes, randomUUID } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import process from 'node:process';

const Loopback = '127.0.0.1';
const IntrospectTimeoutMs = 10_000;
const ReadyTimeoutMs = 15_000;
const TermTimeoutMs = 3_000;
const ExitTimeoutMs = 5_000;
const CsrfHeader = 'x-vimbra-csrf';
// Where jQuery is looked for when --jquery is not given, relative to this file:
// the test tree's npm copy in a checkout, then Debian's libjs-jquery.
const DefaultJquery = [
  '../../tests/browser/node_modules/jquery/dist/jquery.min.js',
  '/usr/share/javascript/jquery/jquery.min.js',
];
const HostVersion = '1.0.0';

// The page's host-provided helper: it reads the token the plugin put into the
// page, so scripts can send it back with their requests.
const UtilsJs = `// Host helpers for plugin pages.
(function (global) {
  "use strict";
  function csrfToken() {
    var meta = document.querySelector('meta[name="vimbra.csrf.Token"]');
    return meta ? meta.getAttribute("content") : "";
  }
  global.vimbra = { csrfToken: csrfToken, csrfHeader: "X-Vimbra-Csrf" };
  if (global.jQuery) {
    global.jQuery.ajaxPrefilter(function (options, original, xhr) {
      if (!options.crossDomain) xhr.setRequestHeader("X-Vimbra-Csrf", csrfToken());
    });
  }
})(window);
`;

// Headers that describe one connection and must not be passed along.
const HopByHop = new Set([
  'connection', 'keep-alive', 'proxy-authenticate', 'proxy-authorization', 'proxy-connection',
  'te', 'trailer', 'transfer-encoding', 'upgrade',
]);

function note(message) {
  process.stderr.write(`host: ${message}\n`);
}

function fail(message) {
  note(message);
  process.exit(1);
}

function parseArgs(argv) {
  const here = path.dirname(fileURLToPath(import.meta.url));
  const options = {
    port: process.env.PORT ?? '8080',
    jquery: undefined,
    plugin: undefined,
  };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) fail(`${arg} needs a value`);
      return argv[++i];
    };
    if (arg === '--port') options.port = value();
    else if (arg.startsWith('--port=')) options.port = arg.slice('--port='.length);
    else if (arg === '--jquery') options.jquery = value();
    else if (arg.startsWith('--jquery=')) options.jquery = arg.slice('--jquery='.length);
    else if (arg.startsWith('-') || options.plugin !== undefined) fail(`unexpected argument ${arg}`);
    else options.plugin = arg;
  }
  if (options.plugin === undefined) fail('usage: host.mjs [--port N] [--jquery FILE] PLUGIN_EXECUTABLE');
  if (!/^\d+$/.test(options.port) || Number(options.port) > 65535) fail(`bad port ${options.port}`);
  options.port = Number(options.port);
  if (options.jquery === undefined) {
    options.jquery = DefaultJquery.map((file) => path.resolve(here, file)).find((file) => existsSync(file));
  }
  return options;
}

function introspect(executable) {
  return new Promise((resolve, reject) => {
    const child = spawn(executable, ['-introspect'], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`-introspect did not finish within ${IntrospectTimeoutMs} ms`));
    }, IntrospectTimeoutMs);
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => { out += chunk; });
    child.on('error', (err) => { clearTimeout(timer); reject(err); });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      if (code !== 0) return reject(new Error(`-introspect ended with ${signal ?? `status ${code}`}`));
      try {
        resolve(JSON.parse(out));
      } catch (err) {
        reject(new Error(`-introspect printed no valid JSON: ${err.message}`));
      }
    });
  });
}

// Asks the system for a free loopback port. Another process could take it
// before the plugin binds it; the plugin then ends at once and we say so.
function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, Loopback, () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function request(port, pathname, headers, timeoutMs) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: Loopback, port, path: pathname, headers, agent: false }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.setTimeout(timeoutMs, () => req.destroy(new Error(`GET ${pathname} timed out`)));
    req.on('error', reject);
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitUntilServing(port, uiPath, token, exited) {
  const deadline = Date.now() + ReadyTimeoutMs;
  while (Date.now() < deadline) {
    if (exited()) throw new Error('the plugin ended before it served its UI');
    try {
      const status = await request(port, `${uiPath}/`, { 'X-Vimbra-Csrf': token }, 1_000);
      if (status === 200) return;
    } catch {
      // Not listening yet.
    }
    await sleep(50);
  }
  throw new Error(`the plugin did not answer on ${uiPath}/ within ${ReadyTimeoutMs} ms`);
}

function forward(req, res, pluginPort, token) {
  const headers = {};
  for (const [name, value] of Object.entries(req.headers)) {
    if (!HopByHop.has(name) && name !== CsrfHeader) headers[name] = value;
  }
  headers['X-Vimbra-Csrf'] = token;
  headers['x-forwarded-for'] = req.socket.remoteAddress ?? '';
  const upstream = http.request(
    { host: Loopback, port: pluginPort, method: req.method, path: req.url, headers, agent: false },
    (answer) => {
      const out = {};
      for (const [name, value] of Object.entries(answer.headers)) {
        if (!HopByHop.has(name)) out[name] = value;
      }
      res.writeHead(answer.statusCode ?? 502, out);
      answer.pipe(res);
    });
  upstream.on('error', (err) => {
    if (!res.headersSent) {
      res.writeHead(502, { 'Content-Type': 'text/plain; charset=utf-8' });
      res.end(`plugin unreachable: ${err.message}\n`);
    } else {
      res.destroy();
    }
  });
  req.pipe(upstream);
}

function underPath(pathname, prefix) {
  return pathname === prefix || pathname.startsWith(`${prefix}/`);
}

function hostHandler({ jquery, uiPath, pluginPort, token }) {
  return (req, res) => {
    const pathname = (req.url ?? '/').split('?')[0];
    if (underPath(pathname, uiPath)) return forward(req, res, pluginPort, token);
    const reply = (status, type, body) => {
      res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(body) });
      res.end(req.method === 'HEAD' ? undefined : body);
    };
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      return reply(405, 'text/plain; charset=utf-8', 'method not allowed\n');
    }
    if (pathname === '/script/jquery-3.6.0.min.js' && jquery !== undefined) {
      return reply(200, 'text/javascript; charset=utf-8', jquery);
    }
    if (pathname === '/script/utils.js') return reply(200, 'text/javascript; charset=utf-8', UtilsJs);
    if (pathname === '/') {
      res.writeHead(302, { Location: `${uiPath}/` });
      return res.end();
    }
    return reply(404, 'text/plain; charset=utf-8', '404 page not found\n');
  };
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  let jquery;
  if (options.jquery === undefined) {
    note('no jQuery found (give one with --jquery FILE, or install libjs-jquery): '
      + '/script/jquery-3.6.0.min.js answers 404');
  } else {
    try {
      jquery = readFileSync(options.jquery, 'utf8');
    } catch (err) {
      fail(`cannot read jQuery (${err.message})`);
    }
  }

  let spec;
  try {
    spec = await introspect(options.plugin);
  } catch (err) {
    fail(`introspection of ${options.plugin} failed: ${err.message}`);
  }
  if (typeof spec.ui_path !== 'string' || !spec.ui_path.startsWith('/')) {
    fail(`the plugin's description has no usable ui_path: ${JSON.stringify(spec.ui_path)}`);
  }
  const uiPath = spec.ui_path.replace(/\/+$/, '');
  if (uiPath === '') fail('a plugin UI at / would hide the host\'s own paths');

  // Bind the host first so its port is known to the plugin's configuration.
  const token = randomBytes(24).toString('base64url');
  const pluginPort = await freePort();
  const server = http.createServer(hostHandler({ jquery, uiPath, pluginPort, token }));
  await new Promise((resolve) => {
    server.once('error', (err) => fail(`cannot listen on ${Loopback}:${options.port}: ${err.message}`));
    server.listen(options.port, Loopback, resolve);
  });
  const hostPort = server.address().port;

  const config = {
    port: pluginPort,
    runtime_const: { vimbra_version: HostVersion, vimbra_uuid: randomUUID(), development_build: true },
    api_key: randomBytes(16).toString('hex'),
    vimbra_port: hostPort,
  };
  const plugin = spawn(options.plugin, [`-configure=${JSON.stringify(config)}`], {
    stdio: ['ignore', 'pipe', 'inherit'],
    // A group of its own, so that Ctrl-C in a terminal reaches only the host,
    // which then ends the plugin the way the host does.
    detached: true,
  });
  // Outside introspection a plugin has nothing to say on standard output;
  // anything it writes there is shown as a fault, apart from our own lines.
  plugin.stdout.setEncoding('utf8');
  plugin.stdout.on('data', (chunk) => note(`plugin wrote to standard output: ${JSON.stringify(chunk)}`));
  let exitStatus = null;
  const exited = new Promise((resolve) => {
    plugin.on('exit', (code, signal) => {
      exitStatus = code ?? 128 + (os.constants.signals[signal] ?? 0);
      note(`plugin exited with ${signal ? `signal ${signal}` : `status ${code}`}`);
      resolve(exitStatus);
    });
  });
  plugin.on('error', (err) => fail(`cannot start ${options.plugin}: ${err.message}`));

  // Whoever ends the plugin (the page through /ui/term, or we on a signal),
  // the host goes with it and reports its status.
  exited.then((status) => {
    server.close();
    server.closeAllConnections?.();
    process.exit(status);
  });

  let stopping = false;
  const stop = async (signal) => {
    if (stopping) return;
    stopping = true;
    note(`${signal}: ending the plugin through ${uiPath}/term`);
    try {
      await request(pluginPort, `${uiPath}/term`, { 'X-Vimbra-Csrf': token }, TermTimeoutMs);
    } catch (err) {
      note(`terminate request failed: ${err.message}`);
    }
    const timer = setTimeout(() => {
      note(`plugin still running after ${ExitTimeoutMs} ms; killing pid ${plugin.pid}`);
      plugin.kill('SIGKILL');
    }, ExitTimeoutMs);
    await exited;
    clearTimeout(timer);
  };
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(signal, () => stop(signal));

  try {
    await waitUntilServing(pluginPort, uiPath, token, () => exitStatus !== null);
  } catch (err) {
    note(err.message);
    if (exitStatus === null) plugin.kill('SIGKILL');
    await exited;
    process.exit(1);
  }
  process.stdout.write(`plugin ${spec.id} pid ${plugin.pid} at http://${Loopback}:${pluginPort}\n`);
  process.stdout.write(`csrf token ${token}\n`);
  process.stdout.write(`open http://${Loopback}:${hostPort}${uiPath}/\n`);
}

main().catch((err) => fail(err.stack ?? String(err)));
