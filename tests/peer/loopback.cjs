// Preloaded into every peer server (node -r): each listen() binds 127.0.0.1 on a port the system picks,
// whatever the server asked for, and the port is appended as one line to the file named by
// CORVANELLE_PEER_PORT_FILE, for the test that started the server.
'use strict';
const fs = require('node:fs');
const net = require('node:net');

const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  const callback = typeof args[args.length - 1] === 'function' ? args.pop() : undefined;
  this.once('listening', () => {
    const file = process.env.CORVANELLE_PEER_PORT_FILE;
    if (file) fs.appendFileSync(file, `${this.address().port}\n`);
  });
  return listen.call(this, { host: '127.0.0.1', port: 0 }, callback);
};
