// Shared pieces of the browser tests: the real server binary on a loopback
// port with a throwaway data directory, headless Chromium through
// playwright-core, and a watch over every page for console errors, Content
// Security Policy violations, script errors and failed requests.
//
// Every wait here is on a condition with a generous deadline: the tests run
// on small, shared machines where a start-up can take many seconds.

import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';

export const USERNAME = 'admin';
export const PASSWORD = 'correct horse battery staple';

const START_DEADLINE_MS = 90_000;
const STOP_DEADLINE_MS = 30_000;
export const ACTION_TIMEOUT_MS = 30_000;
export const NAVIGATION_TIMEOUT_MS = 60_000;
// For a wait that includes a run of an outside program (yt-dlp, ffmpeg): on a
// busy machine the start of yt-dlp alone can take a minute.
export const PROGRAM_TIMEOUT_MS = 300_000;

// Reads --server <binary> and --artifacts <dir> from the command line.
export function options() {
  const { values } = parseArgs({
    options: {
      server: { type: 'string' },
      artifacts: { type: 'string' },
    },
  });
  if (!values.server || !values.artifacts) {
    throw new Error('usage: node <test>.mjs --server <framestash binary> --artifacts <dir>');
  }
  fs.mkdirSync(values.artifacts, { recursive: true });
  return { server: path.resolve(values.server), artifacts: path.resolve(values.artifacts) };
}

// playwright-core is installed into the build tree (npm ci, driven by CMake),
// which FRAMESTASH_NODE_MODULES names; it is a CommonJS package.
export function playwright() {
  const dir = process.env.FRAMESTASH_NODE_MODULES;
  if (!dir) {
    throw new Error('FRAMESTASH_NODE_MODULES is not set; run the browser tests through CTest');
  }
  return createRequire(path.join(dir, 'noop.js'))('playwright-core');
}

export async function launchBrowser() {
  const { chromium } = playwright();
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    timeout: NAVIGATION_TIMEOUT_MS,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// A bcrypt hash of `password` at the lowest cost, so sign-ins stay fast.
export function bcryptHash(password) {
  const out = execFileSync('htpasswd', ['-bnBC', '4', '', password], { encoding: 'utf8' });
  return out.replace(/[:\n]/g, '');
}

// Whether something may listen on `port` on every interface, as the server
// listens.
function canListen(port) {
  return new Promise((resolve) => {
    const probe = net.createServer();
    probe.unref();
    probe.once('error', () => resolve(false));
    probe.listen({ port, host: '::', ipv6Only: false }, () => probe.close(() => resolve(true)));
  });
}

// A port nobody listens on right now, for the server to listen on, picked at
// random below the kernel's ephemeral range. The kernel hands out ports in
// that range to every outgoing connection and every listen on port 0, so one
// taken from there can go to another process (tests running side by side
// connect all the time) before the server binds it.
async function freePort() {
  const first = 10_000;
  let ephemeralFirst = 32_768;
  try {
    ephemeralFirst = Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]);
  } catch {
    // not Linux: keep the usual start
  }
  if (!(ephemeralFirst - first >= 1000)) {
    throw new Error(`the ephemeral port range starts at ${ephemeralFirst}, leaving no ports to pick from`);
  }
  for (let attempt = 0; attempt < 100; attempt++) {
    const port = first + Math.floor(Math.random() * (ephemeralFirst - first));
    if (await canListen(port)) return port;
  }
  throw new Error(`no free port between ${first} and ${ephemeralFirst}`);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` until it returns a truthy value or `timeoutMs` passes; the
// last error a probe threw is part of the failure.
export async function eventually(what, probe, timeoutMs = ACTION_TIMEOUT_MS) {
  const deadline = Date.now() + timeoutMs;
  let lastError;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (err) {
      lastError = err;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}` + (lastError ? `: ${lastError.message}` : ''));
    }
    await sleep(100);
  }
}

// The server binary, running with its own data directory on a free loopback
// port. `stop()` sends SIGTERM and fails unless the process exits with 0.
// `extraEnv` adds to (or overrides) the environment it starts with.
export class Server {
  static async start(binary, artifacts, extraEnv = {}) {
    const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'framestash-browser-'));
    const port = await freePort();
    const env = Object.fromEntries(Object.entries(process.env).filter(([key]) => !key.startsWith('FRAMESTASH_')));
    Object.assign(env, {
      FRAMESTASH_DATA_DIR: dataDir,
      FRAMESTASH_PORT: String(port),
      FRAMESTASH_USERNAME: USERNAME,
      FRAMESTASH_PASSWORD_HASH: bcryptHash(PASSWORD),
      // Nothing listens there: the start-up tool install fails at once and
      // never reaches the internet.
      FRAMESTASH_RELEASE_BASE_URL: 'http://127.0.0.1:9',
      FRAMESTASH_WORKERS: '1',
    }, extraEnv);
    const logPath = path.join(artifacts, 'server.log');
    const log = fs.openSync(logPath, 'w');
    // setpriv execs the server with a parent-death signal, so a runner that
    // is killed (a ctest timeout, ^C) never leaves a server behind.
    const child = spawn('setpriv', ['--pdeathsig', 'KILL', '--', binary], { env, stdio: ['ignore', log, log] });
    fs.closeSync(log);
    const server = new Server(child, port, dataDir, logPath);
    try {
      await server.#waitHealthy();
    } catch (err) {
      await server.stop().catch(() => {});
      throw err;
    }
    return server;
  }

  constructor(child, port, dataDir, logPath) {
    this.child = child;
    this.port = port;
    this.dataDir = dataDir;
    this.logPath = logPath;
    this.baseURL = `http://127.0.0.1:${port}`;
    this.exited = new Promise((resolve) => {
      child.on('exit', (code, signal) => resolve({ code, signal }));
      child.on('error', (err) => resolve({ code: null, signal: null, error: err }));
    });
    this.exit = null;
    this.exited.then((exit) => {
      this.exit = exit;
    });
  }

  log() {
    try {
      return fs.readFileSync(this.logPath, 'utf8');
    } catch {
      return '';
    }
  }

  async #waitHealthy() {
    await eventually(
      `GET ${this.baseURL}/healthz to answer`,
      async () => {
        if (this.exit) {
          throw new Error(`the server exited early (${describeExit(this.exit)}); its log:\n${this.log()}`);
        }
        const res = await fetch(`${this.baseURL}/healthz`, { signal: AbortSignal.timeout(5_000) });
        await res.arrayBuffer();
        return res.ok;
      },
      START_DEADLINE_MS,
    ).catch((err) => {
      // An early exit is the cause, not the deadline.
      if (this.exit) throw new Error(`the server exited early (${describeExit(this.exit)}); its log:\n${this.log()}`);
      throw err;
    });
  }

  // Stops the server with SIGTERM and resolves once it has exited with 0.
  async stop() {
    try {
      if (!this.exit) {
        this.child.kill('SIGTERM');
        // The deadline's timer is cleared once the server is gone: a pending
        // timer would keep this process alive for the rest of the deadline.
        let timer;
        const deadline = new Promise((resolve) => {
          timer = setTimeout(() => resolve(null), STOP_DEADLINE_MS);
        });
        const exit = await Promise.race([this.exited, deadline]).finally(() => clearTimeout(timer));
        if (!exit) {
          this.child.kill('SIGKILL');
          await this.exited;
          throw new Error(`the server did not exit within ${STOP_DEADLINE_MS} ms of SIGTERM; its log:\n${this.log()}`);
        }
      }
      if (this.exit.code !== 0) {
        throw new Error(`the server ended with ${describeExit(this.exit)}, not exit status 0; its log:\n${this.log()}`);
      }
    } finally {
      fs.rmSync(this.dataDir, { recursive: true, force: true });
    }
  }
}

function describeExit({ code, signal, error }) {
  if (error) return `spawn error: ${error.message}`;
  return signal ? `signal ${signal}` : `exit status ${code}`;
}

// Records everything on `page` that a clean page never shows: console errors
// and warnings (Chromium reports CSP violations and failed resource loads
// there; a violation cannot be caught from the page without a script),
// uncaught script errors, failed requests and error statuses of subresources.
export function watch(page) {
  const problems = [];
  page.setDefaultTimeout(ACTION_TIMEOUT_MS);
  page.setDefaultNavigationTimeout(NAVIGATION_TIMEOUT_MS);
  page.on('console', (msg) => {
    const text = msg.text();
    if (msg.type() === 'error' || /Content[- ]Security[- ]Policy/i.test(text)) {
      problems.push(`console ${msg.type()} on ${page.url()}: ${text}`);
    }
  });
  page.on('pageerror', (err) => problems.push(`page error on ${page.url()}: ${err.message}`));
  page.on('requestfailed', (req) => {
    // A navigation that a click replaces is aborted on purpose.
    const reason = req.failure()?.errorText ?? '';
    if (reason !== 'net::ERR_ABORTED') problems.push(`request failed: ${req.method()} ${req.url()}: ${reason}`);
  });
  page.on('response', (res) => {
    if (res.status() >= 400) problems.push(`HTTP ${res.status()} for ${res.request().method()} ${res.url()}`);
  });
  return problems;
}

export function assertNoProblems(problems) {
  if (problems.length > 0) {
    throw new Error(`the pages reported ${problems.length} problem(s):\n  ${problems.join('\n  ')}`);
  }
}
