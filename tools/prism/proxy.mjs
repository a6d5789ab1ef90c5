// The contract check of the end-to-end run: Prism's validating proxy, built from its
// libraries, in front of the service. It forwards every request and answer, checks each
// against the API description, and writes every mismatch to REPORT as one JSON line:
//
//   {"request":"GET /api/v2/system/uuid","status":200,"violations":[{"location":["response","body","message"],"severity":"Error","message":"..."}]}
//
// (status is absent for a request refused before it was answered; no body, query or
// header value is written). A path outside /api/ that matches no described route is no
// mismatch: the service answers it with the page's index.html, as the description says.
// Two things Prism's own proxy gets wrong for this API are put right here:
//   - a JSON body that is one string ("pool.ntp.org") is forwarded as JSON, quoted;
//     Prism would forward the bare text, which the service rightly refuses;
//   - a YAML body (the settings writes) is read as YAML before it is checked; Prism would
//     check its text against the object's schema.
// The answers reach the client uncompressed (Prism decodes them to check them), so sizes
// on the wire are measured against the service itself.
//
//   node proxy.mjs OPENAPI.yaml UPSTREAM PORT REPORT
import { appendFileSync, writeFileSync } from 'node:fs';
import { createServer as createHttpServer, request as httpRequest } from 'node:http';
import { createRequire } from 'node:module';
import { parse as parseYaml } from 'yaml';

const require = createRequire(import.meta.url);
const { createServer } = require('@stoplight/prism-http-server');
const { getHttpOperationsFromSpec } = require('@stoplight/prism-http');
const { createLogger } = require('@stoplight/prism-core');
// Prism's own steps, which the proxy wraps (the package exports them only as its defaults).
const forward = require('@stoplight/prism-http/dist/forwarder').default;
const route = require('@stoplight/prism-http/dist/router').default;
const { validateInput, validateOutput, validateSecurity } = require('@stoplight/prism-http/dist/validator');

const [document, upstream, port, report] = process.argv.slice(2);
if (!document || !upstream || !port || !report) {
  console.error('usage: node proxy.mjs OPENAPI.yaml UPSTREAM PORT REPORT');
  process.exit(2);
}
writeFileSync(report, '');

/** The request an answer belongs to, kept on the answer without becoming one of its members. */
const REQUEST = Symbol('request');
const requestLine = (input) => `${input.method.toUpperCase()} ${input.url.path}`;
const header = (headers, name) =>
  Object.entries(headers ?? {}).find(([k]) => k.toLowerCase() === name)?.[1] ?? '';
const isJson = (type) => /^application\/([\w.+-]+\+)?json\s*(;|$)/i.test(type);
const isYaml = (type) => /^application\/(x-)?yaml\s*(;|$)/i.test(type);

/** Writes the violations of one request or answer (`side`) to the report. */
function record(request, status, side, violations) {
  const entry = { request, ...(status === undefined ? {} : { status }) };
  entry.violations = violations.map(({ path, severity, message, code }) => ({
    location: [side, ...(path ?? [])],
    severity: ['Error', 'Warning', 'Information', 'Hint'][severity] ?? severity,
    message,
    ...(code === undefined ? {} : { code }),
  }));
  appendFileSync(report, `${JSON.stringify(entry)}\n`);
}

/** Records the violations of a check's result (an Either) against `request`. */
function noted(result, side, request, status) {
  if (result._tag === 'Left') record(request, status, side, result.left);
  return result;
}

const components = {
  logger: createLogger('CONTRACT', { level: 'warn' }),
  route: (args) => {
    const found = route(args);
    if (found._tag === 'Left' && args.input.url.path.startsWith('/api/'))
      record(requestLine(args.input), undefined, 'request', [{ severity: 0, message: `no route of the description: ${found.left.message}` }]);
    return found;
  },
  validateSecurity: (args) => noted(validateSecurity(args), 'request', requestLine(args.element)),
  validateInput: ({ resource, element }) => {
    let checked = element;
    if (typeof element.body === 'string' && isYaml(header(element.headers, 'content-type'))) {
      try {
        checked = { ...element, body: parseYaml(element.body) };
      } catch {
        // Checked as text: the mismatch is reported.
      }
    }
    return noted(validateInput({ resource, element: checked }), 'request', requestLine(element));
  },
  validateOutput: (args) => noted(validateOutput(args), 'response', args.element[REQUEST], args.element.statusCode),
  forward: (request, ...rest) => (logger) => async () => {
    let data = request.data;
    // The page's host, which the forwarded request loses (it is addressed to the
    // upstream): as a proxy in front of the gateway does, it goes along in
    // X-Forwarded-Host, the gateway's own origin for the page's state changes.
    const host = header(data.headers, 'host');
    if (host && !header(data.headers, 'x-forwarded-host'))
      data = { ...data, headers: { ...data.headers, 'x-forwarded-host': host } };
    if (typeof data.body === 'string' && isJson(header(data.headers, 'content-type')))
      data = { ...data, body: JSON.stringify(data.body) };
    const answer = await forward({ ...request, data }, ...rest)(logger)();
    if (answer._tag === 'Right') Object.defineProperty(answer.right, REQUEST, { value: requestLine(request.data) });
    return answer;
  },
};

const operations = await getHttpOperationsFromSpec(document);
const config = {
  isProxy: true,
  upstream: new URL(upstream),
  validateRequest: true,
  validateResponse: true,
  checkSecurity: true,
  // Answers go to the client as the service gave them; mismatches only reach the report.
  errors: false,
  mock: {},
};
const server = createServer(operations, { cors: false, config, components });
// Prism reads an answer whole before it checks it, which a live log (server-sent events,
// an answer without end) never is: those requests go through a tunnel of their own in
// front of Prism, which relays the answer as it comes and checks its status and content
// type against the description.
const inner = await server.listen(0, '127.0.0.1');
const innerUrl = new URL(inner);
const live = /^\/api\/v2\/services\/(amqp|buffer|opcua\/[^/]+)\/logs\/live$/;
const liveOperation = (path) =>
  operations.find(
    (o) => o.method === 'get' && new RegExp(`^${o.path.replace(/\{[^}]+\}/g, '[^/]+')}$`).test(path) && o.path.endsWith('/logs/live'),
  );
const front = createHttpServer((req, res) => {
  const path = new URL(req.url, 'http://x').pathname;
  const target = live.test(path) ? new URL(upstream) : innerUrl;
  const out = httpRequest(
    { host: target.hostname, port: target.port, method: req.method, path: req.url, headers: { ...req.headers, 'x-forwarded-host': req.headers.host ?? '' } },
    (answer) => {
      if (target !== innerUrl) {
        const op = liveOperation(path);
        const type = answer.headers['content-type'] ?? '';
        const described = op?.responses.find((r) => r.code === String(answer.statusCode));
        const types = described?.contents?.map((c) => c.mediaType) ?? [];
        if (!described || !types.some((t) => type.startsWith(t)))
          record(`GET ${path}`, answer.statusCode, 'response', [
            { severity: 0, message: `status ${answer.statusCode} with ${type || 'no content type'} is not described` },
          ]);
      }
      res.writeHead(answer.statusCode ?? 502, answer.headers);
      answer.pipe(res);
    },
  );
  out.on('error', () => res.destroy());
  res.on('close', () => out.destroy());
  req.pipe(out);
});
await new Promise((resolve) => front.listen(Number(port), '127.0.0.1', resolve));
const address = `http://127.0.0.1:${port}`;
console.log(`contract proxy: ${address} -> ${upstream}, ${operations.length} operations of ${document}`);
