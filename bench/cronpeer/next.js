// Peer side of the schedule benchmark: computes the next firing time with cron-parser for the
// same expressions, zones and starting instants as the C++ side, and times those calls.
//
// Input (file named by argv[2]):
//   {"minCaseSeconds": s, "cases": [{"expr", "zone", "from": [ms...]}]}
// Output (stdout): {"version", "node", "maxRssKiB", "cases": [{"parseError": text|null,
//                   "next": [ms | "error: text"...], "calls", "seconds"}]}
'use strict';

const fs = require('fs');
const path = require('path');
const { CronExpressionParser } = require('cron-parser');

const input = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const version = require(path.join(__dirname, 'node_modules/cron-parser/package.json')).version;

const parsed = input.cases.map((c) => {
  try {
    return { it: CronExpressionParser.parse(c.expr, { tz: c.zone }), error: null };
  } catch (e) {
    return { it: null, error: String(e.message) };
  }
});

function nextOf(it, ms) {
  it.reset(new Date(ms));
  return it.next().getTime();
}

// Per case: a short warm-up for the JIT, then timed passes over all its instants until the
// case has run for at least minCaseSeconds; the answers come from the first timed pass.
const results = input.cases.map((c, i) => {
  const p = parsed[i];
  if (!p.it) return { parseError: p.error, next: [], calls: 0, seconds: 0 };
  const one = (ms) => {
    try {
      return nextOf(p.it, ms);
    } catch (e) {
      return 'error: ' + e.message;
    }
  };
  for (const ms of c.from.slice(0, 50)) one(ms);
  let answers = null;
  let calls = 0;
  const start = process.hrtime.bigint();
  let seconds = 0;
  do {
    const got = c.from.map(one);
    if (answers === null) answers = got;
    calls += got.length;
    seconds = Number(process.hrtime.bigint() - start) / 1e9;
  } while (seconds < input.minCaseSeconds);
  return { parseError: null, next: answers, calls, seconds };
});

process.stdout.write(JSON.stringify({
  version,
  node: process.version,
  maxRssKiB: process.resourceUsage().maxRSS,
  cases: results,
}));
