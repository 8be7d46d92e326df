// Preloaded into every peer server (node -r):
// - each listen() binds 127.0.0.1 only. The port is one the system picks, whatever the server asked for,
//   unless CORVANELLE_PEER_KEEP_PORTS=1 (a server whose own documents name its port, such as the SDK's OAuth
//   demo, keeps the port it asks for);
// - each port it listens on is appended as one line to the file named by CORVANELLE_PEER_PORT_FILE;
// - the process ends when the process that started it is gone, and after ten minutes at most.
'use strict';
const fs = require('node:fs');
const net = require('node:net');
// The TCP socket wrapper: the one way to bind a server socket before listen() returns.
const { TCP, constants: TCPConstants } = process.binding('tcp_wrap');

const keepPorts = process.env.CORVANELLE_PEER_KEEP_PORTS === '1';

// The port a listen() call asks for: a number, a numeric string, or an options object's port.
function askedPort(args) {
  const first = args[0];
  if (first !== null && typeof first === 'object') return Number(first.port) || 0;
  if (typeof first === 'number' || (typeof first === 'string' && /^\d+$/.test(first))) return Number(first);
  return 0;
}

const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  const callback = typeof args[args.length - 1] === 'function' ? args.pop() : undefined;
  this.once('listening', () => {
    const file = process.env.CORVANELLE_PEER_PORT_FILE;
    if (file) fs.appendFileSync(file, `${this.address().port}\n`);
  });
  const port = keepPorts ? askedPort(args) : 0;
  // Bound at once, as a listen() without a host is: some servers read address() right after listen().
  // A host makes Node look the name up first, so the socket is made and bound here and handed over.
  const handle = new TCP(TCPConstants.SERVER);
  if (handle.bind('127.0.0.1', port) === 0) return listen.call(this, handle, callback);
  handle.close();
  return listen.call(this, { host: '127.0.0.1', port }, callback);
};

const parent = process.ppid;
setInterval(() => {
  if (process.ppid !== parent) process.exit(0);
}, 500).unref();
setTimeout(() => process.exit(0), 10 * 60 * 1000).unref();
