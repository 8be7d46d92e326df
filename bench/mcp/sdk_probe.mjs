// The reference: the MCP TypeScript SDK's own client doing what our probe does (connect = initialize +
// initialized, every tools/list page, close), again and again.
//   node sdk_probe.mjs <peer folder> <url> <streamable_http|sse> <warm-up probes> <measured probes>
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [peer, url, transport, warm, measured] = process.argv.slice(2);
const sdk = (p) => import(pathToFileURL(path.join(peer, 'node_modules/@modelcontextprotocol/sdk/dist/esm', p)).href);
const { Client } = await sdk('client/index.js');
const { StreamableHTTPClientTransport } = await sdk('client/streamableHttp.js');
const { SSEClientTransport } = await sdk('client/sse.js');

async function probe() {
  const client = new Client({ name: 'bench', version: '1.0.0' });
  const t = transport === 'sse' ? new SSEClientTransport(new URL(url)) : new StreamableHTTPClientTransport(new URL(url));
  await client.connect(t);
  let cursor;
  let tools = 0;
  do {
    const page = await client.listTools(cursor ? { cursor } : undefined);
    tools += page.tools.length;
    cursor = page.nextCursor;
  } while (cursor);
  if (transport !== 'sse') await t.terminateSession();
  await client.close();
  return tools;
}

for (let i = 0; i < Number(warm); i++) await probe();
const start = process.hrtime.bigint();
let ok = 0;
for (let i = 0; i < Number(measured); i++) if ((await probe()) > 0) ok++;
const ms = Number(process.hrtime.bigint() - start) / 1e6;
console.log(`sdk ${transport}: ${measured} probes in ${ms.toFixed(1)} ms, ${(ms / measured).toFixed(3)} ms per probe (${ok} ok)`);
