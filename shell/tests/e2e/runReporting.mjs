// Runs a test build of the shell and collects the JSON lines its page scenario reports on stdout.
import { spawn } from 'node:child_process';

export function runReporting(binary, args, { env = {}, timeoutMs }) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, [...args, '--timeout-ms', String(timeoutMs)], {
      env: { ...process.env, GSETTINGS_BACKEND: 'memory', ...env },
    });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    child.on('error', reject);
    child.on('close', (code) => {
      const lines = out.split('\n').filter((l) => l.startsWith('{')).map((l) => JSON.parse(l));
      resolve({ code, lines, stderr: err });
    });
  });
}
