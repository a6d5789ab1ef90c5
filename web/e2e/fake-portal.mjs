// A small cloud portal on loopback for the page's test runs: the sign-in, the gateway list,
// create, link and deregister, at the paths the service calls (origin + "/api/v1/gateway" +
// operation). It records every request it gets, so that a flow can check what the service
// sent, and keeps its gateways in memory.
import { createServer } from 'node:http';

export const PREFIX = '/api/v1/gateway';

/**
 * Starts the portal on 127.0.0.1 at a free port. `user` and `password` are the one account
 * it knows; a sign-in with them gets `token`.
 */
export async function startFakePortal({ user = 'operator', password = 'portal-secret', token = 'portal-token-1' } = {}) {
  /** @type {{method: string, path: string, authorization: string, contentType: string, body: string}[]} */
  const requests = [];
  const gateways = [
    { _id: 'gw-100', name: 'Hall 3 gateway', gatewayUID: 'hall-3', customerId: 'acme' },
    { _id: 'gw-101', name: 'Spare gateway', gatewayUID: '', customerId: 'acme' },
  ];
  let next = 102;
  /** What a successful link answers: the identifier and AMQP virtual host of the gateway. */
  const registration = { uuid: 'c0ffee00-1d2e-4f3a-9b8c-7d6e5f4a3b21', vhost: 'acme-vhost' };

  const send = (res, status, body) => {
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(body));
  };

  const server = createServer(async (req, res) => {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const body = Buffer.concat(chunks).toString('utf8');
    const path = new URL(req.url ?? '/', 'http://portal').pathname;
    requests.push({
      method: req.method ?? '',
      path,
      authorization: req.headers.authorization ?? '',
      contentType: req.headers['content-type'] ?? '',
      body,
    });
    let json;
    try {
      json = body ? JSON.parse(body) : undefined;
    } catch {
      return send(res, 400, { message: 'body is not JSON' });
    }
    const op = path.startsWith(PREFIX) ? `${req.method} ${path.slice(PREFIX.length)}` : '';
    if (op === 'POST /users/signin') {
      if (json?.username === user && json?.password === password) return send(res, 200, { message: token });
      return send(res, 401, { message: 'wrong user name or password' });
    }
    if (req.headers.authorization !== `Bearer ${token}`) return send(res, 401, { message: 'not signed in' });
    switch (op) {
      case 'GET /gateways':
        return send(res, 200, gateways);
      case 'POST /gateways': {
        const g = { _id: `gw-${next++}`, name: json?.description ?? '', gatewayUID: '', customerId: json?.customerId ?? '' };
        gateways.push(g);
        return send(res, 201, g);
      }
      case 'PUT /gateways/register': {
        const g = gateways.find((x) => x._id === json?.gatewayId);
        if (!g) return send(res, 404, { message: `no gateway ${json?.gatewayId}` });
        g.gatewayUID = registration.uuid;
        return send(res, 200, { message: registration });
      }
      case 'DELETE /gateways/register': {
        const g = gateways.find((x) => x.gatewayUID === json?.gatewayUID);
        if (g) g.gatewayUID = '';
        return send(res, 200, { message: 'deregistered' });
      }
    }
    return send(res, 404, { message: `no route ${req.method} ${path}` });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = /** @type {import('node:net').AddressInfo} */ (server.address());
  return {
    url: `http://127.0.0.1:${port}`,
    user,
    password,
    token,
    registration,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
