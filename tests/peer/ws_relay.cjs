// A relay built on the ws library: an independent peer for the device's relay socket. It accepts one socket
// at "/relay/connect" (one only) whose query is exactly RELAY_EXPECTED_QUERY, answers the hello and the device's
// keepalive pings, sends a ping frame and a WebSocket ping, relays one request, closes with 1000 and exits.
// Each step is reported on standard output as one line.
'use strict';
const http = require('node:http');
const { WebSocketServer } = require('ws');

const expected = process.env.RELAY_EXPECTED_QUERY || '';
const report = (line) => process.stdout.write(`${line}\n`);
const fail = (line) => {
  report(`fail ${line}`);
  process.exit(1);
};

const server = http.createServer((req, res) => {
  res.writeHead(404);
  res.end();
});
const wss = new WebSocketServer({ noServer: true, maxPayload: 1024 * 1024 });

let served = false;
server.on('upgrade', (req, socket, head) => {
  if (served) {
    socket.end('HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  const q = req.url.indexOf('?');
  const path = q < 0 ? req.url : req.url.slice(0, q);
  const query = q < 0 ? '' : req.url.slice(q + 1);
  if (path !== '/relay/connect' || query !== expected) {
    report('refused');
    socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  served = true;
  report(`user-agent ${req.headers['user-agent'] === undefined ? 'none' : 'sent'}`);
  wss.handleUpgrade(req, socket, head, (ws) => session(ws));
});

function session(ws) {
  let stage = 'hello';
  const answer = [];
  ws.on('message', (data, isBinary) => {
    if (isBinary) fail('binary message');
    const text = data.toString('utf8');
    const frame = JSON.parse(text);
    if (text === '{"type":"ping","v":1}') {
      ws.send('{"type":"pong"}');
      return;
    }
    if (stage === 'hello') {
      if (frame.type !== 'hello') fail(`expected hello, got ${frame.type}`);
      report(`hello ${text}`);
      ws.send(JSON.stringify({ type: 'hello_ack', hosted: frame.connections.map((c) => c.connectionId) }));
      ws.send('{"type":"ping"}');
      stage = 'pong';
    } else if (stage === 'pong') {
      report(`pong ${text}`);
      stage = 'ws-pong';
      ws.ping(Buffer.from('smoke'));
    } else if (stage === 'answer') {
      answer.push(frame.type);
      if (frame.type === 'http_end' || frame.type === 'http_error') {
        report(`answer ${answer.join(' ')}`);
        stage = 'closing';
        ws.close(1000, 'done');
      }
    }
  });
  ws.on('pong', (payload) => {
    if (stage !== 'ws-pong') return;
    report(`ws-pong ${payload.toString('utf8')}`);
    stage = 'answer';
    const body = Buffer.from('{"jsonrpc":"2.0","id":1,"method":"ping"}').toString('base64');
    ws.send(JSON.stringify({ type: 'http_request', requestId: 'r1', connectionId: 'conn-1', method: 'POST', path: '/mcp',
                             headers: [['content-type', 'application/json']], body }));
  });
  ws.on('close', (code) => {
    report(`closed ${code}`);
    setTimeout(() => process.exit(0), 20);
  });
}

server.listen(0);
