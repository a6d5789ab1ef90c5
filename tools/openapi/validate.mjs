// Validates an OpenAPI 3.1 document: against the specification's schema, every $ref
// resolving, and every path template's parameters declared by each of its operations
// (and no others). Prints one line and exits non-zero on the first failure.
import SwaggerParser from '@apidevtools/swagger-parser';

const file = process.argv[2];
if (!file) {
  console.error('usage: node validate.mjs OPENAPI.yaml');
  process.exit(2);
}

const methods = ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace'];

try {
  const api = await SwaggerParser.validate(file);
  if (!String(api.openapi).startsWith('3.1')) throw new Error(`not OpenAPI 3.1: ${api.openapi}`);
  let operations = 0;
  for (const [path, item] of Object.entries(api.paths)) {
    const inPath = [...path.matchAll(/\{([^}]+)\}/g)].map((m) => m[1]).sort();
    for (const method of methods.filter((m) => item[m])) {
      operations++;
      const params = [...(item.parameters ?? []), ...(item[method].parameters ?? [])];
      const declared = params.filter((p) => p.in === 'path').map((p) => p.name).sort();
      if (JSON.stringify(declared) !== JSON.stringify(inPath)) {
        throw new Error(`${method.toUpperCase()} ${path}: path parameters ${declared} do not match the path`);
      }
    }
  }
  console.log(`openapi: ${file} is valid OpenAPI ${api.openapi}: ${Object.keys(api.paths).length} paths, ${operations} operations`);
} catch (err) {
  console.error(`openapi: ${file}: ${err.message}`);
  process.exit(1);
}
