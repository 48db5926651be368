#!/usr/bin/env node
// Baseline of request_validation_bench: ajv (draft 7, from node_modules), which compiles the
// schema to JavaScript once and then runs it. argv: store file, reference, then pairs of
// (body file, iterations). Every store member is added under "/" + its name, so the store's
// "$ref" texts resolve as they do for us. Prints one line per body: "<bytes> <p50 us> <p99 us>".
"use strict";
const fs = require("fs");
const path = require("path");
const Ajv = require(path.join(__dirname, "..", "node_modules", "ajv"));

function percentile(samples, q) {
  const s = Float64Array.from(samples).sort();
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
}

// A reader that stops early closes the pipe: end quietly instead of dying on EPIPE.
process.stdout.on("error", (err) => {
  if (err.code === "EPIPE") process.exit(0);
  throw err;
});

function main() {
  const [storeFile, reference, ...rest] = process.argv.slice(2);
  const store = JSON.parse(fs.readFileSync(storeFile, "utf8"));
  // strict off: ajv's strict mode refuses union types such as ["integer", "null"]. ajv has no
  // format checks of its own (they come with ajv-formats); the measured schemas use none.
  const ajv = new Ajv({ strict: false, allErrors: false, validateFormats: false });
  for (const [name, schema] of Object.entries(store)) ajv.addSchema(schema, "/" + name);
  const validate = ajv.compile({ $ref: reference });
  for (let i = 0; i + 1 < rest.length; i += 2) {
    const text = fs.readFileSync(rest[i], "utf8");
    const body = JSON.parse(text);
    const iterations = Number(rest[i + 1]);
    // Warm-up: let the JIT compile the validator before anything is timed.
    for (let k = 0; k < iterations; ++k) validate(body);
    const samples = [];
    for (let k = 0; k < iterations; ++k) {
      const start = process.hrtime.bigint();
      const ok = validate(body);
      const stop = process.hrtime.bigint();
      if (!ok) throw new Error("unexpected violation: " + JSON.stringify(validate.errors));
      samples.push(Number(stop - start) / 1000);
    }
    console.log(text.length, percentile(samples, 0.5), percentile(samples, 0.99));
  }
}

main();
