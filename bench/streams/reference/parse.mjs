// Parses a recorded SSE stream with eventsource-parser, fed in chunks of a given size, and prints the median
// throughput of several passes in MiB/s (one warm-up pass first). Usage: node parse.mjs FILE CHUNK PASSES
import { readFileSync } from 'node:fs';
import { createParser } from 'eventsource-parser';

const [file, chunkArg, passesArg] = process.argv.slice(2);
const chunkSize = Number(chunkArg);
const passes = Number(passesArg ?? 5);
// The recorded stream is ASCII, so its bytes and its characters are the same; the chunks are cut before
// timing, as a reader of a decoded body receives them.
const text = readFileSync(file, 'latin1');
const chunks = [];
for (let at = 0; at < text.length; at += chunkSize) chunks.push(text.slice(at, at + chunkSize));

let events = 0;
let dataChars = 0;
function pass() {
  const parser = createParser({
    onEvent(event) {
      events += 1;
      dataChars += event.data.length;
    },
  });
  const start = process.hrtime.bigint();
  for (const c of chunks) parser.feed(c);
  return Number(process.hrtime.bigint() - start) / 1e9;
}

pass();
const times = [];
for (let i = 0; i < passes; i += 1) times.push(pass());
times.sort((a, b) => a - b);
const median = times[Math.floor(times.length / 2)];
console.log(`${(text.length / median / (1 << 20)).toFixed(1)} ${events / (passes + 1)} ${dataChars > 0 ? 'ok' : ''}`);
