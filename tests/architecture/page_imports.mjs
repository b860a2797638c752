// Checks that the page's modules (the .js files of the given folder) import each other in one
// direction only: prints every circle of imports, and every import of a file that is not there,
// and fails when there is one. docs/architecture.md maps the modules.
//
//   node page_imports.mjs <web folder>

import { existsSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';

const folder = process.argv[2];
if (!folder) {
  console.error('usage: node page_imports.mjs <web folder>');
  process.exit(2);
}

// Static imports and re-exports of a module of the folder: import x from './a.js', import './a.js',
// import { a,\n b } from './a.js', export { a } from './a.js'.
const IMPORT = /^\s*(?:import|export)\s+(?:[^'";]*?\s*from\s*)?['"](\.\/[^'"]+)['"]/gm;

const modules = readdirSync(folder).filter((name) => name.endsWith('.js')).sort();
const imports = new Map();
const problems = [];
for (const name of modules) {
  const text = readFileSync(path.join(folder, name), 'utf8');
  const targets = [...text.matchAll(IMPORT)].map((m) => path.normalize(m[1]));
  for (const target of targets) {
    if (!existsSync(path.join(folder, target))) problems.push(`${name} imports ${target}, which is not there`);
  }
  imports.set(name, [...new Set(targets)].filter((t) => modules.includes(t)));
}

// Depth-first search; a module met again while it is on the path closes a circle.
const state = new Map();  // name -> 'open' while on the path, 'done' after
const pathNow = [];
const circles = new Set();
function visit(name) {
  state.set(name, 'open');
  pathNow.push(name);
  for (const next of imports.get(name)) {
    if (state.get(next) === 'open') {
      circles.add([...pathNow.slice(pathNow.indexOf(next)), next].join(' -> '));
    } else if (!state.has(next)) {
      visit(next);
    }
  }
  pathNow.pop();
  state.set(name, 'done');
}
for (const name of modules) if (!state.has(name)) visit(name);

for (const circle of circles) problems.push(`import circle: ${circle}`);
if (problems.length) {
  for (const problem of problems) console.error(problem);
  process.exit(1);
}
console.log(`${modules.length} modules, no import circle`);
