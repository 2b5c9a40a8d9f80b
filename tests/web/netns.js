// A test file that needs a fixed port runs inside a network namespace of its
// own (only a loopback interface, brought up), so a copy of the application
// the user runs on this machine neither blocks it nor is reached by it.
//
// At the top of such a file:
//     if (require('./netns').rerunInOwnNetworkNamespace(module)) return;
// With `{ addresses: ['10.77.9.1'] }` those addresses are put on the
// namespace's loopback too: a computer of the test that must be reached at
// an address other than loopback (one the account service reports, which we
// never dial at loopback) answers there, still inside the namespace.
// The first run starts the same file again under unshare(1), passes its
// output through (the test runner reads it as the file's own) and ends with
// its status; the run inside goes on with the tests. As root a plain network
// namespace is made; otherwise a user namespace maps the user to root first
// (Debian allows that to ordinary users). The browser the file launches runs
// inside too and reaches the page hosts on the namespace's loopback.
'use strict';

const { spawnSync } = require('node:child_process');

const INSIDE = 'BW_OWN_NETNS';

function rerunInOwnNetworkNamespace(mod, { addresses = [] } = {}) {
  if (process.env[INSIDE] === '1') return false;
  const asRoot = typeof process.getuid === 'function' && process.getuid() === 0;
  const unshare = [
    // Ends with the process that started it (setpriv), and ends its child
    // with itself (--kill-child), so a stopped test run leaves nothing behind.
    '--pdeathsig', 'KILL', '--', 'unshare',
    ...(asRoot ? [] : ['--user', '--map-root-user']),
    '--net', '--kill-child', '--',
    'sh', '-c', ['ip link set lo up', ...addresses.map((a) => 'ip addr add ' + a + '/32 dev lo'), 'exec "$0" "$@"']
      .join(' && '),
    process.execPath, ...process.execArgv, mod.filename, ...process.argv.slice(2),
  ];
  const run = spawnSync('setpriv', unshare, { stdio: 'inherit', env: { ...process.env, [INSIDE]: '1' } });
  if (run.error || run.status === null && run.signal === null) {
    throw new Error('no network namespace of its own for ' + mod.filename + ': ' + (run.error || 'unshare failed'));
  }
  if (run.signal) process.kill(process.pid, run.signal);
  process.exitCode = run.status;
  return true;
}

// Whether this process runs inside the network namespace of its own that
// rerunInOwnNetworkNamespace made.
function insideOwnNetworkNamespace() {
  return process.env[INSIDE] === '1';
}

module.exports = { rerunInOwnNetworkNamespace, insideOwnNetworkNamespace };
