// The demo program run by the browser tests: its standard output line by line, with waits for
// a line, and a stop that does not hang.

import { spawn } from 'node:child_process';

export class Demo {
  // Starts `demoPath` with `args` on Qt's offscreen platform; `cwd` and `env` add to that.
  constructor(demoPath, args, { cwd, env } = {}) {
    this.lines = [];
    this.waiters = [];
    this.proc = spawn(demoPath, args, {
      cwd,
      env: { ...process.env, QT_QPA_PLATFORM: 'offscreen', ...env },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    let pending = '';
    this.proc.stdout.setEncoding('utf8');
    this.proc.stdout.on('data', (chunk) => {
      pending += chunk;
      let nl;
      while ((nl = pending.indexOf('\n')) >= 0) {
        this.lines.push(pending.slice(0, nl));
        pending = pending.slice(nl + 1);
      }
      this.waiters = this.waiters.filter((w) => !w());
    });
    this.stderr = '';
    this.proc.stderr.setEncoding('utf8');
    this.proc.stderr.on('data', (chunk) => { this.stderr += chunk; });
    this.exited = new Promise((resolve) => this.proc.on('exit', resolve));
  }

  send(line) { this.proc.stdin.write(line + '\n'); }

  // Resolves with the first line from index `from` on that matches `rx`.
  waitFor(rx, timeoutMs, from = 0) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const hit = this.lines.slice(from).find((l) => rx.test(l));
        if (hit !== undefined) { clearTimeout(timer); resolve(hit); return true; }
        return false;
      };
      const timer = setTimeout(() => {
        reject(new Error(`no demo line matching ${rx}; output:\n${this.lines.join('\n')}\n` +
                         `stderr:\n${this.stderr}`));
      }, timeoutMs);
      if (!check()) this.waiters.push(check);
    });
  }

  async stop() {
    if (this.proc.exitCode === null) this.proc.kill('SIGTERM');
    await Promise.race([this.exited, new Promise((r) => setTimeout(r, 5000))]);
    if (this.proc.exitCode === null) this.proc.kill('SIGKILL');
  }
}
