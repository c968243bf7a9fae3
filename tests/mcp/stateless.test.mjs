// The stateless era (2026-07-28): the 2.x client negotiates by itself, probing
// server/discover in a short-lived copy of the server and then sending `_meta` with every
// request to the real one.
import { Client } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';

import { conformance, endOfInput } from './conformance.mjs';
import { TOLVANE_BIN } from './helpers.mjs';

conformance({
  era: 'stateless',
  async connect(env) {
    const transport = new StdioClientTransport({ command: TOLVANE_BIN, args: ['mcp'], env });
    const client = new Client({ name: 'conformance-2x', version: '2.0.0' },
      { versionNegotiation: { mode: 'auto' } });
    await client.connect(transport);
    return { client, transport };
  },
  expectedVersion: (client) => client.getNegotiatedProtocolVersion() === '2026-07-28',
});

endOfInput('stateless', {
  jsonrpc: '2.0',
  id: 1,
  method: 'tools/list',
  params: {
    _meta: {
      'io.modelcontextprotocol/protocolVersion': '2026-07-28',
      'io.modelcontextprotocol/clientCapabilities': {},
    },
  },
});
